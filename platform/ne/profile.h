// VPN profiles as the application saves them and the providers read them: packet-tunnel and
// transparent-proxy profiles with their protocol fields, on-demand rules and a typed provider
// configuration, each with the revision the store gave it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.h"

namespace veskar::ne {

enum class ProfileKind { packetTunnel, transparentProxy };
// "packetTunnel", "transparentProxy"; the socket's names.
std::string_view kind_name(ProfileKind kind);
std::optional<ProfileKind> kind_from_name(std::string_view name);

enum class OnDemandAction { connect, disconnect, evaluateConnection, ignore };
enum class InterfaceTypeMatch { any, ethernet, wifi, cellular };

struct OnDemandRule {
  OnDemandAction action = OnDemandAction::connect;
  InterfaceTypeMatch interfaceTypeMatch = InterfaceTypeMatch::any;
  bool operator==(const OnDemandRule&) const = default;
};

struct TunnelProtocol {
  std::string providerBundleIdentifier;
  std::string serverAddress;
  bool includeAllNetworks = false;
  bool excludeLocalNetworks = false;
  bool enforceRoutes = false;
  bool excludeCellularServices = false;
  bool excludeAPNs = false;
  bool excludeDeviceCommunication = false;
  // Typed: a Bool, a number, a string and data stay apart through the store and the socket.
  ValueDictionary providerConfiguration;
  bool operator==(const TunnelProtocol&) const = default;
};

struct Profile {
  // Given by the store at the first save; empty before.
  std::string identifier;
  ProfileKind kind = ProfileKind::packetTunnel;
  std::string localizedDescription;
  bool isEnabled = false;
  bool isOnDemandEnabled = false;
  std::vector<OnDemandRule> onDemandRules;
  std::optional<TunnelProtocol> protocolConfiguration;
  // The store's revision of this profile; 0 before the first save. A save must carry the
  // revision it was loaded with.
  std::uint64_t revision = 0;
  bool operator==(const Profile&) const = default;
};

// The typed form of a profile (for the store file and the socket), and back. Reading refuses
// wrong types and unknown enum names rather than guessing.
Value profile_to_value(const Profile& profile);
std::optional<Profile> profile_from_value(const Value& value);

// On-demand rule: does this profile ask to be connected whenever the network allows?
bool wants_on_demand_connect(const Profile& profile);

}  // namespace veskar::ne
