// HTTP/3 datagram framing of IP packets.
#include "transport/capsule/h3dgram.h"

#include <algorithm>

#include "transport/capsule/capsule.h"
#include "transport/capsule/varint.h"

namespace veskar::h3dgram {

// Puts a quarter stream id and a context id in front of an IP packet, and splits received
// datagrams back into those parts. encode_ip_packet() copies the prefix and the packet into one
// new buffer. decode() copies nothing, so its payload is valid only as long as the caller's bytes.
IpPacketPrefix ip_packet_prefix(std::uint64_t quarter_stream_id) {
  IpPacketPrefix prefix;
  const std::size_t length =
      varint::encode(quarter_stream_id, std::span<std::uint8_t, 8>(prefix.bytes.data(), 8));
  // Written as one raw byte, which is a whole varint only below 64. Id 100 gives 40 64 and then
  // this byte, size 3.
  prefix.bytes[length] = static_cast<std::uint8_t>(kIpPacketContext);
  prefix.size = length + 1;
  return prefix;
}

std::vector<std::uint8_t> encode_ip_packet(std::uint64_t quarter_stream_id,
                                           std::span<const std::uint8_t> packet) {
  const IpPacketPrefix prefix = ip_packet_prefix(quarter_stream_id);
  std::vector<std::uint8_t> out(prefix.size + packet.size());
  std::copy(prefix.bytes.begin(), prefix.bytes.begin() + prefix.size, out.begin());
  std::copy(packet.begin(), packet.end(), out.begin() + prefix.size);
  return out;
}

std::optional<Datagram> decode(std::span<const std::uint8_t> datagram) {
  auto qsid = varint::decode(datagram);
  if (!qsid) return std::nullopt;
  auto rest = datagram.subspan(qsid->length);
  auto context = varint::decode(rest);
  if (!context) return std::nullopt;
  return Datagram{qsid->value, context->value, rest.subspan(context->length)};
}

}  // namespace veskar::h3dgram
