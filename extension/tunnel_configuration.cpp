// Tunnel configuration: strict decoding of the relays JSON and the device record.
#include "extension/tunnel_configuration.h"

#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "platform/text.h"
#include "shared/system_keychain_secrets.h"
#include "shared/veskar_shared.h"

namespace veskar {
namespace {

using nlohmann::json;

// Thrown inside this file only, to abandon a decode.
struct Bad {};

// Looks a key up without creating it and returns a reference into the parsed document, so the
// result is usable only while that document lives. An absent key abandons the decode; a key that
// is present but null gets through here and is refused by the type check of whichever helper reads
// it.
const json& required(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw Bad{};
  return *it;
}

std::string string(const json& j) {
  if (!j.is_string()) throw Bad{};
  return j.get<std::string>();
}

// Accepts whole numbers from 0 to 65535. The parser stores non-negative integers as unsigned and
// negative ones as signed, so each form is read in its own type and range-checked before
// narrowing: 70000 is refused instead of wrapping to 4464. A value such as 443.0 is a float and
// fails the first test.
std::uint16_t port(const json& j) {
  if (!j.is_number_integer()) throw Bad{};
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > 0xFFFF) throw Bad{};
    return static_cast<std::uint16_t>(v);
  }
  const auto v = j.get<std::int64_t>();
  if (v < 0 || v > 0xFFFF) throw Bad{};
  return static_cast<std::uint16_t>(v);
}

std::vector<std::string> strings(const json& j) {
  if (!j.is_array()) throw Bad{};
  std::vector<std::string> out;
  for (const auto& e : j) out.push_back(string(e));
  return out;
}

// Matches case exactly, so "wg" maps and "WG" does not. An unknown name gives an empty result
// instead of throwing Bad, which lets relay() skip one endpoint and keep the others.
std::optional<CoreTransport> transport(const std::string& name) {
  if (name == "wg") return CoreTransport::wg;
  if (name == "wg_obfs") return CoreTransport::wgObfs;
  if (name == "masque_h3") return CoreTransport::masqueH3;
  if (name == "masque_h2") return CoreTransport::masqueH2;
  return std::nullopt;
}

// Builds one relay, keeping endpoints in document order. A malformed endpoint throws and so costs
// the whole relay list, while a well-formed one of unknown transport costs only itself; a relay
// may therefore end up with no endpoints.
RelayConfig relay(const json& j) {
  if (!j.is_object()) throw Bad{};
  RelayConfig r;
  r.relay_id = string(required(j, "relayId"));
  const json& endpoints = required(j, "endpoints");
  if (!endpoints.is_array()) throw Bad{};
  for (const auto& e : endpoints) {
    if (!e.is_object()) throw Bad{};
    const std::string kind = string(required(e, "transport"));
    RelayEndpoint endpoint;
    endpoint.host = string(required(e, "host"));
    endpoint.port = port(required(e, "port"));
    // Optional fields treat null like absence, but a value of the wrong type still fails the
    // decode.
    if (auto it = e.find("portRangeEnd"); it != e.end() && !it->is_null()) {
      endpoint.port_range_end = port(*it);
    }
    if (auto it = e.find("wgPublicKey"); it != e.end() && !it->is_null()) {
      endpoint.wg_public_key = string(*it);
    }
    if (auto it = e.find("addrs"); it != e.end() && !it->is_null()) endpoint.addrs = strings(*it);
    // Unknown transports are dropped only after the whole endpoint decoded.
    auto t = transport(kind);
    if (!t) continue;
    endpoint.transport = *t;
    r.endpoints.push_back(std::move(endpoint));
  }
  return r;
}

}  // namespace

// All or nothing: one bad relay makes the result absent. An empty array is valid and gives an
// empty list, which callers can tell apart from failure.
std::optional<std::vector<RelayConfig>> TunnelConfiguration::decodeRelays(
    std::span<const std::uint8_t> bytes) {
  const json j = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  try {
    std::vector<RelayConfig> relays;
    for (const auto& r : j) relays.push_back(relay(r));
    return relays;
  } catch (const Bad&) {
    return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::optional<WgDevice> TunnelConfiguration::decodeDevice(std::span<const std::uint8_t> bytes) {
  json j = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    std::string key = string(required(j, "privateKey"));
    WgDevice device;
    device.ipv4_addresses = strings(required(j, "ipv4Addresses"));
    device.ipv6_addresses = strings(required(j, "ipv6Addresses"));
    device.dns_servers = strings(required(j, "dnsServers"));
    // The MTU borrows the port check for its range: 1280 passes, 70000 rejects the record.
    device.mtu = port(required(j, "mtu"));
    // A string of its own, because key is wiped on the next line and the trimmed text is still
    // needed for decoding and for the device.
    const std::string trimmed(trim_whitespace(key));
    secure_clear(key);
    auto raw = base64_decode(trimmed);
    // The size is tested before the wipe, and the wipe comes before the return, so the decoded
    // bytes are cleared whether or not the key is accepted.
    const bool keyOk = raw && raw->size() == 32;
    if (raw) secure_clear(*raw);
    if (!keyOk) return std::nullopt;
    // One address family is enough; only a device with neither is refused.
    if (device.ipv4_addresses.empty() && device.ipv6_addresses.empty()) return std::nullopt;
    device.private_key = WgPrivateKey(trimmed);
    return device;
  } catch (const Bad&) {
    return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::optional<TunnelConfiguration> TunnelConfiguration::load(
    const std::optional<ValueDictionary>& providerConfiguration, keychain::Keychain& keychain) {
  if (!providerConfiguration || providerConfiguration->empty()) return std::nullopt;
  auto it = providerConfiguration->find(relaysKey);
  if (it == providerConfiguration->end() || !it->second.isData()) return std::nullopt;
  auto relays = decodeRelays(*it->second.asData());
  if (!relays) return std::nullopt;

  TunnelConfiguration config;
  // A missing or undecodable device leaves the field empty and loading goes on, since the relays
  // are still of use without it.
  if (auto item = SystemKeychainSecrets::read(keychain, SystemKeychainSecrets::wgDeviceService)) {
    config.device = decodeDevice(item->reveal());
  }
  if (VESKARShared::withoutHTTP3()) {
    for (auto& r : *relays) {
      // Filtering touches endpoints only. A relay that offered nothing but this transport stays in
      // the list with none, so containsRelay still finds it.
      std::erase_if(r.endpoints,
                    [](const RelayEndpoint& e) { return e.transport == CoreTransport::masqueH3; });
    }
  }
  config.relays = std::move(*relays);
  return config;
}

bool TunnelConfiguration::containsRelay(const std::string& relayId,
                                        const std::vector<RelayConfig>& relays) {
  for (const auto& r : relays) {
    if (r.relay_id == relayId) return true;
  }
  return false;
}

bool TunnelConfiguration::hasWireGuardEndpoint(const RelayConfig& relay) {
  for (const auto& e : relay.endpoints) {
    if (e.transport == CoreTransport::wg || e.transport == CoreTransport::wgObfs) return true;
  }
  return false;
}

}  // namespace veskar
