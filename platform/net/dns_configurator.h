// The two ways the tunnel's resolvers reach the system: systemd-resolved's per-link settings over
// D-Bus, or our own resolver file in place of the machine's while the tunnel is up.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/net/net_error.h"
#include "platform/net/tunnel_network_settings.h"
#include "platform/result.h"

namespace veskar::net {

class DnsConfigurator {
 public:
  virtual ~DnsConfigurator() = default;
  virtual Result<void, NetError> set(unsigned ifindex, const DnsSettings& dns) = 0;
  // Undoes set(); succeeds when there is nothing to undo.
  virtual Result<void, NetError> clear(unsigned ifindex) = 0;
};

// Whether systemd-resolved answers on the bus at `address` (empty: the system bus).
bool resolved_available(const std::string& address);
std::unique_ptr<DnsConfigurator> make_resolved_dns(std::string address);
// The original file is kept beside `file` (resolver_file_backup) while ours is in place.
std::unique_ptr<DnsConfigurator> make_resolver_file_dns(std::filesystem::path file);

// Suffix of the original resolver file's name while ours is in place.
inline constexpr const char* kResolverBackupSuffix = ".veskar-orig";
std::filesystem::path resolver_file_backup(const std::filesystem::path& file);
// The file that holds the machine's own resolvers: the backup while ours is in place, else `file`.
std::filesystem::path resolver_file_original(const std::filesystem::path& file);

// The resolver file's text for these settings: its IP-literal servers, in order.
std::string resolver_file_text(const DnsSettings& dns);

}  // namespace veskar::net
