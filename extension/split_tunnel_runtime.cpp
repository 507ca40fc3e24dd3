// The shared split-tunnel runtime: every operation is one short critical section.
#include "extension/split_tunnel_runtime.h"

#include <algorithm>
#include <cctype>

#include "extension/ipv6_refusal.h"
#include "platform/ip_address.h"

namespace veskar {

SplitTunnelRuntime& SplitTunnelRuntime::shared() {
  static SplitTunnelRuntime runtime;
  return runtime;
}

void SplitTunnelRuntime::tunnelUp(std::optional<std::string> innerV4,
                                  std::optional<std::string> innerV6,
                                  const std::vector<std::string>& resolvers) {
  // Built before the lock is taken, so the critical section only moves finished values. Being a
  // set, it merges resolvers that differ only in letter case.
  std::set<std::string> lowered;
  for (std::string r : resolvers) {
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
    lowered.insert(std::move(r));
  }
  std::lock_guard guard(lock_);
  up_ = true;
  innerV4_ = std::move(innerV4);
  innerV6_ = std::move(innerV6);
  resolvers_ = std::move(lowered);
}

void SplitTunnelRuntime::tunnelDown() {
  std::lock_guard guard(lock_);
  up_ = false;
  innerV4_.reset();
  innerV6_.reset();
}

void SplitTunnelRuntime::setRefuseIPv6(bool refuse) {
  std::lock_guard guard(lock_);
  refuseIPv6_ = refuse;
}

SplitTunnelRuntime::Snapshot SplitTunnelRuntime::snapshot() const {
  std::lock_guard guard(lock_);
  // All four fields are copied under one lock, so a caller never sees the addresses of one tunnel
  // with the resolvers of another.
  return {up_, innerV4_, innerV6_, resolvers_};
}

std::optional<std::set<std::string>> SplitTunnelRuntime::refusalExemptions() const {
  std::lock_guard guard(lock_);
  // Refusal needs the switch on, the tunnel up and an inner IPv6 address; lacking any of them
  // gives no set, which differs from an empty one.
  if (!refuseIPv6_ || !up_ || !innerV6_) return std::nullopt;
  std::set<std::string> exempt;
  for (const auto& r : resolvers_) {
    auto ip = IpAddress::parse(r);
    if (!ip || !ip->is_v6()) continue;
    // Rewritten from the bytes because resolvers_ keeps the configured spelling: a last group of
    // 0053 comes out as 53. Host names and IPv4 resolvers were skipped above.
    exempt.insert(ipv6Text(std::span<const std::uint8_t, 16>(ip->bytes().data(), 16)));
  }
  return exempt;
}

}  // namespace veskar
