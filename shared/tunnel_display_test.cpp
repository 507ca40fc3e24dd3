/*
 * Checks how a reported snapshot and the system's VPN status combine into the shown one, against a
 * fixed clock. One table drives most cases: a row holds the report, the status, two ages in
 * seconds and the wanted result, and the loop turns the ages into dates before calling reconcile.
 * Results are compared as whole snapshots, so a field wrongly kept or dropped fails the row. A
 * separate test covers which relay a replacement names.
 */
#include "shared/tunnel_display.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

using Phase = TunnelSnapshot::Phase;
using S = SystemVPNStatus;

// Dates here are offsets from this instant, so no outcome depends on the real time.
const Date kNow = Date::since2001(800'000'000);

// Fills transport and sessionUsage, which a replacement lacks, so equality tells a kept report
// from a replaced one even when both have the same phase.
TunnelSnapshot report(Phase phase, Date updatedAt = kNow - 10) {
  TunnelSnapshot s;
  s.phase = phase;
  s.relayId = "reported";
  s.transport = "masqueH3";
  s.mustBlockTraffic = phase == Phase::blocking;
  s.updatedAt = updatedAt;
  s.sessionUsage = SessionUsage{1, 2, 3, 4};
  return s;
}

// The expected replacement, built without the code under test. Its default time and relay match
// those of report(), because reconcile carries both over.
TunnelSnapshot substitute(Phase phase, std::optional<std::string> detail = std::nullopt,
                          Date updatedAt = kNow - 10,
                          std::optional<std::string> relay = "reported") {
  TunnelSnapshot s;
  s.phase = phase;
  s.relayId = std::move(relay);
  s.detail = std::move(detail);
  s.updatedAt = updatedAt;
  return s;
}

TEST(TunnelDisplay, ReconcileTable) {
  struct Row {
    const char* name;
    TunnelSnapshot reported;
    std::optional<S> status;
    std::optional<double> startedAgo;
    std::optional<double> connectingFor;
    TunnelDisplay::Result want;
  };
  // Ages of 2.9 and 3.0 s straddle startGrace, and 14.9 and 15.0 s straddle stallAfter. The two
  // failure rows straddle the start itself: stamped at that moment the failure is kept, 1 ms
  // earlier it is replaced by racing.
  const Row rows[] = {
      {"grace 2.9 s",
       report(Phase::connected),
       S::disconnected,
       2.9,
       {},
       {substitute(Phase::racing), false}},
      {"grace over at 3.0 s",
       report(Phase::connected),
       S::disconnected,
       3.0,
       {},
       {TunnelSnapshot::idle(), true}},
      {"failure of this start",
       report(Phase::failed, kNow - 1),
       S::disconnected,
       1.0,
       {},
       {report(Phase::failed, kNow - 1), false}},
      {"failure 1 ms before the start",
       report(Phase::failed, kNow - 1.001),
       S::disconnected,
       1.0,
       {},
       {substitute(Phase::racing, {}, kNow - 1.001), false}},
      {"start in the future is within grace",
       report(Phase::idle),
       S::invalid,
       -5.0,
       {},
       {substitute(Phase::racing), false}},
      {"disconnected, idle report",
       report(Phase::idle),
       S::disconnected,
       {},
       {},
       {report(Phase::idle), false}},
      {"connect stalled at 15 s",
       report(Phase::connected),
       S::connecting,
       {},
       15.0,
       {substitute(Phase::racing, "connect_stalled"), false}},
      {"connecting 14.9 s",
       report(Phase::connected),
       S::connecting,
       {},
       14.9,
       {substitute(Phase::racing), false}},
      {"connecting, blocking report",
       report(Phase::blocking),
       S::connecting,
       {},
       20.0,
       {report(Phase::blocking), false}},
      {"connected, failed report",
       report(Phase::failed),
       S::connected,
       {},
       {},
       {substitute(Phase::racing), false}},
      {"connected, on",
       report(Phase::reasserting),
       S::connected,
       {},
       {},
       {report(Phase::reasserting), false}},
      {"reasserting, connected report",
       report(Phase::connected),
       S::reasserting,
       {},
       {},
       {substitute(Phase::reasserting), false}},
      {"reasserting, racing report",
       report(Phase::racing),
       S::reasserting,
       {},
       {},
       {report(Phase::racing), false}},
      {"no status, connected",
       report(Phase::connected),
       std::nullopt,
       {},
       {},
       {substitute(Phase::racing), false}},
      {"no status, failed",
       report(Phase::failed),
       std::nullopt,
       {},
       {},
       {report(Phase::failed), false}},
      {"disconnecting, on",
       report(Phase::racing),
       S::disconnecting,
       {},
       {},
       {TunnelSnapshot::idle(), false}},
      {"disconnecting, idle",
       report(Phase::idle),
       S::disconnecting,
       {},
       {},
       {report(Phase::idle), false}},
  };
  for (const auto& row : rows) {
    std::optional<Date> started, connecting;
    // An age of 2.9 becomes a start 2.9 s before kNow, and -5.0 one 5 s after it. An empty age
    // leaves the date unset.
    if (row.startedAgo) started = kNow - *row.startedAgo;
    if (row.connectingFor) connecting = kNow - *row.connectingFor;
    // Every row passes "chosen", yet the replacements expect "reported", which proves that the
    // report's own relay wins.
    EXPECT_EQ(
        TunnelDisplay::reconcile(row.reported, row.status, started, "chosen", connecting, kNow),
        row.want)
        << row.name;
  }
}

TEST(TunnelDisplay, SubstituteTakesTheChosenRelayWhenTheReportHasNone) {
  // A default snapshot is idle and has no relay, so a connected system status leads to racing and
  // the chosen relay has to fill the gap.
  TunnelSnapshot idle;
  idle.updatedAt = kNow - 3;
  auto result = TunnelDisplay::reconcile(idle, S::connected, {}, "chosen", {}, kNow);
  EXPECT_EQ(result.shown, substitute(Phase::racing, {}, kNow - 3, "chosen"));
  auto none = TunnelDisplay::reconcile(idle, S::connected, {}, std::nullopt, {}, kNow);
  EXPECT_FALSE(none.shown.relayId);
}

}  // namespace
}  // namespace veskar
