// The failure card's rules: a reason code's message and action class, the card's title, message,
// code line and action, and what dismissing it remembers. English sources of the "Localizable"
// table; the view looks them up.
#pragma once

#include <QString>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "shared/tunnel_snapshot.h"

namespace veskar::failure_presentation {

enum class FailureKind { pickLocation, openAccount, retry };

// The message for a snapshot's reason code; the generic one for none or an unlisted code.
QString failureMessage(const std::optional<std::string>& code);
FailureKind failureKind(const std::optional<std::string>& code);

// The code line shown under the message: only device-settings codes, verbatim inside
// left-to-right isolate marks so a right-to-left layout cannot reorder it.
std::optional<QString> codeLine(const std::optional<std::string>& detail);

// What the card is built from.
struct Inputs {
  std::optional<std::string> lastError;
  TunnelSnapshot::Phase phase = TunnelSnapshot::Phase::idle;
  std::optional<std::string> detail;
  Date updatedAt = Date::distantPast();
  std::optional<Date> dismissedFailureAt;
  QString locationName;
};

struct Card {
  QString titleSource;  // a key; "%@" takes titleArgument
  QString titleArgument;
  QString message;  // a key: a failed snapshot's message or the tunnel control's last error
  std::optional<QString> code;
  bool operator==(const Card&) const = default;
};

struct Action {
  QString titleSource;
  QString symbol;
  FailureKind kind = FailureKind::pickLocation;
  bool operator==(const Action&) const = default;
};

inline constexpr const char16_t* startTitle = u"Couldn\u2019t Start VESKAR";
inline constexpr const char16_t* connectTitle = u"Couldn\u2019t Connect to %@";

// The card to show, or none.
std::optional<Card> currentFailure(const Inputs& in);
// The card's one action: the picker unless a failed snapshot's code says otherwise.
Action failureAction(const Inputs& in);
// The dismissal marker after the dismiss button: a failed snapshot's time, else unchanged.
std::optional<Date> dismissedAfterDismiss(const Inputs& in);

}  // namespace veskar::failure_presentation
