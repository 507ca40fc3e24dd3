// Applies or clears the tunnel's network settings on the system: the device's addresses, MTU and
// link state, the tunnel routing table and its rules, and the resolvers.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/executor.h"
#include "platform/net/net_error.h"
#include "platform/net/routing.h"
#include "platform/net/tunnel_network_settings.h"
#include "platform/result.h"

namespace veskar::net {

// nullopt on success.
using ApplyCompletion = std::function<void(std::optional<NetError>)>;

class NetworkSettingsApplier {
 public:
  virtual ~NetworkSettingsApplier() = default;
  // Settings replace whatever was applied before; nullopt removes all of it (the device stays).
  // The completion runs later, exactly once, and completions run in the order of the calls.
  virtual void apply(std::optional<TunnelNetworkSettings> settings, ApplyCompletion completion) = 0;
};

inline constexpr const char* kSystemResolverFile = "/etc/resolv.conf";

enum class DnsBackend {
  automatic,     // systemd-resolved when its bus name has an owner, else the resolver file
  resolved,      // systemd-resolved over D-Bus
  resolver_file  // atomic replacement of the resolver file, original restored on clear
};

struct NetworkSettingsApplierOptions {
  std::string interface_name = kTunnelInterface;
  std::uint32_t table = kTunnelTable;
  std::uint32_t fwmark = kProtectedMark;
  DnsBackend dns = DnsBackend::automatic;
  // D-Bus address of the bus systemd-resolved is on; empty: the system bus.
  std::string dbus_address;
  // The original is kept beside it while ours is in place (see make_resolver_file_dns).
  std::filesystem::path resolver_file = kSystemResolverFile;
  // Where completions run; empty: on the applier's own thread.
  Executor completions;
};

// The rtnetlink applier. It works in the network namespace of the calling thread, and the device
// `options.interface_name` must exist by the time settings are applied.
Result<std::unique_ptr<NetworkSettingsApplier>, NetError> make_network_settings_applier(
    NetworkSettingsApplierOptions options);

}  // namespace veskar::net
