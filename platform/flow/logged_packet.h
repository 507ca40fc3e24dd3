// The flow a packet opens, read from its IP and TCP or UDP headers: the interception logs the
// first packets of flows to local destinations (which it leaves to the system) so that they can
// still be told to the proxy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/flow/flow_owner.h"

namespace veskar::flow {

struct LoggedFlow {
  FlowProtocol protocol = FlowProtocol::Tcp;
  FlowEndpoint source;       // the program's end
  FlowEndpoint destination;  // where it sent the packet
  bool operator==(const LoggedFlow&) const = default;
};

// An IPv4 or IPv6 packet (IPv6 extension headers walked) of TCP or UDP whose ports are present;
// none for anything else, a later fragment or a cut header.
std::optional<LoggedFlow> parse_logged_packet(std::span<const std::uint8_t> packet);

}  // namespace veskar::flow
