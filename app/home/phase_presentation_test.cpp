/*
 * Pins the phase looks, the transport names and the symbol animations with tables of expected
 * results. Each test walks its rows and adds the input to the failure message, so a broken row can
 * be told from its neighbours. A change to a symbol, colour or system threshold has to be made
 * here as well.
 */
#include "app/home/phase_presentation.h"

#include <gtest/gtest.h>

namespace veskar::phase_presentation {
namespace {

using Phase = TunnelSnapshot::Phase;

// Whole Look values are compared through the defaulted equality, so a change in a single field
// fails the row. isTransitional is checked against the same row because it must agree with the
// table.
TEST(PhasePresentationTest, EachPhaseHasItsLook) {
  struct Row {
    Phase phase;
    Look look;
  };
  const Row rows[] = {
      {Phase::idle, {"shield.slash", Colour::secondary, Colour::brandGray, false, {}}},
      {Phase::racing, {"shield", Colour::brandGray, Colour::brandGray, true, {}}},
      {Phase::connected,
       {"checkmark.shield.fill", Colour::brandOrange, Colour::brandOrange, false,
        Feedback::success}},
      {Phase::reasserting, {"shield", Colour::brandGray, Colour::brandGray, true, {}}},
      {Phase::blocking,
       {"hand.raised.fill", Colour::systemYellow, Colour::systemYellow, false, Feedback::warning}},
      {Phase::failed,
       {"exclamationmark.shield.fill", Colour::systemRed, Colour::systemRed, false,
        Feedback::error}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(look(r.phase), r.look) << TunnelSnapshot::rawValue(r.phase);
    EXPECT_EQ(isTransitional(r.phase), r.look.transitional) << TunnelSnapshot::rawValue(r.phase);
  }
}

TEST(PhasePresentationTest, TransportNames) {
  // "wg" and "quic" have no branch of their own; they and the empty optional cover the fallback to
  // the plain name.
  const std::pair<std::optional<std::string>, const char*> rows[] = {
      {"wgObfs", "WireGuard (obfuscated)"},
      {"masqueH3", "MASQUE over HTTP/3"},
      {"masqueH2", "MASQUE over HTTP/2"},
      {"wg", "WireGuard"},
      {"quic", "WireGuard"},
      {std::nullopt, "WireGuard"},
  };
  for (const auto& [transport, name] : rows)
    EXPECT_EQ(transportName(transport), QString(name)) << transport.value_or("(none)");
}

TEST(PhasePresentationTest, SymbolEffectBySystemAndReduceMotion) {
  struct Row {
    Phase phase;
    bool reduceMotion;
    int system;
    SymbolEffect effect;
  };
  // The rows sit on both sides of each threshold: 13 gives no effect at all, 14 allows the pulse
  // but not the breathe, and 15 allows both. The failed row shows that a steady phase other than
  // connected gets only the transition.
  const Row rows[] = {
      {Phase::racing, false, 15, {true, true, false}},
      {Phase::reasserting, false, 14, {true, true, false}},
      {Phase::connected, false, 15, {true, false, true}},
      {Phase::connected, false, 14, {true, false, false}},
      {Phase::connected, true, 15, {true, false, false}},
      {Phase::racing, true, 15, {true, false, false}},
      {Phase::failed, false, 15, {true, false, false}},
      {Phase::racing, false, 13, {}},
  };
  for (const Row& r : rows)
    EXPECT_EQ(symbolEffect(r.phase, r.reduceMotion, r.system), r.effect)
        << TunnelSnapshot::rawValue(r.phase) << " reduce=" << r.reduceMotion << " os=" << r.system;
}

}  // namespace
}  // namespace veskar::phase_presentation
