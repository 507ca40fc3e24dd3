// Failure texts and the refusal table.
#include "app/account/account_failure.h"

#include "app/account/account_records.h"

namespace veskar {
namespace {

// Refusal codes the service sends in {"error": code}.
constexpr const char* kInvalidCode = "invalid_code";
// This code and the next both arrive with status 409, so only the text tells the two refusals
// apart.
constexpr const char* kDeviceSlotsFull = "device_slots_full";
constexpr const char* kKeyRegistered = "wg_public_key_registered";
constexpr const char* kUnavailable = "unavailable";

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enum values can point out a
// new kind that lacks a text.
UserText AccountFailure::description() const {
  switch (kind) {
    case Kind::unauthorized:
      return QStringLiteral(
          "That account number wasn’t recognised. Check the 16 digits and try again.");
    case Kind::deviceSlotsFull:
      return QStringLiteral("All device slots on this account are in use.");
    case Kind::keyAlreadyRegistered:
      return QStringLiteral("This device key is already registered.");
    case Kind::notFound:
      return QStringLiteral("That device is no longer on this account.");
    case Kind::invalidCode:
      return QStringLiteral("That code is incorrect or has expired.");
    case Kind::rateLimited:
      return QStringLiteral("Too many attempts. Wait a few minutes and try again.");
    case Kind::unavailable:
      return QStringLiteral("Email recovery isn’t available right now. Try again later.");
    case Kind::transport:
      return QStringLiteral("Couldn’t reach VESKAR. Check your connection and try again.");
    case Kind::decoding:
      return QStringLiteral("The server sent an unexpected response.");
    case Kind::server:
      // The cast gives the argument the 64-bit type that %lld stands for.
      return {QStringLiteral("The server couldn’t complete the request (%lld). Try again later."),
              {qlonglong(status)}};
  }
  // Reached only when kind holds a value outside the enum.
  return {};
}

// For kinds other than server, a differing status or code is ignored. Two server failures with
// status 503 are unequal when only one of them carries a code.
bool AccountFailure::operator==(const AccountFailure& other) const {
  if (kind != other.kind) return false;
  return kind != Kind::server || (status == other.status && code == other.code);
}

namespace account_api {

// 401, 404 and 429 are decided by the status alone; 400, 409 and 503 also need a known code. A 409
// with "device_slots_full" becomes deviceSlotsFull, while a 409 with an unknown code or an
// unreadable body ends as server(409, ...).
AccountFailure failureFor(int status, const QByteArray& body) {
  using K = AccountFailure::Kind;
  const std::optional<QString> code = decodeErrorCode(body);
  // A body without a code matches nothing, and the first test keeps the empty optional from being
  // dereferenced.
  auto is = [&](const char* want) { return code && *code == QLatin1String(want); };
  switch (status) {
    case 400:
      if (is(kInvalidCode)) return AccountFailure::of(K::invalidCode);
      break;
    case 401:
      return AccountFailure::of(K::unauthorized);
    case 404:
      return AccountFailure::of(K::notFound);
    case 409:
      if (is(kDeviceSlotsFull)) return AccountFailure::of(K::deviceSlotsFull);
      if (is(kKeyRegistered)) return AccountFailure::of(K::keyAlreadyRegistered);
      break;
    case 429:
      return AccountFailure::of(K::rateLimited);
    case 503:
      if (is(kUnavailable)) return AccountFailure::of(K::unavailable);
      break;
    default:
      break;
  }
  // An unknown code is kept, so it still takes part in comparing failures.
  return AccountFailure::server(status, code);
}

}  // namespace account_api
}  // namespace veskar
