// Capsule encoding and decoding, address choice and the streaming decoder.
#include "transport/capsule/capsule.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "transport/capsule/varint.h"

namespace veskar {

std::string CapsuleError::text() const {
  switch (kind_) {
    case Kind::TooLarge:
      return "capsule value of " + std::to_string(length_) + " bytes exceeds limit";
    case Kind::Truncated:
      return "capsule value truncated";
    case Kind::Invalid:
      return "invalid capsule: " + reason_;
  }
  // Reached only if kind_ holds none of the listed values; each case above returns.
  return {};
}

namespace {

// Writes no length: the IP Version byte put before the address tells the reader whether 4 or 16
// bytes follow.
void put_address(const IpAddress& address, std::vector<std::uint8_t>& out) {
  auto bytes = address.bytes();
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void encode_entries(const std::vector<AddressEntry>& entries, std::vector<std::uint8_t>& out) {
  for (const auto& e : entries) {
    varint::encode(e.request_id, out);
    out.push_back(e.address.is_v4() ? kIpVersion4 : kIpVersion6);
    put_address(e.address, out);
    out.push_back(e.prefix_len);
  }
}

// The version byte comes from `start` alone, so `end` must share its family or the reader would
// take the wrong number of bytes.
void encode_ranges(const std::vector<IpRange>& ranges, std::vector<std::uint8_t>& out) {
  for (const auto& r : ranges) {
    out.push_back(r.start.is_v4() ? kIpVersion4 : kIpVersion6);
    put_address(r.start, out);
    put_address(r.end, out);
    out.push_back(r.ip_protocol);
  }
}

// The length goes before the value, so the value must be complete by now. It must not point into
// `out`, whose storage may move while it grows.
void append_capsule(std::uint64_t type, std::span<const std::uint8_t> value,
                    std::vector<std::uint8_t>& out) {
  varint::encode(type, out);
  varint::encode(value.size(), out);
  out.insert(out.end(), value.begin(), value.end());
}

// Reads a 4- or 16-byte address of the given IP Version byte; nullopt when cut short.
std::optional<IpAddress> read_address(std::uint8_t version, std::span<const std::uint8_t>& in) {
  // Any version but 4 is read as 16 bytes, so callers check the version byte first.
  const std::size_t n = version == kIpVersion4 ? 4 : 16;
  // `in` moves forward only on success; a short read leaves it where it was.
  if (in.size() < n) return std::nullopt;
  IpAddress a;
  if (n == 4) {
    a = IpAddress::v4({in[0], in[1], in[2], in[3]});
  } else {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), in.data(), 16);
    a = IpAddress::v6(b);
  }
  in = in.subspan(n);
  return a;
}

// Works on one complete capsule value, so running out of bytes is a final error here and not a
// reason to wait for more. The value must end exactly at an entry's end; an empty one gives an
// empty list.
Result<std::vector<AddressEntry>, CapsuleError> parse_entries(std::span<const std::uint8_t> in,
                                                              bool is_request) {
  std::vector<AddressEntry> entries;
  std::set<std::uint64_t> seen;
  while (!in.empty()) {
    auto id = varint::decode(in);
    if (!id) return err(CapsuleError::truncated());
    in = in.subspan(id->length);
    if (in.empty()) return err(CapsuleError::truncated());
    const std::uint8_t version = in[0];
    in = in.subspan(1);
    if (version != kIpVersion4 && version != kIpVersion6) {
      return err(CapsuleError::invalid(capsule_reason::kIpVersion));
    }
    auto address = read_address(version, in);
    // The address is already consumed here, so an empty `in` means the prefix length byte is
    // missing.
    if (!address || in.empty()) return err(CapsuleError::truncated());
    const std::uint8_t prefix = in[0];
    in = in.subspan(1);
    if (prefix > (version == kIpVersion4 ? 32 : 128)) {
      return err(CapsuleError::invalid(capsule_reason::kPrefixLength));
    }
    // Only requests need ids that are nonzero and distinct. An assignment may carry id 0 several
    // times.
    if (is_request) {
      if (id->value == 0) return err(CapsuleError::invalid(capsule_reason::kZeroRequestId));
      if (!seen.insert(id->value).second) {
        return err(CapsuleError::invalid(capsule_reason::kDuplicateRequestId));
      }
    }
    entries.push_back({id->value, *address, prefix});
  }
  return entries;
}

bool less_bytes(const IpAddress& a, const IpAddress& b) {
  auto x = a.bytes();
  auto y = b.bytes();
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

Result<std::vector<IpRange>, CapsuleError> parse_ranges(std::span<const std::uint8_t> in) {
  std::vector<IpRange> ranges;
  std::uint8_t prev_version = 0;
  while (!in.empty()) {
    const std::uint8_t version = in[0];
    in = in.subspan(1);
    if (version != kIpVersion4 && version != kIpVersion6) {
      return err(CapsuleError::invalid(capsule_reason::kIpVersion));
    }
    auto start = read_address(version, in);
    if (!start) return err(CapsuleError::truncated());
    auto end = read_address(version, in);
    if (!end || in.empty()) return err(CapsuleError::truncated());
    const std::uint8_t protocol = in[0];
    in = in.subspan(1);
    // Equal ends pass, so a range may hold a single address.
    if (less_bytes(*end, *start)) {
      return err(CapsuleError::invalid(capsule_reason::kRangeStartAfterEnd));
    }
    if (!ranges.empty()) {
      const IpRange& prev = ranges.back();
      const bool unordered = version < prev_version ||
                             (version == prev_version &&
                              (protocol < prev.ip_protocol ||
                               (protocol == prev.ip_protocol && !less_bytes(prev.end, *start))));
      if (unordered) return err(CapsuleError::invalid(capsule_reason::kRangesUnordered));
    }
    // Kept apart because IpRange stores no version byte. The initial 0 is never compared, as the
    // check above is skipped for the first range.
    prev_version = version;
    ranges.push_back({*start, *end, protocol});
  }
  return ranges;
}

// Needs four bytes; the caller picks this or usable_v6 by the address's family.
bool usable_v4(std::span<const std::uint8_t> b) {
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;          // unspecified
  if (b[0] == 127) return false;                                               // loopback
  if (b[0] == 169 && b[1] == 254) return false;                                // link-local
  // The mask keeps the top four bits, so 224 to 239 match and 240 does not.
  if ((b[0] & 0xf0) == 224) return false;                                      // multicast
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;  // broadcast
  return true;
}

bool usable_v6(std::span<const std::uint8_t> b) {
  // Shared by two checks below: the unspecified and loopback addresses, and the IPv4-mapped range.
  const bool first_ten_zero = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; });
  const bool first_fifteen_zero =
      first_ten_zero && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  if (first_fifteen_zero && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;             // fe80::/10
  if (b[0] == 0xff) return false;                                      // ff00::/8
  if (first_ten_zero && b[10] == 0xff && b[11] == 0xff) return false;  // ::ffff:0:0/96
  return true;
}

}  // namespace

void Capsule::encode(std::vector<std::uint8_t>& out) const {
  // Entries and ranges are built here first, because their encoded length must be known before the
  // capsule header can be written.
  std::vector<std::uint8_t> scratch;
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Datagram>) {
          append_capsule(static_cast<std::uint64_t>(CapsuleType::Datagram), c.payload, out);
        } else if constexpr (std::is_same_v<T, AddressAssign>) {
          encode_entries(c.entries, scratch);
          append_capsule(static_cast<std::uint64_t>(CapsuleType::AddressAssign), scratch, out);
        } else if constexpr (std::is_same_v<T, AddressRequest>) {
          encode_entries(c.entries, scratch);
          append_capsule(static_cast<std::uint64_t>(CapsuleType::AddressRequest), scratch, out);
        } else if constexpr (std::is_same_v<T, RouteAdvertisement>) {
          encode_ranges(c.ranges, scratch);
          append_capsule(static_cast<std::uint64_t>(CapsuleType::RouteAdvertisement), scratch, out);
        } else {
          // Written under its own type number. An Unknown holding one of the four known types
          // would therefore not decode back as Unknown.
          append_capsule(c.capsule_type, c.payload, out);
        }
      },
      value);
}

namespace capsule {

// Has three outcomes: a capsule, an empty optional when the header or value is still incomplete,
// or an error that more bytes cannot cure.
Result<std::optional<Decoded>, CapsuleError> decode(std::span<const std::uint8_t> in) {
  auto type = varint::decode(in);
  if (!type) return std::optional<Decoded>{};
  auto rest = in.subspan(type->length);
  auto length = varint::decode(rest);
  if (!length) return std::optional<Decoded>{};
  // Refused before the value arrives, so a peer cannot make us buffer an unbounded value.
  if (length->value > kMaxCapsuleValue) return err(CapsuleError::too_large(length->value));
  rest = rest.subspan(length->length);
  if (rest.size() < length->value) return std::optional<Decoded>{};
  const auto value = rest.first(static_cast<std::size_t>(length->value));
  // Counts the header as well, so the caller can step to the next capsule: type 0x00, length 0x04
  // and four value bytes give 6.
  const std::size_t consumed = type->length + length->length + value.size();

  Capsule c;
  switch (type->value) {
    case static_cast<std::uint64_t>(CapsuleType::Datagram):
      // The payload is copied, so the capsule stays valid after the input buffer changes.
      c.value = Capsule::Datagram{{value.begin(), value.end()}};
      break;
    case static_cast<std::uint64_t>(CapsuleType::AddressAssign):
    case static_cast<std::uint64_t>(CapsuleType::AddressRequest): {
      const bool is_request =
          type->value == static_cast<std::uint64_t>(CapsuleType::AddressRequest);
      auto entries = parse_entries(value, is_request);
      if (!entries) return err(entries.error());
      if (is_request) {
        c.value = Capsule::AddressRequest{std::move(entries).value()};
      } else {
        c.value = Capsule::AddressAssign{std::move(entries).value()};
      }
      break;
    }
    case static_cast<std::uint64_t>(CapsuleType::RouteAdvertisement): {
      auto ranges = parse_ranges(value);
      if (!ranges) return err(ranges.error());
      c.value = Capsule::RouteAdvertisement{std::move(ranges).value()};
      break;
    }
    default:
      // An unrecognised type is no error; its number and raw bytes are kept, so it can be skipped
      // or encoded again.
      c.value = Capsule::Unknown{type->value, {value.begin(), value.end()}};
  }
  return std::optional<Decoded>{Decoded{std::move(c), consumed}};
}

// `rest` points into `payload` and is valid only as long as those bytes are. An empty payload has
// no context id and counts as truncated.
Result<ContextSplit, CapsuleError> split_context(std::span<const std::uint8_t> payload) {
  auto id = varint::decode(payload);
  if (!id) return err(CapsuleError::truncated());
  return ContextSplit{id->value, payload.subspan(id->length)};
}

Capsule ip_packet_datagram(std::span<const std::uint8_t> packet) {
  Capsule::Datagram d;
  // One extra byte for the context id, since 0 fits a one-byte varint.
  d.payload.reserve(packet.size() + 1);
  d.payload.push_back(static_cast<std::uint8_t>(kIpPacketContext));
  d.payload.insert(d.payload.end(), packet.begin(), packet.end());
  return Capsule{std::move(d)};
}

// Applies the same header, limit and completeness checks as decode, but folds every failure into
// nullopt, so the caller must run decode to tell waiting from an error. The returned packet points
// into `in`.
std::optional<IpPacketView> peek_ip_packet(std::span<const std::uint8_t> in) {
  auto type = varint::decode(in);
  if (!type || type->value != static_cast<std::uint64_t>(CapsuleType::Datagram))
    return std::nullopt;
  auto rest = in.subspan(type->length);
  auto length = varint::decode(rest);
  if (!length || length->value > kMaxCapsuleValue) return std::nullopt;
  rest = rest.subspan(length->length);
  if (rest.size() < length->value) return std::nullopt;
  const auto value = rest.first(static_cast<std::size_t>(length->value));
  auto context = varint::decode(value);
  if (!context || context->value != kIpPacketContext) return std::nullopt;
  return IpPacketView{value.subspan(context->length), type->length + length->length + value.size()};
}

void encode_ip_packet(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out) {
  varint::encode(static_cast<std::uint64_t>(CapsuleType::Datagram), out);
  // The length covers the context id byte too, so a 20-byte packet announces 21. Size is not
  // checked here: a packet above 65,550 bytes makes a capsule that decode refuses.
  varint::encode(packet.size() + 1, out);
  out.push_back(static_cast<std::uint8_t>(kIpPacketContext));
  out.insert(out.end(), packet.begin(), packet.end());
}

std::vector<AddressPair> client_addresses(std::span<const AddressEntry> entries) {
  std::vector<AddressPair> out;
  for (const auto& e : entries) {
    const bool usable =
        e.address.is_v4() ? usable_v4(e.address.bytes()) : usable_v6(e.address.bytes());
    // Skipped before the family check, so an unusable address listed first does not take its
    // family's place.
    if (!usable) continue;
    const bool family_taken = std::any_of(out.begin(), out.end(), [&](const auto& a) {
      return a.first.family() == e.address.family();
    });
    if (family_taken) continue;
    out.emplace_back(e.address, e.address.is_v4() ? 32 : 128);
  }
  return out;
}

}  // namespace capsule

void CapsuleDecoder::push(std::span<const std::uint8_t> bytes) {
  // Compact before growing so the buffer holds at most one partial capsule plus new bytes.
  if (start_ > 0 && (start_ == buffer_.size() || start_ >= buffer_.size() / 2)) {
    // Moves the unread tail to the front. About half the buffer or more is consumed by then, so
    // the move stays cheap compared with the bytes dropped.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<Capsule>, CapsuleError> CapsuleDecoder::next_capsule() {
  auto decoded = capsule::decode(std::span<const std::uint8_t>(buffer_).subspan(start_));
  // start_ has not moved, so the next call meets the same capsule and reports the same error.
  if (!decoded) return err(decoded.error());
  if (!decoded.value()) return std::optional<Capsule>{};
  start_ += decoded.value()->consumed;
  // With everything read, resetting needs no move of bytes. The decoded capsule owns its data and
  // survives the clear.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return std::optional<Capsule>{std::move(decoded.value()->capsule)};
}

}  // namespace veskar
