// The pages pushed onto the onboarding stack over its root (welcome or the new number).
#pragma once

#include <QString>
#include <optional>

#include "app/ui/router.h"

namespace veskar {

struct OnboardingRoute {
  enum class Kind { signIn, recover, recoverEmail, recoverCode };
  Kind kind = Kind::signIn;
  QString email;  // recoverCode only: where the code went

  bool operator==(const OnboardingRoute&) const = default;

  static OnboardingRoute signIn() { return {Kind::signIn, {}}; }
  static OnboardingRoute recover() { return {Kind::recover, {}}; }
  static OnboardingRoute recoverEmail() { return {Kind::recoverEmail, {}}; }
  static OnboardingRoute recoverCode(const QString& email) { return {Kind::recoverCode, email}; }

  // The router entry the stack shows it as (route names "signIn", "recover", "recoverEmail",
  // "recoverCode" with the parameter "email"), and back.
  ui::Router::Entry entry() const;
  static std::optional<OnboardingRoute> from(const ui::Router::Entry& entry);
};

// The stack's bottom entry: the welcome page or the new number, as the model decides.
inline constexpr const char* kOnboardingRootRoute = "root";

}  // namespace veskar
