// What one tunnel session may connect to and as whom: the relays of the VPN profile's provider
// configuration and the WireGuard device from the extension's keychain, read afresh each time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/core_interface.h"
#include "platform/keychain.h"
#include "platform/value.h"

namespace veskar {

struct TunnelConfiguration {
  // Provider-configuration key holding the relays JSON.
  static constexpr const char* relaysKey = "relays";

  std::vector<RelayConfig> relays;
  std::optional<WgDevice> device;
  bool operator==(const TunnelConfiguration&) const = default;

  // Absent when there are no relays to read (no configuration, no "relays" data, undecodable
  // JSON); `device` alone is absent when only the device item is unusable. Silent on purpose:
  // callers report the consequences.
  static std::optional<TunnelConfiguration> load(
      const std::optional<ValueDictionary>& providerConfiguration, keychain::Keychain& keychain);
  // The relays JSON alone; absent when it does not decode.
  static std::optional<std::vector<RelayConfig>> decodeRelays(std::span<const std::uint8_t> json);
  // The device item's JSON; absent when unusable (bad key, no addresses, bad record).
  static std::optional<WgDevice> decodeDevice(std::span<const std::uint8_t> json);

  static bool containsRelay(const std::string& relayId, const std::vector<RelayConfig>& relays);
  // Whether the relay has an endpoint reachable over WireGuard.
  static bool hasWireGuardEndpoint(const RelayConfig& relay);
};

}  // namespace veskar
