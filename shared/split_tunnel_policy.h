// The per-application split-tunnel policy both programs share: which apps are split from the VPN
// and how, with its JSON form and the extension's rule for a usable policy.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.h"

namespace veskar {

enum class SplitTunnelMode {
  onlySelected,    // only the listed apps use the tunnel
  exceptSelected,  // every app uses the tunnel except the listed ones
};

enum class SplitTunnelStrategy {
  bypassViaPhysical,  // claim flows that must not use the tunnel, relay them over the physical link
  tunnelViaBinding,   // claim flows that must use the tunnel, relay them from its inner address
};

std::string_view rawValue(SplitTunnelMode mode);
std::string_view rawValue(SplitTunnelStrategy strategy);
// Exact, case-sensitive match of the raw values.
std::optional<SplitTunnelMode> splitTunnelModeFrom(std::string_view raw);
std::optional<SplitTunnelStrategy> splitTunnelStrategyFrom(std::string_view raw);

struct SplitTunnelApp {
  std::string bundleID;
  std::optional<std::string> teamID;  // absent: signed by the platform vendor itself
  std::string bundlePath;
  bool operator==(const SplitTunnelApp&) const = default;
};

struct SplitTunnelPolicy {
  // Provider-configuration key of the transparent-proxy profile holding the JSON as data.
  static constexpr const char* configurationKey = "splitTunnelPolicy";
  // Key of the policy message holding the JSON in standard Base64.
  static constexpr const char* messageKey = "policy";

  SplitTunnelMode mode = SplitTunnelMode::exceptSelected;
  SplitTunnelStrategy strategy = SplitTunnelStrategy::bypassViaPhysical;
  std::vector<SplitTunnelApp> apps;  // the user's order; order matters to equality
  bool operator==(const SplitTunnelPolicy&) const = default;

  // Compact JSON, keys in field order, "teamID" only when present.
  Bytes encoded() const;
  // Any format fault (missing key, wrong type, unknown raw value) fails the whole decode.
  static std::optional<SplitTunnelPolicy> decode(std::span<const std::uint8_t> bytes);

  // The extension's usable policy: present in the expected form, decodable, bypassViaPhysical.
  static std::optional<SplitTunnelPolicy> usableFromConfiguration(
      const std::optional<ValueDictionary>& providerConfiguration);
  static std::optional<SplitTunnelPolicy> usableFromMessageValue(const Value* policyValue);
};

}  // namespace veskar

template <>
struct std::hash<veskar::SplitTunnelApp> {
  std::size_t operator()(const veskar::SplitTunnelApp& app) const noexcept;
};
