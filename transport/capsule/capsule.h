// CONNECT-IP capsules (RFC 9297 section 3.2, RFC 9484 section 4.7): the records carried on the
// request stream, their encoding, a one-shot decoder and the choice of the client's addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/ip_address.h"
#include "platform/result.h"

namespace veskar {

// Capsule types (RFC 9297 section 3.5, RFC 9484 section 4.7).
enum class CapsuleType : std::uint64_t {
  Datagram = 0x00,
  AddressAssign = 0x01,
  AddressRequest = 0x02,
  RouteAdvertisement = 0x03,
};

// Largest capsule value we accept: a full 65,535-byte IP packet plus room for its framing.
inline constexpr std::uint64_t kMaxCapsuleValue = 65535 + 16;

// IP Version byte of address entries and ranges (RFC 9484 section 4.7.1).
inline constexpr std::uint8_t kIpVersion4 = 4;
inline constexpr std::uint8_t kIpVersion6 = 6;

// HTTP Datagram context id that carries whole IP packets (RFC 9484 section 6).
inline constexpr std::uint64_t kIpPacketContext = 0;

class CapsuleError {
 public:
  enum class Kind { TooLarge, Truncated, Invalid };

  static CapsuleError too_large(std::uint64_t length) { return {Kind::TooLarge, length, {}}; }
  static CapsuleError truncated() { return {Kind::Truncated, 0, {}}; }
  static CapsuleError invalid(std::string reason) { return {Kind::Invalid, 0, std::move(reason)}; }

  Kind kind() const { return kind_; }
  std::uint64_t length() const { return length_; }       // TooLarge: the announced value length
  const std::string& reason() const { return reason_; }  // Invalid: why
  std::string text() const;

  bool operator==(const CapsuleError&) const = default;

 private:
  CapsuleError(Kind kind, std::uint64_t length, std::string reason)
      : kind_(kind), length_(length), reason_(std::move(reason)) {}
  Kind kind_;
  std::uint64_t length_;
  std::string reason_;
};

// Reasons of CapsuleError::Kind::Invalid.
namespace capsule_reason {
inline constexpr const char* kIpVersion = "ip version";
inline constexpr const char* kPrefixLength = "prefix length";
inline constexpr const char* kZeroRequestId = "zero request id";
inline constexpr const char* kDuplicateRequestId = "duplicate request id";
inline constexpr const char* kRangeStartAfterEnd = "range start after end";
inline constexpr const char* kRangesUnordered = "ranges unordered or overlapping";
}  // namespace capsule_reason

// Assigned or requested address (RFC 9484 section 4.7.1 / 4.7.2).
struct AddressEntry {
  std::uint64_t request_id = 0;
  IpAddress address;
  std::uint8_t prefix_len = 0;
  bool operator==(const AddressEntry&) const = default;
};

// Advertised route (RFC 9484 section 4.7.3); `start` and `end` share a family.
struct IpRange {
  IpAddress start;
  IpAddress end;
  std::uint8_t ip_protocol = 0;  // 0: any protocol
  bool operator==(const IpRange&) const = default;
};

// An address the client may use, with its prefix length (kept free of the core's types).
using AddressPair = std::pair<IpAddress, std::uint8_t>;

struct Capsule {
  struct Datagram {
    std::vector<std::uint8_t> payload;
    bool operator==(const Datagram&) const = default;
  };
  struct AddressAssign {
    std::vector<AddressEntry> entries;
    bool operator==(const AddressAssign&) const = default;
  };
  struct AddressRequest {
    std::vector<AddressEntry> entries;
    bool operator==(const AddressRequest&) const = default;
  };
  struct RouteAdvertisement {
    std::vector<IpRange> ranges;
    bool operator==(const RouteAdvertisement&) const = default;
  };
  struct Unknown {
    std::uint64_t capsule_type = 0;
    std::vector<std::uint8_t> payload;
    bool operator==(const Unknown&) const = default;
  };

  std::variant<Datagram, AddressAssign, AddressRequest, RouteAdvertisement, Unknown> value;

  // Appends type, length and value to `out`.
  void encode(std::vector<std::uint8_t>& out) const;

  bool operator==(const Capsule&) const = default;
};

namespace capsule {

struct Decoded {
  Capsule capsule;
  std::size_t consumed = 0;  // header plus value bytes
  bool operator==(const Decoded&) const = default;
};

// Decodes the capsule at the front of `in`: nullopt when more bytes are needed.
Result<std::optional<Decoded>, CapsuleError> decode(std::span<const std::uint8_t> in);

struct ContextSplit {
  std::uint64_t context_id = 0;
  std::span<const std::uint8_t> rest;
};

// Splits an HTTP Datagram payload into its context id and the bytes after it.
Result<ContextSplit, CapsuleError> split_context(std::span<const std::uint8_t> payload);

// A DATAGRAM capsule carrying one IP packet under context id 0.
Capsule ip_packet_datagram(std::span<const std::uint8_t> packet);

struct IpPacketView {
  std::span<const std::uint8_t> packet;
  std::size_t consumed = 0;  // bytes of the whole capsule
};

// The IP packet of the whole DATAGRAM capsule under context id 0 at the front of `in`, without
// copying it; nullopt for anything else (another capsule or context, bytes still missing, a
// length `decode` refuses), which is then `decode`'s to handle.
std::optional<IpPacketView> peek_ip_packet(std::span<const std::uint8_t> in);

// Appends the DATAGRAM capsule of one IP packet to `out` without building a Capsule first.
void encode_ip_packet(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out);

// The client's own addresses from an ADDRESS_ASSIGN: the first usable one per family, each with
// its full host prefix.
std::vector<AddressPair> client_addresses(std::span<const AddressEntry> entries);

}  // namespace capsule

// Streaming decoder over the bytes of one request stream.
class CapsuleDecoder {
 public:
  void push(std::span<const std::uint8_t> bytes);
  // The next whole capsule (its bytes removed), nullopt when more bytes are needed, or the error
  // of the capsule at the front (kept there, so the same error comes back).
  Result<std::optional<Capsule>, CapsuleError> next_capsule();
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // consumed prefix, compacted lazily
};

}  // namespace veskar
