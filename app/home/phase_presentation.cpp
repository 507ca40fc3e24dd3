// The phase table and the transport names.
#include "app/home/phase_presentation.h"

namespace veskar::phase_presentation {

using Phase = TunnelSnapshot::Phase;

// The one table that the other rules draw on. Racing and reasserting share an entry and are the
// only transitional phases; those two and idle carry no feedback.
Look look(Phase phase) {
  switch (phase) {
    case Phase::idle:
      return {QStringLiteral("shield.slash"), Colour::secondary, Colour::brandGray, false, {}};
    case Phase::racing:
    case Phase::reasserting:
      return {QStringLiteral("shield"), Colour::brandGray, Colour::brandGray, true, {}};
    case Phase::connected:
      return {QStringLiteral("checkmark.shield.fill"), Colour::brandOrange, Colour::brandOrange,
              false, Feedback::success};
    case Phase::blocking:
      return {QStringLiteral("hand.raised.fill"), Colour::systemYellow, Colour::systemYellow, false,
              Feedback::warning};
    case Phase::failed:
      // Leaves the switch for the return below it, which also serves a value outside the
      // enumeration: unknown phases look failed.
      break;
  }
  return {QStringLiteral("exclamationmark.shield.fill"), Colour::systemRed, Colour::systemRed,
          false, Feedback::error};
}

bool isTransitional(Phase phase) {
  return look(phase).transitional;
}

// An empty optional compares unequal to each name, so it reaches the last return without a
// separate check.
QString transportName(const std::optional<std::string>& transport) {
  if (transport == "wgObfs") return QStringLiteral("WireGuard (obfuscated)");
  if (transport == "masqueH3") return QStringLiteral("MASQUE over HTTP/3");
  if (transport == "masqueH2") return QStringLiteral("MASQUE over HTTP/2");
  return QStringLiteral("WireGuard");
}

// Reduced motion stops the pulse and the breathe but leaves replaceTransition on. Connected on 15
// gives {true, false, true}, and {true, false, false} with reduced motion.
SymbolEffect symbolEffect(Phase phase, bool reduceMotion, int systemMajor) {
  if (systemMajor < 14) return {};
  const bool animate = !reduceMotion;
  return {true, animate && isTransitional(phase),
          animate && systemMajor >= 15 && phase == Phase::connected};
}

}  // namespace veskar::phase_presentation
