// The one place where the packet tunnel and the split-tunnelling proxy of this process meet: the
// tunnel's state, inner addresses and resolvers, and whether outbound IPv6 is refused locally.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace veskar {

class SplitTunnelRuntime {
 public:
  struct Snapshot {
    bool up = false;
    std::optional<std::string> innerV4;
    std::optional<std::string> innerV6;
    std::set<std::string> resolvers;
    bool operator==(const Snapshot&) const = default;
  };

  // The process-wide instance, made on first use and never reset.
  static SplitTunnelRuntime& shared();

  void tunnelUp(std::optional<std::string> innerV4, std::optional<std::string> innerV6,
                const std::vector<std::string>& resolvers);
  // Forgets the inner addresses; the resolvers stay until the next tunnelUp.
  void tunnelDown();
  void setRefuseIPv6(bool refuse);
  Snapshot snapshot() const;
  // Absent: refuse nothing. Present (possibly empty): refuse every outbound IPv6 packet except
  // to these resolvers, in ipv6Text form.
  std::optional<std::set<std::string>> refusalExemptions() const;

 private:
  mutable std::mutex lock_;
  bool up_ = false;
  std::optional<std::string> innerV4_;
  std::optional<std::string> innerV6_;
  std::set<std::string> resolvers_;
  bool refuseIPv6_ = false;
};

}  // namespace veskar
