// How every screen shows a tunnel phase: its symbol, colours, whether it is transitional, the
// feedback on entering it, and the display names of the transports.
#pragma once

#include <QString>
#include <optional>
#include <string>

#include "shared/tunnel_snapshot.h"

namespace veskar::phase_presentation {

enum class Colour { secondary, brandGray, brandOrange, systemYellow, systemRed };
enum class Feedback { success, warning, error };

struct Look {
  QString symbol;
  Colour symbolColour = Colour::secondary;
  Colour backdropTint = Colour::brandGray;
  bool transitional = false;
  std::optional<Feedback> feedback;  // on entering the phase
  bool operator==(const Look&) const = default;
};

Look look(TunnelSnapshot::Phase phase);
bool isTransitional(TunnelSnapshot::Phase phase);

// The display name (a key) of a snapshot's transport; "WireGuard" for none or an unknown name.
QString transportName(const std::optional<std::string>& transport);

// The symbol's animation on a system of the given version: a replace transition (14+), a pulse
// while transitional (14+) and a breathe while connected (15+), none of it under reduce motion.
struct SymbolEffect {
  bool replaceTransition = false;
  bool pulse = false;
  bool breathe = false;
  bool operator==(const SymbolEffect&) const = default;
};
SymbolEffect symbolEffect(TunnelSnapshot::Phase phase, bool reduceMotion, int systemMajor);

}  // namespace veskar::phase_presentation
