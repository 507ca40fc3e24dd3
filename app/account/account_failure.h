// The account service client's failure: one case per refusal the application tells apart, each
// with its user text, and the table that maps an unexpected answer to a case.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

#include "app/texts/user_text.h"

namespace veskar {

struct AccountFailure {
  enum class Kind {
    server,  // any other answer: carries status and code
    unauthorized,
    deviceSlotsFull,
    keyAlreadyRegistered,
    notFound,
    invalidCode,
    rateLimited,
    unavailable,
    transport,  // no HTTP answer (or no service configured)
    decoding,   // the expected status with a body that is not the reply record
  };

  Kind kind = Kind::transport;
  std::int64_t status = 0;      // server only
  std::optional<QString> code;  // server only: the refusal body's "error" text

  static AccountFailure server(std::int64_t status, std::optional<QString> code) {
    return {Kind::server, status, std::move(code)};
  }
  static AccountFailure of(Kind kind) { return {kind, 0, std::nullopt}; }

  // The user text.
  UserText description() const;

  // Cases compare by kind; server failures also by status and code.
  bool operator==(const AccountFailure& other) const;
};

namespace account_api {

// The failure for an answer whose status is not the one the operation expects.
AccountFailure failureFor(int status, const QByteArray& body);

}  // namespace account_api
}  // namespace veskar
