/*
 * Checks how a list of relay endpoints becomes a timed plan of connection attempts, and how raw
 * relay data becomes endpoints, a resolver map and a remote address. The plan tests build
 * endpoints with a small helper, call race_plan and compare transport order, delays and
 * credentials. The endpoint tests pass address lists to endpoint_from_relay, resolver_map and
 * remote_address_of and compare which address survives or wins. The io_context is never run; it
 * only lends its executor to the fake tunnels.
 */
#include "core/race.h"

#include <gtest/gtest.h>

#include "core/testing/fake_transport.h"

namespace veskar {
namespace {

using namespace std::chrono_literals;

Endpoint endpoint(TransportKind kind, std::string host, std::vector<std::string> addrs = {}) {
  Endpoint e{kind, std::move(host), 443, std::nullopt, std::nullopt, {}};
  // Addresses passed here must be valid literals, because the parse result is dereferenced
  // directly.
  for (const auto& a : addrs) e.addrs.push_back(*IpAddress::parse(a));
  return e;
}

std::vector<TransportKind> kinds(const RacePlan& plan) {
  std::vector<TransportKind> out;
  for (const auto& a : plan.attempts) out.push_back(a.endpoint.transport);
  return out;
}

std::vector<std::chrono::milliseconds> delays(const RacePlan& plan) {
  std::vector<std::chrono::milliseconds> out;
  for (const auto& a : plan.attempts) out.push_back(a.delay);
  return out;
}

TEST(RacePlan, OrderDelaysAndSkippedKinds) {
  using K = TransportKind;
  const auto wg = endpoint(K::wg, "198.51.100.1");
  const auto obfs = endpoint(K::wg_obfs, "198.51.100.1");
  const auto h3 = endpoint(K::masque_h3, "relay.example");
  const auto h2 = endpoint(K::masque_h2, "relay.example");
  const std::optional<SecretString> key(SecretString(std::string("a2V5")));
  const std::optional<SecretString> token(SecretString(std::string("dG9rZW4")));
  const std::optional<SecretString> none;
  struct Case {
    const char* name;
    std::vector<Endpoint> endpoints;
    std::optional<K> winning;
    bool with_key;
    bool with_token;
    std::vector<K> order;
  };
  // Order comes from the kinds, not from the list: h2, h3, wg still plans wg first. A kind drops
  // out when its endpoint or its credential is missing, and wg_obfs drops out even with both
  // credentials present. The last winner moves to the front only if it has an endpoint.
  const Case cases[] = {
      {"standard order",
       {h2, h3, wg},
       std::nullopt,
       true,
       true,
       {K::wg, K::masque_h3, K::masque_h2}},
      {"last winner first",
       {wg, h3, h2},
       K::masque_h2,
       true,
       true,
       {K::masque_h2, K::wg, K::masque_h3}},
      {"no wg endpoint", {h3, h2}, std::nullopt, true, true, {K::masque_h3, K::masque_h2}},
      {"masque only, no token", {h3, h2}, std::nullopt, true, false, {}},
      {"wg_obfs only", {obfs}, std::nullopt, true, true, {}},
      {"wg only, no device", {wg}, std::nullopt, false, true, {}},
      {"winner without endpoint", {wg, h2}, K::masque_h3, true, true, {K::wg, K::masque_h2}},
  };
  for (const auto& c : cases) {
    RacePlan plan =
        race_plan(c.endpoints, c.winning, c.with_key ? key : none, c.with_token ? token : none);
    EXPECT_EQ(kinds(plan), c.order) << c.name;
    // Delays belong to positions, not to kinds: without a wg endpoint, masque_h3 starts at 0ms and
    // masque_h2 at 300ms. Cutting the list to the expected size also covers empty plans.
    std::vector<std::chrono::milliseconds> want = {0ms, 300ms, 800ms};
    want.resize(c.order.size());
    EXPECT_EQ(delays(plan), want) << c.name;
    EXPECT_EQ(plan.deadline, 6000ms);
  }
}

TEST(RacePlan, FirstEndpointOfEachKindWithItsCredential) {
  auto first = endpoint(TransportKind::masque_h3, "first.example");
  auto second = endpoint(TransportKind::masque_h3, "second.example");
  auto wg = endpoint(TransportKind::wg, "198.51.100.1");
  // The two h3 endpoints surround wg, so the result shows both that wg is still planned first and
  // that the earlier endpoint of a kind is the one used.
  RacePlan plan = race_plan({first, wg, second}, std::nullopt, SecretString(std::string("a2V5")),
                            SecretString(std::string("dG9rZW4")));
  ASSERT_EQ(plan.attempts.size(), 2u);
  EXPECT_EQ(plan.attempts[0].credential,
            TransportCredential::wire_guard(SecretString(std::string("a2V5"))));
  EXPECT_EQ(plan.attempts[1].endpoint.host, "first.example");
  EXPECT_EQ(plan.attempts[1].credential,
            TransportCredential::access_token(SecretString(std::string("dG9rZW4"))));
}

TEST(RaceEndpoints, AddressesAreCleaned) {
  RelayEndpoint in{CoreTransport::masqueH3, " relay.example ", 443, 450, "KEY", {}};
  // Two of the eleven survive, in input order. The second entry equals the first once that is
  // trimmed; the others are loopback, unspecified, multicast, unparsable or bracketed.
  in.addrs = {"  192.0.2.7 ", "192.0.2.7",   "127.0.0.1",    "not an address",
              "0.0.0.0",      "224.0.0.1",   "::",           "::1",
              "ff02::1",      "2001:db8::1", "[2001:db8::2]"};
  Endpoint out = endpoint_from_relay(in);
  EXPECT_EQ(out.transport, TransportKind::masque_h3);
  EXPECT_EQ(out.host, " relay.example ");  // not trimmed
  EXPECT_EQ(out.port_range_end, 450);
  EXPECT_EQ(out.addrs, (std::vector<IpAddress>{*IpAddress::parse("192.0.2.7"),
                                               *IpAddress::parse("2001:db8::1")}));

  RelayEndpoint many{CoreTransport::wg, "h", 1, std::nullopt, std::nullopt, {}};
  // Ten distinct usable addresses go in and the first eight are kept, so the last one left ends in
  // .8.
  for (int i = 1; i <= 10; ++i) many.addrs.push_back("192.0.2." + std::to_string(i));
  Endpoint capped = endpoint_from_relay(many);
  ASSERT_EQ(capped.addrs.size(), 8u);
  EXPECT_EQ(capped.addrs.back(), *IpAddress::parse("192.0.2.8"));
}

TEST(RaceEndpoints, ResolverMapAndRemoteAddress) {
  std::vector<Endpoint> endpoints = {
      endpoint(TransportKind::masque_h3, "relay.example", {"192.0.2.1"}),
      endpoint(TransportKind::masque_h2, "relay.example", {"192.0.2.2", "192.0.2.3"}),
      endpoint(TransportKind::wg, "[2001:db8::1]", {"192.0.2.9"}),
      endpoint(TransportKind::wg_obfs, "empty.example"),
  };
  ResolverMap map = resolver_map(endpoints);
  // Both MASQUE endpoints share a host, and the first address of the later one wins. The IP
  // literal host and the host without addresses get no entry.
  EXPECT_EQ(map, (ResolverMap{{"relay.example", *IpAddress::parse("192.0.2.2")}}));
  ResolverHook hook = make_resolver_hook(map);
  EXPECT_EQ((*hook)("relay.example", 8443), (SocketAddress{*IpAddress::parse("192.0.2.2"), 8443}));
  // The lookup is case-sensitive, so a differently cased host finds nothing.
  EXPECT_FALSE((*hook)("RELAY.example", 8443).has_value());

  auto control = std::make_shared<testing::FakeTunnelControl>();
  asio::io_context io;
  testing::FakeTunnel no_peer(control, {}, io.get_executor());
  // With no peer address from the tunnel, a literal host wins over the endpoint's addrs and loses
  // its brackets.
  EXPECT_EQ(remote_address_of(no_peer, TransportKind::wg, endpoints), "2001:db8::1");
  EXPECT_EQ(remote_address_of(no_peer, TransportKind::masque_h3, endpoints), "192.0.2.1");
  EXPECT_EQ(remote_address_of(no_peer, TransportKind::wg_obfs, endpoints), "");
  // A peer address known to the tunnel takes precedence over the endpoint list and is printed in
  // its shortest form.
  testing::FakeTunnel with_peer(control, {{}, IpAddress::parse("2001:db8:0:0::5"), nullptr},
                                io.get_executor());
  EXPECT_EQ(remote_address_of(with_peer, TransportKind::wg, endpoints), "2001:db8::5");
}

}  // namespace
}  // namespace veskar
