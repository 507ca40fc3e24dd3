// The status hero's texts and orb.
#include "app/home/status_hero_rules.h"

#include <algorithm>

namespace veskar::status_hero {

using Phase = TunnelSnapshot::Phase;

// No default label, so a compiler can warn about a phase left out; the last return serves values
// outside the enumeration.
QString title(Phase phase) {
  switch (phase) {
    case Phase::idle:
      return QStringLiteral("Not Protected");
    case Phase::racing:
      return QStringLiteral("Connecting\u2026");
    case Phase::connected:
      return QStringLiteral("Protected");
    case Phase::reasserting:
      return QStringLiteral("Reconnecting\u2026");
    case Phase::blocking:
      return QStringLiteral("Traffic Paused");
    case Phase::failed:
      return QStringLiteral("Not Connected");
  }
  return QStringLiteral("Not Protected");
}

// Returns the source text and its arguments separately, so the placeholder is still unfilled and
// the caller translates before inserting the city.
home_rules::Text subtitle(const TunnelSnapshot& snapshot, const QString& city) {
  switch (snapshot.phase) {
    case Phase::idle:
    case Phase::failed:
      return {QStringLiteral("Your connection isn\u2019t private."), {}};
    case Phase::racing:
      // A stalled attempt stays in the racing phase and is told apart by the snapshot's detail
      // alone.
      if (snapshot.detail == "connect_stalled")
        return {
            QStringLiteral("This is taking longer than usual. You can disconnect and try again."),
            {}};
      return {QStringLiteral("Securing a route to %@"), {city}};
    case Phase::connected:
      // An empty source means no subtitle, not a text to look up.
      return {};
    case Phase::reasserting:
      return {QStringLiteral("Network changed. Restoring your connection."), {}};
    case Phase::blocking:
      return {QStringLiteral("Kill Switch is holding traffic until VESKAR reconnects."), {}};
  }
  return {};
}

home_rules::Text accessibilityLabel(Phase phase) {
  return {QStringLiteral("Status: %@"), {title(phase)}};
}

// The accessibility size is fixed and ignores the scale: 250 gives 96 with it and 190 without,
// where the upper limit applies. There is no lower limit.
double orbDiameter(double scaledOrb, bool accessibilitySize) {
  if (accessibilitySize) return accessibilityOrb;
  return std::min(scaledOrb, maxOrb);
}

}  // namespace veskar::status_hero
