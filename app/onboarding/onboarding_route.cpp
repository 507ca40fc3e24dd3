// Onboarding routes as router entries.
#include "app/onboarding/onboarding_route.h"

#include <array>
#include <utility>

namespace veskar {

namespace {

using Kind = OnboardingRoute::Kind;

// Read in both directions, by kind in entry() and by name in from(), so names must be unique and a
// new kind needs a row here.
constexpr std::array<std::pair<Kind, const char*>, 4> kNames{{
    {Kind::signIn, "signIn"},
    {Kind::recover, "recover"},
    {Kind::recoverEmail, "recoverEmail"},
    {Kind::recoverCode, "recoverCode"},
}};

const QString kEmail = QStringLiteral("email");

}  // namespace

ui::Router::Entry OnboardingRoute::entry() const {
  ui::Router::Entry out;
  for (const auto& [k, name] : kNames) {
    if (k == kind) out.name = QString::fromLatin1(name);
  }
  // Only this route carries a parameter; from() reads it back under the same key.
  if (kind == Kind::recoverCode) out.params.insert(kEmail, email);
  return out;
}

std::optional<OnboardingRoute> OnboardingRoute::from(const ui::Router::Entry& entry) {
  for (const auto& [k, name] : kNames) {
    if (entry.name != QLatin1String(name)) continue;
    OnboardingRoute route{k, {}};
    if (k == Kind::recoverCode) route.email = entry.params.value(kEmail).toString();
    return route;
  }
  // An unknown name gives no route instead of falling back to one of the pages.
  return std::nullopt;
}

}  // namespace veskar
