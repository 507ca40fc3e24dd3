// HTTP/3 datagram framing of IP packets.
#include "transport/capsule/h3dgram.h"

#include "transport/capsule/capsule.h"
#include "transport/capsule/varint.h"

namespace veskar::h3dgram {

std::vector<std::uint8_t> encode_ip_packet(std::uint64_t quarter_stream_id,
                                           std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> out;
  out.reserve(varint::encoded_length(quarter_stream_id) + 1 + packet.size());
  varint::encode(quarter_stream_id, out);
  out.push_back(static_cast<std::uint8_t>(kIpPacketContext));
  out.insert(out.end(), packet.begin(), packet.end());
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
