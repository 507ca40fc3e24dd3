/*
 * Feeds tables of snapshots, relay lists and flags to the home window's rule functions and
 * compares each result with a literal expectation. The functions keep no state between calls, so
 * no fixture is needed and the rows can run in any order. Snapshots come from one small helper
 * that sets the phase and relay and leaves the other fields at their defaults. A failing row
 * prints its phase or relay id, which tells it apart from its neighbours.
 */
#include "app/home/home_rules.h"

#include <gtest/gtest.h>

namespace veskar::home_rules {
namespace {

using Phase = TunnelSnapshot::Phase;

// Without a relay argument the snapshot reports none, which is how the fallback to the chosen
// relay is reached.
TunnelSnapshot snapshot(Phase phase, std::optional<std::string> relay = std::nullopt) {
  TunnelSnapshot s;
  s.phase = phase;
  s.relayId = std::move(relay);
  return s;
}

TEST(HomeRulesTest, PrimaryButtonPerPhase) {
  struct Row {
    Phase phase;
    PrimaryButton button;
  };
  // Covers the six phases the rule's switch names; the three connected-like phases share one
  // button. The fields are title, symbol, prominent and brand tint, in that order.
  const Row rows[] = {
      {Phase::idle, {"Connect", "power", true, true}},
      {Phase::racing, {"Cancel", "xmark", false, false}},
      {Phase::connected, {"Disconnect", "power", false, false}},
      {Phase::reasserting, {"Disconnect", "power", false, false}},
      {Phase::blocking, {"Disconnect", "power", false, false}},
      {Phase::failed, {"Try Again", "arrow.clockwise", true, true}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(primaryButton(r.phase), r.button) << TunnelSnapshot::rawValue(r.phase);
    EXPECT_EQ(primaryButtonTitle(r.phase), r.button.titleSource);
  }
}

TEST(HomeRulesTest, CurrentRelayIsTheSnapshotsOnlyWhileOn) {
  struct Row {
    TunnelSnapshot shown;
    const char* expected;
  };
  // The chosen relay is se-sto-1 throughout. Racing counts as on, so its relay is shown; a
  // connected snapshot without a relay, and failed or idle ones with a relay, give the chosen one.
  const Row rows[] = {
      {snapshot(Phase::connected, "de-fra-3"), "de-fra-3"},
      {snapshot(Phase::racing, "de-fra-3"), "de-fra-3"},
      {snapshot(Phase::connected), "se-sto-1"},
      {snapshot(Phase::failed, "de-fra-3"), "se-sto-1"},
      {snapshot(Phase::idle, "de-fra-3"), "se-sto-1"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(currentRelay(r.shown, "se-sto-1").id, QString(r.expected))
        << TunnelSnapshot::rawValue(r.shown.phase);
}

TEST(HomeRulesTest, LocationNameNumbersOnlySharedCities) {
  const QLocale locale(QLocale::English);
  const std::vector<std::string> relays{"se-sto-1", "se-sto-2", "de-fra-1", "us-xyz-4"};
  struct Row {
    const char* relay;
    std::vector<std::string> list;
    const char* name;
  };
  // Two Stockholm relays in the list bring out the number, even for se-sto-9, which is not listed
  // itself. Alone in its list, se-sto-2 needs none. The id se-sto-x has no number to show, and the
  // unknown city code xyz appears in capitals.
  const Row rows[] = {
      {"se-sto-1", relays, "Stockholm 1"}, {"de-fra-1", relays, "Frankfurt"},
      {"se-sto-9", relays, "Stockholm 9"}, {"se-sto-2", {"se-sto-2"}, "Stockholm"},
      {"se-sto-x", relays, "Stockholm"},   {"us-xyz-4", relays, "XYZ"},
      {"se-sto-1", {}, "Stockholm"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(currentLocationName(RelayInfo(r.relay), r.list, locale), QString(r.name)) << r.relay;
}

TEST(HomeRulesTest, NoLocationsAndTheButtonsStateAndHint) {
  EXPECT_TRUE(showsNoLocations({}, snapshot(Phase::idle)));
  EXPECT_TRUE(showsNoLocations({}, snapshot(Phase::failed)));
  // Racing counts as on, so the empty list is not reported.
  EXPECT_FALSE(showsNoLocations({}, snapshot(Phase::racing)));
  EXPECT_FALSE(showsNoLocations({"se-sto-1"}, snapshot(Phase::idle)));

  EXPECT_TRUE(primaryButtonEnabled(false, false));
  EXPECT_FALSE(primaryButtonEnabled(true, false));
  EXPECT_FALSE(primaryButtonEnabled(false, true));

  // An on tunnel gives an empty hint even though automatic is set as well.
  EXPECT_EQ(primaryButtonHint(true, true, "Stockholm"), Text{});
  EXPECT_EQ(primaryButtonHint(false, true, "Stockholm"),
            (Text{"Connects to the fastest location", {}}));
  EXPECT_EQ(primaryButtonHint(false, false, "Stockholm 1"),
            (Text{"Connects to %@", {QStringLiteral("Stockholm 1")}}));
}

}  // namespace
}  // namespace veskar::home_rules
