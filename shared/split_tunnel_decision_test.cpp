#include "shared/split_tunnel_decision.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

namespace D = SplitTunnelDecision;
namespace C = DestinationClassifier;
using Dest = FlowDestination;
using M = SplitTunnelMode;
using S = SplitTunnelStrategy;

const FlowAction kTunnel = FlowAction::relay(FlowRoute::tunnel);
const FlowAction kDirect = FlowAction::relay(FlowRoute::direct);
const FlowAction kPass = FlowAction::passThrough();
const FlowAction kDrop = FlowAction::drop();

FlowSource source(std::string id, FlowSigner signer, std::optional<std::string> path = {}) {
  return {std::move(id), std::move(signer), std::move(path)};
}

TEST(SplitTunnelDecision, Covers) {
  const SplitTunnelApp teamApp{"org.ex.browser", "browser-pkg", "/opt/browser"};
  const SplitTunnelApp vendorApp{"curl", std::nullopt, "/usr/bin/curl"};
  const SplitTunnelApp slashApp{"x", "p", "/opt/app/"};
  const auto team = FlowSigner::team("browser-pkg");
  struct Row {
    const char* name;
    const SplitTunnelApp& app;
    FlowSource source;
    bool covered;
  } rows[] = {
      {"same id and team", teamApp, source("org.ex.browser", team), true},
      {"id followed by a dot", teamApp, source("org.ex.browser.agent", team), true},
      {"id merely starting with the letters", teamApp, source("org.ex.browsers", team), false},
      {"other team", teamApp, source("org.ex.browser", FlowSigner::team("other")), false},
      {"team app, vendor process", teamApp, source("org.ex.browser", FlowSigner::apple()), false},
      {"vendor app, team process", vendorApp, source("curl", FlowSigner::team("curl")), false},
      {"vendor app, vendor process", vendorApp, source("curl", FlowSigner::apple()), true},
      {"unverified never", vendorApp, source("curl", FlowSigner::unverified()), false},
      {"team id case differs", teamApp, source("org.ex.browser", FlowSigner::team("Browser-pkg")),
       false},
      {"path itself", teamApp, source("other", team, "/opt/browser"), true},
      {"path below", teamApp, source("other", team, "/opt/browser/bin/b"), true},
      {"sibling directory with the same letters", teamApp, source("other", team, "/opt/browser2/b"),
       false},
      {"no path, other id", teamApp, source("other", team), false},
      {"path ending in a slash", slashApp, source("y", FlowSigner::team("p"), "/opt/app/bin"),
       true},
      {"path ending in a slash, sibling", slashApp, source("y", FlowSigner::team("p"), "/opt/apps"),
       false},
  };
  for (const auto& row : rows) EXPECT_EQ(D::covers(row.app, row.source), row.covered) << row.name;
}

TEST(SplitTunnelDecision, WantsTunnel) {
  const SplitTunnelApp app{"curl", std::nullopt, "/usr/bin/curl"};
  const auto listed = source("curl", FlowSigner::apple());
  const auto other = source("wget", FlowSigner::apple());
  const auto unverified = source("curl", FlowSigner::unverified());
  struct Row {
    const char* name;
    M mode;
    bool withApp;
    std::optional<FlowSource> source;
    bool wants;
  } rows[] = {
      {"no source, only", M::onlySelected, true, std::nullopt, true},
      {"no source, except", M::exceptSelected, true, std::nullopt, true},
      {"unverified, only", M::onlySelected, true, unverified, true},
      {"unverified, except", M::exceptSelected, true, unverified, true},
      {"empty list, only", M::onlySelected, false, other, false},
      {"empty list, except", M::exceptSelected, false, other, true},
      {"covered, only", M::onlySelected, true, listed, true},
      {"covered, except", M::exceptSelected, true, listed, false},
      {"not covered, only", M::onlySelected, true, other, false},
      {"not covered, except", M::exceptSelected, true, other, true},
  };
  for (const auto& row : rows) {
    SplitTunnelPolicy policy{row.mode, S::bypassViaPhysical, {}};
    if (row.withApp) policy.apps.push_back(app);
    EXPECT_EQ(D::wantsTunnel(policy, row.source), row.wants) << row.name;
  }
}

TEST(SplitTunnelDecision, ActionAndKeepsRelaying) {
  // An except-selected policy listing curl: curl does not want the tunnel, wget does.
  const SplitTunnelApp app{"curl", std::nullopt, "/usr/bin/curl"};
  const std::optional<FlowSource> split = source("curl", FlowSigner::apple());
  const std::optional<FlowSource> tunnelled = source("wget", FlowSigner::apple());
  struct Row {
    const char* name;
    Dest dest;
    S strategy;
    const std::optional<FlowSource>& source;
    bool canRelay, tunnelUp;
    FlowAction want;
  } rows[] = {
      {"local", Dest::local, S::bypassViaPhysical, split, true, true, kPass},
      {"resolver", Dest::tunnelResolver, S::tunnelViaBinding, tunnelled, true, true, kPass},
      {"binding, wants, can relay", Dest::internet, S::tunnelViaBinding, tunnelled, true, false,
       kTunnel},
      {"binding, wants, cannot relay", Dest::internet, S::tunnelViaBinding, tunnelled, false, true,
       kDrop},
      {"binding, does not want", Dest::internet, S::tunnelViaBinding, split, true, true, kPass},
      {"bypass, split, up", Dest::internet, S::bypassViaPhysical, split, true, true, kDirect},
      {"bypass, split, down", Dest::internet, S::bypassViaPhysical, split, true, false, kPass},
      {"bypass, split, cannot relay", Dest::internet, S::bypassViaPhysical, split, false, true,
       kPass},
      {"bypass, wants", Dest::internet, S::bypassViaPhysical, tunnelled, true, true, kPass},
  };
  for (const auto& row : rows) {
    SplitTunnelPolicy policy{M::exceptSelected, row.strategy, {app}};
    EXPECT_EQ(D::action(policy, row.source, row.dest, row.canRelay, row.tunnelUp), row.want)
        << row.name;
  }

  struct Keep {
    const char* name;
    FlowRoute route;
    S strategy;
    const std::optional<FlowSource>& source;
    Dest dest;
    bool kept;
  } keeps[] = {
      {"local", FlowRoute::direct, S::bypassViaPhysical, split, Dest::local, false},
      {"resolver", FlowRoute::tunnel, S::tunnelViaBinding, tunnelled, Dest::tunnelResolver, false},
      {"bypass, split, direct", FlowRoute::direct, S::bypassViaPhysical, split, Dest::internet,
       true},
      {"bypass, split, tunnel", FlowRoute::tunnel, S::bypassViaPhysical, split, Dest::internet,
       false},
      {"bypass, wants", FlowRoute::direct, S::bypassViaPhysical, tunnelled, Dest::internet, false},
      {"binding, wants, tunnel", FlowRoute::tunnel, S::tunnelViaBinding, tunnelled, Dest::internet,
       true},
      {"binding, wants, direct", FlowRoute::direct, S::tunnelViaBinding, tunnelled, Dest::internet,
       false},
      {"binding, split", FlowRoute::tunnel, S::tunnelViaBinding, split, Dest::internet, false},
  };
  for (const auto& row : keeps) {
    SplitTunnelPolicy policy{M::exceptSelected, row.strategy, {app}};
    EXPECT_EQ(D::keepsRelaying(row.route, policy, row.source, row.dest), row.kept) << row.name;
  }
}

TEST(SplitTunnelDecision, QuicAction) {
  struct Row {
    FlowAction in;
    bool wants, carries, directOK;
    FlowAction want;
  } rows[] = {
      {kDrop, true, true, true, kDrop},       {kDrop, false, false, false, kDrop},
      {kTunnel, false, true, false, kTunnel}, {kTunnel, true, false, true, kDrop},
      {kPass, true, true, false, kTunnel},    {kPass, true, false, true, kDrop},
      {kPass, false, false, true, kDirect},   {kPass, false, true, true, kDirect},
      {kPass, false, true, false, kTunnel},   {kPass, false, false, false, kPass},
      {kDirect, true, false, true, kDirect},  {kDirect, false, true, false, kTunnel},
      {kDirect, false, false, false, kPass},
  };
  for (const auto& row : rows)
    EXPECT_EQ(D::quicAction(row.in, row.wants, row.carries, row.directOK), row.want)
        << row.in.description() << " " << row.wants << row.carries << row.directOK;
}

TEST(SplitTunnelDecision, DatagramPath) {
  EXPECT_EQ(D::datagramPath(FlowRoute::direct, Dest::internet), DatagramPath::physical);
  EXPECT_EQ(D::datagramPath(FlowRoute::tunnel, Dest::internet), DatagramPath::tunnelAddress);
  EXPECT_EQ(D::datagramPath(FlowRoute::direct, Dest::local), DatagramPath::systemRouting);
  EXPECT_EQ(D::datagramPath(FlowRoute::tunnel, Dest::tunnelResolver), DatagramPath::systemRouting);
}

TEST(DestinationClassifier, Classify) {
  const std::set<std::string> resolvers{"10.64.0.1", "fd00::53"};
  struct Row {
    const char* host;
    Dest want;
  } rows[] = {
      {"10.64.0.1", Dest::tunnelResolver},
      {"FD00::53", Dest::tunnelResolver},
      {"10.1.2.3", Dest::local},
      {"172.31.255.1", Dest::local},
      {"172.16.0.1", Dest::local},
      {"192.168.0.1", Dest::local},
      {"169.254.1.1", Dest::local},
      {"127.0.0.1", Dest::local},
      {"0.1.2.3", Dest::local},
      {"239.1.1.1", Dest::local},
      {"255.255.255.255", Dest::local},
      {"172.32.0.1", Dest::internet},
      {"172.15.0.1", Dest::internet},
      {"169.253.1.1", Dest::internet},
      {"100.64.0.1", Dest::internet},
      {"100.127.255.254", Dest::internet},
      {"11.0.0.1", Dest::internet},
      {"01.2.3.4", Dest::internet},
      {"010.2.3.4", Dest::local},  // leading zeros are decimal: 10.2.3.4
      {"1.2.3", Dest::internet},
      {"1.2.3.4.5", Dest::internet},
      {"example.org", Dest::internet},
      {"fe80::1%eth0", Dest::local},
      {"%fe80::1", Dest::local},
      {"fd00::1", Dest::local},
      {"fc00::1", Dest::local},
      {"ff02::fb", Dest::local},
      {"::1", Dest::local},
      {"::", Dest::local},
      {"::ffff:192.168.1.1", Dest::local},
      {"::FFFF:10.0.0.1", Dest::local},
      {"::ffff:8.8.8.8", Dest::internet},
      {"::ffff:100.64.0.1", Dest::internet},
      {"2a00:1::1", Dest::internet},
      {"fec0::1", Dest::internet},
      {"febf::1", Dest::local},
      {"2001:db8::1", Dest::internet},
  };
  for (const auto& row : rows) EXPECT_EQ(C::classify(row.host, resolvers), row.want) << row.host;
}

TEST(DestinationClassifier, Ipv4BytesAndUnwrapping) {
  EXPECT_EQ(C::ipv4Bytes("01.2.3.4"), (std::array<unsigned, 4>{1, 2, 3, 4}));
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "1..3.4", "256.1.1.1", "1.2.3.4 ", "0001.2.3.4",
                          "+1.2.3.4", "", "a.b.c.d"})
    EXPECT_FALSE(C::ipv4Bytes(bad)) << bad;
  EXPECT_EQ(C::unwrappedHost("::FFFF:8.8.8.8"), "8.8.8.8");
  EXPECT_EQ(C::unwrappedHost("::ffff:8.8.8"), "::ffff:8.8.8");
  EXPECT_EQ(C::unwrappedHost("2001:DB8::1"), "2001:DB8::1");
}

TEST(SplitTunnelDecision, Names) {
  EXPECT_EQ(kTunnel.counterName(), "tunnel");
  EXPECT_EQ(kDirect.counterName(), "direct");
  EXPECT_EQ(kPass.counterName(), "pass");
  EXPECT_EQ(kDrop.counterName(), "drop");
  EXPECT_EQ(kDirect.description(), "relay(direct)");
  EXPECT_EQ(FlowSigner::team("x").caseName().substr(0, 4), "team");
  EXPECT_EQ(FlowSigner::unverified().caseName().substr(0, 4), "unve");
}

}  // namespace
}  // namespace veskar
