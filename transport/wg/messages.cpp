// Parser of received WireGuard datagrams into field views.
#include "transport/wg/messages.h"

namespace veskar::wg {

// The views point into d, so the datagram must outlive them.
std::optional<Message> parse_message(Bytes d) {
  // The length test comes first so that bytes 1 to 3 exist when they are read.
  if (d.size() < 4 || d[1] != 0 || d[2] != 0 || d[3] != 0) return std::nullopt;
  const std::uint8_t* p = d.data();
  switch (static_cast<MessageType>(d[0])) {
    case MessageType::Initiation:
      if (d.size() != kInitiationSize) return std::nullopt;
      // The fields end at 88 + 28 = 116; the last 32 bytes are the two MACs, reached through the
      // whole view.
      return InitiationView{load_le32(p + 4), d.subspan(8, 32), d.subspan(40, 48),
                            d.subspan(88, 28), d};
    case MessageType::Response:
      if (d.size() != kResponseSize) return std::nullopt;
      return ResponseView{load_le32(p + 4), load_le32(p + 8), d.subspan(12, 32), d.subspan(44, 16),
                          d};
    case MessageType::CookieReply:
      if (d.size() != kCookieReplySize) return std::nullopt;
      return CookieReplyView{load_le32(p + 4), d.subspan(8, kCookieNonceSize), d.subspan(32, 32)};
    case MessageType::TransportData:
      // A minimum instead of an exact size, since the packet length varies; exactly 32 bytes is a
      // keepalive, header plus tag.
      if (d.size() < kDataOverhead) return std::nullopt;
      return DataView{load_le32(p + 4), load_le64(p + 8), d.subspan(kDataHeaderSize)};
  }
  return std::nullopt;
}

}  // namespace veskar::wg
