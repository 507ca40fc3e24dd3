// The status hero's texts and orb: the title and subtitle of each phase and the orb's size.
#pragma once

#include <QString>

#include "app/home/home_rules.h"
#include "shared/tunnel_snapshot.h"

namespace veskar::status_hero {

inline constexpr double baseOrb = 132;
inline constexpr double accessibilityOrb = 96;
inline constexpr double maxOrb = 190;

// English sources of the "Localizable" table.
QString title(TunnelSnapshot::Phase phase);
// The subtitle; empty for a connected tunnel, which shows its connection line instead.
home_rules::Text subtitle(const TunnelSnapshot& snapshot, const QString& city);
// "Status: %@" with the title as its argument (the title still to be looked up).
home_rules::Text accessibilityLabel(TunnelSnapshot::Phase phase);

// The orb's diameter for a scaled base size.
double orbDiameter(double scaledOrb, bool accessibilitySize);

}  // namespace veskar::status_hero
