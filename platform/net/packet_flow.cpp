// Family numbers of packets.
#include "platform/net/packet_flow.h"

namespace veskar::net {

std::uint32_t protocol_of(std::span<const std::uint8_t> packet) {
  return !packet.empty() && (packet[0] >> 4) == 6 ? kProtocolInet6 : kProtocolInet;
}

}  // namespace veskar::net
