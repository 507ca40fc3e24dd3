// WireGuard message formats (WireGuard paper section 5.4): wire constants, a parser of received
// datagrams into views, and little-endian field helpers for the writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

namespace veskar::wg {

enum class MessageType : std::uint8_t {
  Initiation = 1,     // handshake initiation (paper 5.4.2)
  Response = 2,       // handshake response (paper 5.4.3)
  CookieReply = 3,    // cookie reply (paper 5.4.7)
  TransportData = 4,  // transport data (paper 5.4.6)
};

constexpr std::size_t kAeadTagSize = 16;      // Poly1305 tag
constexpr std::size_t kCookieNonceSize = 24;  // XChaCha20-Poly1305 nonce of a cookie reply
constexpr std::size_t kTimestampSize = 12;    // TAI64N

constexpr std::size_t kInitiationSize = 148;    // 4 + 4 + 32 + (32+16) + (12+16) + 16 + 16
constexpr std::size_t kResponseSize = 92;       // 4 + 4 + 4 + 32 + (0+16) + 16 + 16
constexpr std::size_t kCookieReplySize = 64;    // 4 + 4 + 24 + (16+16)
constexpr std::size_t kDataHeaderSize = 16;     // type and reserved, receiver, 8-byte counter
constexpr std::size_t kDataOverhead = 32;       // header + Poly1305 tag
constexpr std::size_t kMaxMessageSize = 65535;  // a UDP payload

// Offsets of the two MACs at the end of both handshake messages.
constexpr std::size_t kMac1FromEnd = 32;
constexpr std::size_t kMac2FromEnd = 16;

using Bytes = std::span<const std::uint8_t>;

struct InitiationView {
  std::uint32_t sender = 0;
  Bytes ephemeral;            // 32
  Bytes encrypted_static;     // 32 + tag
  Bytes encrypted_timestamp;  // 12 + tag
  Bytes whole;                // all 148 bytes
};

struct ResponseView {
  std::uint32_t sender = 0;
  std::uint32_t receiver = 0;
  Bytes ephemeral;        // 32
  Bytes encrypted_empty;  // tag only
  Bytes whole;            // all 92 bytes
};

struct CookieReplyView {
  std::uint32_t receiver = 0;
  Bytes nonce;             // 24
  Bytes encrypted_cookie;  // 16 + tag
};

struct DataView {
  std::uint32_t receiver = 0;
  std::uint64_t counter = 0;
  Bytes encrypted;  // padded packet + tag, at least the tag
};

using Message = std::variant<InitiationView, ResponseView, CookieReplyView, DataView>;

// Classifies a datagram by its type and exact length (reserved bytes must be zero); nullopt
// for anything that is not a WireGuard message.
std::optional<Message> parse_message(Bytes datagram);

inline std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
  return std::uint64_t{load_le32(p)} | std::uint64_t{load_le32(p + 4)} << 32;
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The 4-byte header: message type then three zero bytes.
inline void store_header(std::uint8_t* p, MessageType type) {
  p[0] = static_cast<std::uint8_t>(type);
  p[1] = p[2] = p[3] = 0;
}

}  // namespace veskar::wg
