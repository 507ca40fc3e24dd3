// The split rules and the destination classifier.
#include "shared/split_tunnel_decision.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace veskar {

namespace {
using Kind = FlowAction::Kind;

bool hasPrefix(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isNear(FlowDestination d) {
  return d != FlowDestination::internet;
}
}  // namespace

std::string_view rawValue(FlowRoute route) {
  return route == FlowRoute::tunnel ? "tunnel" : "direct";
}

std::string_view FlowAction::counterName() const {
  switch (kind) {
    case Kind::relay:
      return rawValue(route);
    case Kind::passThrough:
      return "pass";
    case Kind::drop:
      break;
  }
  return "drop";
}

std::string FlowAction::description() const {
  switch (kind) {
    case Kind::relay:
      return "relay(" + std::string(rawValue(route)) + ")";
    case Kind::passThrough:
      return "passThrough";
    case Kind::drop:
      break;
  }
  return "drop";
}

namespace SplitTunnelDecision {

bool covers(const SplitTunnelApp& app, const FlowSource& source) {
  bool signerMatches = app.teamID ? source.signer == FlowSigner::team(*app.teamID)
                                  : source.signer.kind == FlowSigner::Kind::apple;
  if (!signerMatches) return false;
  const auto& id = source.signingIdentifier;
  if (id == app.bundleID || hasPrefix(id, app.bundleID + ".")) return true;
  if (!source.executablePath) return false;
  const auto& path = *source.executablePath;
  std::string dir = app.bundlePath;
  if (dir.empty() || dir.back() != '/') dir += '/';
  return path == app.bundlePath || hasPrefix(path, dir);
}

bool wantsTunnel(const SplitTunnelPolicy& policy, const std::optional<FlowSource>& source) {
  bool only = policy.mode == SplitTunnelMode::onlySelected;
  if (!source || source->signer.kind == FlowSigner::Kind::unverified) return true;
  if (policy.apps.empty()) return !only;
  bool covered = std::any_of(policy.apps.begin(), policy.apps.end(),
                             [&](const SplitTunnelApp& app) { return covers(app, *source); });
  return covered == only;
}

FlowAction action(const SplitTunnelPolicy& policy, const std::optional<FlowSource>& source,
                  FlowDestination destination, bool canRelay, bool tunnelUp) {
  if (isNear(destination)) return FlowAction::passThrough();
  bool wants = wantsTunnel(policy, source);
  if (policy.strategy == SplitTunnelStrategy::tunnelViaBinding) {
    if (!wants) return FlowAction::passThrough();
    return canRelay ? FlowAction::relay(FlowRoute::tunnel) : FlowAction::drop();
  }
  if (!wants && canRelay && tunnelUp) return FlowAction::relay(FlowRoute::direct);
  return FlowAction::passThrough();
}

FlowAction quicAction(FlowAction action, bool wantsTunnel, bool tunnelCarries, bool directOK) {
  const auto tunnel = FlowAction::relay(FlowRoute::tunnel);
  const auto direct = FlowAction::relay(FlowRoute::direct);
  switch (action.kind) {
    case Kind::drop:
      return FlowAction::drop();
    case Kind::relay:
      if (action.route == FlowRoute::tunnel) return tunnelCarries ? tunnel : FlowAction::drop();
      if (directOK) return direct;
      return tunnelCarries ? tunnel : FlowAction::passThrough();
    case Kind::passThrough:
      break;
  }
  if (wantsTunnel) return tunnelCarries ? tunnel : FlowAction::drop();
  if (directOK) return direct;
  return tunnelCarries ? tunnel : FlowAction::passThrough();
}

bool keepsRelaying(FlowRoute route, const SplitTunnelPolicy& policy,
                   const std::optional<FlowSource>& source, FlowDestination destination) {
  if (isNear(destination)) return false;
  bool wants = wantsTunnel(policy, source);
  if (policy.strategy == SplitTunnelStrategy::bypassViaPhysical)
    return !wants && route == FlowRoute::direct;
  return wants && route == FlowRoute::tunnel;
}

DatagramPath datagramPath(FlowRoute flowRoute, FlowDestination destination) {
  if (isNear(destination)) return DatagramPath::systemRouting;
  return flowRoute == FlowRoute::direct ? DatagramPath::physical : DatagramPath::tunnelAddress;
}

}  // namespace SplitTunnelDecision

namespace DestinationClassifier {

std::optional<std::array<unsigned, 4>> ipv4Bytes(std::string_view text) {
  std::array<unsigned, 4> out{};
  std::size_t piece = 0;
  while (true) {
    auto dot = text.find('.');
    auto part = text.substr(0, dot);
    if (piece == 4 || part.empty() || part.size() > 3) return std::nullopt;
    if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    unsigned value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return std::nullopt;
    out[piece++] = value;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (piece != 4) return std::nullopt;
  return out;
}

bool isLocalIPv4(const std::array<unsigned, 4>& b) {
  return b[0] == 0 || b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168) || b[0] >= 224;
}

bool isLocalIPv6(std::string_view text) {
  auto zone = text.find('%');
  if (zone != std::string_view::npos) {
    auto head = text.substr(0, zone), tail = text.substr(zone + 1);
    if (!head.empty())
      text = head;
    else if (!tail.empty())
      text = tail;
  }
  if (text == "::1" || text == "::") return true;
  if (hasPrefix(text, "::ffff:")) {
    if (auto v4 = ipv4Bytes(text.substr(7))) return isLocalIPv4(*v4);
  }
  auto first = text.substr(0, text.find(':'));
  if (first.empty() || first.size() > 4) return false;
  unsigned group = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), group, 16);
  if (ec != std::errc() || end != first.data() + first.size()) return false;
  return (group & 0xfe00) == 0xfc00 || (group & 0xffc0) == 0xfe80 || group >= 0xff00;
}

FlowDestination classify(std::string_view host, const std::set<std::string>& tunnelResolvers) {
  std::string text = lower(host);
  if (tunnelResolvers.count(text)) return FlowDestination::tunnelResolver;
  if (auto v4 = ipv4Bytes(text))
    return isLocalIPv4(*v4) ? FlowDestination::local : FlowDestination::internet;
  if (text.find(':') != std::string::npos)
    return isLocalIPv6(text) ? FlowDestination::local : FlowDestination::internet;
  return FlowDestination::internet;
}

std::string unwrappedHost(std::string_view host) {
  std::string text = lower(host);
  if (hasPrefix(text, "::ffff:") && ipv4Bytes(std::string_view(text).substr(7)))
    return text.substr(7);
  return std::string(host);
}

}  // namespace DestinationClassifier

}  // namespace veskar
