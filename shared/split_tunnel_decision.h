// The pure split rules: for one flow, whether the proxy leaves it to the system, relays it (into
// the tunnel or around it) or refuses it, and whether a running relay survives a new policy.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "shared/flow_source.h"
#include "shared/split_tunnel_policy.h"

namespace veskar {

enum class FlowRoute {
  tunnel,  // bound to the tunnel's inner address
  direct,  // bound to the physical interface
};
std::string_view rawValue(FlowRoute route);

struct FlowAction {
  enum class Kind { relay, passThrough, drop };
  Kind kind = Kind::passThrough;
  FlowRoute route = FlowRoute::direct;  // only for relay

  static constexpr FlowAction relay(FlowRoute r) { return {Kind::relay, r}; }
  static constexpr FlowAction passThrough() { return {Kind::passThrough, FlowRoute::direct}; }
  static constexpr FlowAction drop() { return {Kind::drop, FlowRoute::direct}; }
  bool isRelay(FlowRoute r) const { return kind == Kind::relay && route == r; }
  // "tunnel", "direct", "pass" or "drop": the action part of a decision counter key.
  std::string_view counterName() const;
  // The case name with the route for a relay, e.g. "relay(direct)".
  std::string description() const;
  bool operator==(const FlowAction& o) const {
    return kind == o.kind && (kind != Kind::relay || route == o.route);
  }
};

enum class FlowDestination { internet, local, tunnelResolver };

enum class DatagramPath { systemRouting, physical, tunnelAddress };

namespace SplitTunnelDecision {

bool covers(const SplitTunnelApp& app, const FlowSource& source);
bool wantsTunnel(const SplitTunnelPolicy& policy, const std::optional<FlowSource>& source);
FlowAction action(const SplitTunnelPolicy& policy, const std::optional<FlowSource>& source,
                  FlowDestination destination, bool canRelay, bool tunnelUp);
// Refines the action of a UDP flow to port 443 (QUIC) whose remote host is known.
FlowAction quicAction(FlowAction action, bool wantsTunnel, bool tunnelCarries, bool directOK);
bool keepsRelaying(FlowRoute route, const SplitTunnelPolicy& policy,
                   const std::optional<FlowSource>& source, FlowDestination destination);
DatagramPath datagramPath(FlowRoute flowRoute, FlowDestination destination);

}  // namespace SplitTunnelDecision

namespace DestinationClassifier {

// `tunnelResolvers` holds lower-case address texts.
FlowDestination classify(std::string_view host, const std::set<std::string>& tunnelResolvers);
// Dotted quad of one to three decimal digits per piece (leading zeros read as decimal).
std::optional<std::array<unsigned, 4>> ipv4Bytes(std::string_view text);
bool isLocalIPv4(const std::array<unsigned, 4>& bytes);
bool isLocalIPv6(std::string_view lowerCaseText);
// The dotted IPv4 text inside a "::ffff:" form (any letter case), else the host unchanged.
std::string unwrappedHost(std::string_view host);

}  // namespace DestinationClassifier

}  // namespace veskar
