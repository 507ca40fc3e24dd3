// What the e-mail and code forms run: an account operation that ends with nothing on success or
// with the failure's description in the application's language.
#pragma once

#include <QString>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/account/account_store.h"

namespace veskar {

using FormFailure = std::optional<QString>;
using FormOperation = std::function<QCoro::Task<FormFailure>(QString)>;
using FormAction = std::function<QCoro::Task<FormFailure>()>;

// The description of a failed store outcome, or nothing.
inline FormFailure formFailureOf(const AccountStore::Outcome<>& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error().description().shown();
}

}  // namespace veskar
