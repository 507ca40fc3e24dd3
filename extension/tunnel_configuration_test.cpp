/*
 * Runs relay and device JSON through TunnelConfiguration::load, using an in-memory keychain in
 * place of the system's. A table covers which inputs make the whole result absent, which lose only
 * the device and which endpoints survive; a second test checks the field values and the two relay
 * queries. Both share one relay list, whose unknown transports are expected to vanish without
 * failing the load.
 */
#include "extension/tunnel_configuration.h"

#include <gtest/gtest.h>

#include "shared/system_keychain_secrets.h"
#include "shared/testing/shared_container.h"
#include "shared/veskar_shared.h"

namespace veskar {
namespace {

// load takes the relays only as data, so the JSON text has to be turned into Bytes; the table also
// passes it as a plain string to show that this is refused.
Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// 32 bytes, base64.
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Splices its arguments in unescaped: v4 and v6 are JSON arrays, and a key ending in a backslash
// and n becomes a real newline once parsed.
std::string device(const std::string& key, const std::string& v4 = R"(["10.64.0.2/32"])",
                   const std::string& v6 = R"(["fd00::2/128"])") {
  return R"({"privateKey":")" + key + R"(","ipv4Addresses":)" + v4 + R"(,"ipv6Addresses":)" + v6 +
         R"(,"dnsServers":["10.64.0.1"],"mtu":1280})";
}

// "WG" and "quic" are the unknown transports here. Dropping them leaves se-1 with three endpoints
// and de-1 with none.
constexpr const char* kRelays = R"([
  {"relayId":"se-1","endpoints":[
    {"transport":"masque_h3","host":"se1.relay","port":443,"addrs":["192.0.2.1"]},
    {"transport":"WG","host":"se1.relay","port":51820},
    {"transport":"masque_h2","host":"se1.relay","port":443,"portRangeEnd":444},
    {"transport":"wg","host":"se1.relay","port":51820,"wgPublicKey":"pk"}]},
  {"relayId":"de-1","endpoints":[{"transport":"quic","host":"de1.relay","port":1}]}
])";

class TunnelConfigurationLoad : public testing::SharedContainerTest {};

TEST_F(TunnelConfigurationLoad, Table) {
  // Rows are filled by position, so the order of these fields matters. In a row's pair of booleans
  // the first sets the HTTP/3 switch and the second says whether a result is expected.
  struct Case {
    const char* name;
    std::optional<ValueDictionary> config;
    std::optional<std::string> deviceItem;
    bool withoutHTTP3 = false;
    // Expectations: absent result, or these endpoint kinds per relay and whether a device came.
    bool present = true;
    std::vector<std::vector<CoreTransport>> endpoints = {};
    bool hasDevice = false;
  };
  using T = CoreTransport;
  // What kRelays yields with HTTP/3 allowed: document order, and an empty list for de-1 because
  // the relay itself is kept.
  const std::vector<std::vector<T>> all = {{T::masqueH3, T::masqueH2, T::wg}, {}};
  const ValueDictionary good{{"relays", bytes(kRelays)}};
  const Case cases[] = {
      {"no configuration", std::nullopt, std::nullopt, false, false},
      {"empty configuration", ValueDictionary{}, std::nullopt, false, false},
      {"relays as a string", ValueDictionary{{"relays", std::string(kRelays)}}, {}, false, false},
      {"invalid JSON", ValueDictionary{{"relays", bytes("[{")}}, std::nullopt, false, false},
      {"port 70000", ValueDictionary{{"relays", bytes(R"([{"relayId":"a","endpoints":[
          {"transport":"wg","host":"h","port":70000}]}])")}},
       std::nullopt, false, false},
      {"endpoint without host (unknown transport)",
       ValueDictionary{{"relays", bytes(R"([{"relayId":"a","endpoints":[
          {"transport":"quic","port":1}]}])")}},
       std::nullopt, false, false},
      {"empty array", ValueDictionary{{"relays", bytes("[]")}}, std::nullopt, false, true, {}},
      {"no device item; WG and quic dropped", good, std::nullopt, false, true, all, false},
      {"device", good, device(kKey), false, true, all, true},
      {"key with trailing newline", good, device(std::string(kKey) + "\\n"), false, true, all,
       true},
      {"31-byte key", good, device("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="), false, true,
       all, false},
      {"33-byte key", good, device("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"), false, true,
       all, false},
      {"key without padding", good, device("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"), false,
       true, all, false},
      {"only IPv6 addresses", good, device(kKey, "[]"), false, true, all, true},
      {"no addresses", good, device(kKey, "[]", "[]"), false, true, all, false},
      {"device missing mtu", good, R"({"privateKey":"x","ipv4Addresses":[],"ipv6Addresses":[],
         "dnsServers":[]})",
       false, true, all, false},
      {"without HTTP/3", good, std::nullopt, true, true, {{T::masqueH2, T::wg}, {}}, false},
  };
  for (const auto& c : cases) {
    // A new keychain for each row, so a device stored by one cannot satisfy the next.
    keychain::MemoryKeychain kc;
    if (c.deviceItem) {
      ASSERT_EQ(SystemKeychainSecrets::write(kc, bytes(*c.deviceItem),
                                             SystemKeychainSecrets::wgDeviceService),
                keychain::kSuccess);
    }
    // Set for every row, false included, so that no row depends on the value left by the one
    // before.
    VESKARShared::setWithoutHTTP3(c.withoutHTTP3);
    const auto loaded = TunnelConfiguration::load(c.config, kc);
    ASSERT_EQ(loaded.has_value(), c.present) << c.name;
    // Rows that expect no result end here, which is why their endpoint and device expectations are
    // left at the defaults.
    if (!loaded) continue;
    std::vector<std::vector<T>> kinds;
    for (const auto& r : loaded->relays) {
      // The inner list is added before its endpoints are read, so a relay without endpoints still
      // shows up as an empty list in the comparison.
      kinds.emplace_back();
      for (const auto& e : r.endpoints) kinds.back().push_back(e.transport);
    }
    EXPECT_EQ(kinds, c.endpoints) << c.name;
    EXPECT_EQ(loaded->device.has_value(), c.hasDevice) << c.name;
    if (loaded->device) {
      // Compared with kKey for the trailing newline row too, which proves that the stored key is
      // the trimmed text.
      EXPECT_EQ(loaded->device->private_key.secret().reveal(), kKey) << c.name;
    }
  }
}

TEST_F(TunnelConfigurationLoad, EndpointFieldsCarryOver) {
  keychain::MemoryKeychain kc;
  const auto loaded = TunnelConfiguration::load(ValueDictionary{{"relays", bytes(kRelays)}}, kc);
  ASSERT_TRUE(loaded);
  // Indexes count surviving endpoints, not those in the JSON: "WG" is dropped from second place,
  // so masque_h2 is e[1] and wg is e[2].
  const auto& e = loaded->relays[0].endpoints;
  EXPECT_EQ(loaded->relays[0].relay_id, "se-1");
  EXPECT_EQ(e[0].addrs, std::vector<std::string>{"192.0.2.1"});
  EXPECT_FALSE(e[0].port_range_end);
  EXPECT_FALSE(e[0].wg_public_key);
  EXPECT_EQ(e[1].port_range_end, 444);
  EXPECT_TRUE(e[1].addrs.empty());
  EXPECT_EQ(e[2].wg_public_key, "pk");
  EXPECT_TRUE(TunnelConfiguration::containsRelay("de-1", loaded->relays));
  // Relay ids are compared with case, so "DE-1" is not "de-1".
  EXPECT_FALSE(TunnelConfiguration::containsRelay("DE-1", loaded->relays));
  EXPECT_FALSE(TunnelConfiguration::containsRelay("de-1", {}));
  EXPECT_TRUE(TunnelConfiguration::hasWireGuardEndpoint(loaded->relays[0]));
  // de-1 is known to containsRelay yet has no endpoint left, so the two queries answer differently
  // for it.
  EXPECT_FALSE(TunnelConfiguration::hasWireGuardEndpoint(loaded->relays[1]));
}

}  // namespace
}  // namespace veskar
