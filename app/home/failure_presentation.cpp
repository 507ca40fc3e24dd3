// Reason codes to the failure card's texts and action.
#include "app/home/failure_presentation.h"

#include <array>

namespace veskar::failure_presentation {
namespace {

// A family of codes with a free ending, such as "network_settings_timeout"; they share one message
// and one action, so they are matched by prefix instead of being listed.
constexpr std::string_view deviceSettingsPrefix = "network_settings_";
constexpr const char16_t* onThisDevice = u"Something went wrong on this device. Try again.";
constexpr const char16_t* generic = u"Try again, or pick another location.";

struct MessageRow {
  std::string_view code;
  const char16_t* message;
};

// Exact codes. No listed code begins with the device-settings prefix, so checking the prefix
// first gives the same answers as checking it in its place in the list.
constexpr std::array<MessageRow, 12> messages{{
    {"no_relays", u"No servers are available right now. Try again in a moment."},
    {"unknown_relay", u"This location isn\u2019t available anymore. Pick another one."},
    {"timeout",
     u"VESKAR couldn\u2019t reach the server. Check your internet connection and try again."},
    {"all_transports_failed",
     u"VESKAR couldn\u2019t reach the server. Check your internet connection and try again."},
    {"device_not_registered",
     u"This device is no longer on your account. Open Account to add it again."},
    {"token_quota",
     u"Too many connections were started from this account. Wait a few minutes and try again."},
    {"control_plane_unreachable",
     u"VESKAR couldn\u2019t reach its account service. Check your internet connection and try "
     u"again."},
    {"account_service_unavailable",
     u"VESKAR\u2019s account service is temporarily unavailable. Try again in a moment."},
    {"not_provisioned", onThisDevice},
    {"nothing_to_try",
     u"This location can\u2019t be used from this device right now. Pick another one."},
    {"runtime_unavailable", onThisDevice},
    {"socket_protect_failed", onThisDevice},
}};

// Kept apart from the message table because the two do not match one to one: "retry_later" has no
// message row and shows the generic text, while "no_relays" has a message but leads to the
// location picker.
constexpr std::array<std::string_view, 9> retryCodes{"token_quota",
                                                     "control_plane_unreachable",
                                                     "account_service_unavailable",
                                                     "not_provisioned",
                                                     "timeout",
                                                     "all_transports_failed",
                                                     "runtime_unavailable",
                                                     "socket_protect_failed",
                                                     "retry_later"};

bool isDeviceSettings(const std::optional<std::string>& code) {
  return code && std::string_view(*code).starts_with(deviceSettingsPrefix);
}

// Follows the same precedence as currentFailure: a last error hides the failed snapshot. Dismissal
// is not looked at.
bool showsFailedSnapshot(const Inputs& in) {
  return !in.lastError && in.phase == TunnelSnapshot::Phase::failed;
}

}  // namespace

QString failureMessage(const std::optional<std::string>& code) {
  if (!code) return QString::fromUtf16(generic);
  if (isDeviceSettings(code)) return QString::fromUtf16(onThisDevice);
  // The comparison is exact and case-sensitive, so "TIMEOUT" ends at the generic text below.
  for (const MessageRow& row : messages)
    if (row.code == *code) return QString::fromUtf16(row.message);
  return QString::fromUtf16(generic);
}

// Picks the action class separately from the message, so a new code that needs its own text and a
// retry has to be added to both tables. Anything unlisted, or no code, leads to picking another
// location.
FailureKind failureKind(const std::optional<std::string>& code) {
  if (!code) return FailureKind::pickLocation;
  if (*code == "device_not_registered") return FailureKind::openAccount;
  if (isDeviceSettings(code)) return FailureKind::retry;
  for (std::string_view retry : retryCodes)
    if (retry == *code) return FailureKind::retry;
  return FailureKind::pickLocation;
}

std::optional<QString> codeLine(const std::optional<std::string>& detail) {
  if (!isDeviceSettings(detail)) return std::nullopt;
  // The isolate marks become part of the string, so the result is two characters longer than the
  // code.
  return QChar(0x2066) + QString::fromStdString(*detail) + QChar(0x2069);
}

// Tries the sources in order: the last error first, then a failed snapshot that has not been
// dismissed.
std::optional<Card> currentFailure(const Inputs& in) {
  // Comes before the phase and dismissal checks, so a remembered dismissal does not hide a last
  // error. The start title has no placeholder, hence the empty argument.
  if (in.lastError)
    return Card{
        QString::fromUtf16(startTitle), {}, QString::fromStdString(*in.lastError), std::nullopt};
  if (in.phase != TunnelSnapshot::Phase::failed) return std::nullopt;
  // Compares for equality, not order: a dismissal hides the one failure with that time. With 100
  // dismissed, a failure at 200 shows; an empty marker equals no time and hides nothing.
  if (in.dismissedFailureAt == in.updatedAt) return std::nullopt;
  return Card{QString::fromUtf16(connectTitle), in.locationName, failureMessage(in.detail),
              codeLine(in.detail)};
}

// Worked out without asking whether a card shows, so a dismissed "timeout" failure still gives the
// retry action. A last error gives the picker even when the snapshot's code would mean a retry.
Action failureAction(const Inputs& in) {
  const FailureKind kind =
      showsFailedSnapshot(in) ? failureKind(in.detail) : FailureKind::pickLocation;
  switch (kind) {
    case FailureKind::openAccount:
      return {QStringLiteral("Account"), QStringLiteral("person.crop.circle"), kind};
    case FailureKind::retry:
      return {QStringLiteral("Try Again"), QStringLiteral("arrow.clockwise"), kind};
    case FailureKind::pickLocation:
      break;
  }
  return {QStringLiteral("Try Another Location"), QStringLiteral("globe"), kind};
}

// Changes nothing itself; the result has to be passed back as dismissedFailureAt to take effect.
// If a last error covers a failed snapshot, that snapshot's time is remembered too, so its card
// stays hidden once the error clears.
std::optional<Date> dismissedAfterDismiss(const Inputs& in) {
  if (in.phase == TunnelSnapshot::Phase::failed) return in.updatedAt;
  return in.dismissedFailureAt;
}

}  // namespace veskar::failure_presentation
