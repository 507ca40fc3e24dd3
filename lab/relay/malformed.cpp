// Hostile relay traffic for fault drills.
#include "lab/relay/malformed.h"

#include <array>

#include "transport/capsule/capsule.h"
#include "transport/capsule/varint.h"

namespace veskar::lab {
namespace {

// A capsule type no extension defines; receivers must skip it.
constexpr std::uint64_t kUnknownCapsuleType = 0x2f4e3d;
// A context id nobody registered: its datagrams must be dropped.
constexpr std::uint64_t kUnknownContext = 7;

void raw_capsule(std::uint64_t type, const std::vector<std::uint8_t>& value,
                 std::vector<std::uint8_t>& out) {
  varint::encode(type, out);
  varint::encode(value.size(), out);
  out.insert(out.end(), value.begin(), value.end());
}

std::vector<std::uint8_t> junk(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return bytes;
}

}  // namespace

void append_malformed_capsules(std::vector<std::uint8_t>& out) {
  const auto datagram = static_cast<std::uint64_t>(CapsuleType::Datagram);
  for (std::size_t i = 0; i < kFloodCapsules; ++i) {
    const auto seed = static_cast<std::uint8_t>(i);
    switch (i % 5) {
      case 0:
        raw_capsule(kUnknownCapsuleType, junk(i % 64, seed), out);
        break;
      case 1: {
        std::vector<std::uint8_t> value;
        varint::encode(kUnknownContext, value);
        const auto rest = junk(40, seed);
        value.insert(value.end(), rest.begin(), rest.end());
        raw_capsule(datagram, value, out);
        break;
      }
      case 2:
        raw_capsule(datagram, {}, out);  // no context id at all
        break;
      case 3:
        raw_capsule(datagram, {0x40}, out);  // a two-byte varint cut after its first byte
        break;
      default: {
        // Context 0 with bytes that are no IP packet: the relay forwards what it is given.
        std::vector<std::uint8_t> value = {0};
        const auto rest = junk(1 + i % 1300, seed);
        value.insert(value.end(), rest.begin(), rest.end());
        raw_capsule(datagram, value, out);
        break;
      }
    }
  }
  // Address assignment with IP version 5, and a route whose start lies after its end.
  raw_capsule(static_cast<std::uint64_t>(CapsuleType::AddressAssign), {0, 5, 10, 99, 0, 9, 32},
              out);
  raw_capsule(static_cast<std::uint64_t>(CapsuleType::RouteAdvertisement),
              {4, 10, 0, 0, 9, 10, 0, 0, 1, 0}, out);
}

std::vector<std::vector<std::uint8_t>> malformed_datagrams(std::uint64_t quarter_stream_id) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < kFloodCapsules; ++i) {
    const auto seed = static_cast<std::uint8_t>(i);
    std::vector<std::uint8_t> d;
    switch (i % 4) {
      case 0:
        varint::encode(quarter_stream_id + 1 + i, d);  // a stream the client never opened
        d.push_back(0);
        break;
      case 1:
        varint::encode(quarter_stream_id, d);
        varint::encode(kUnknownContext, d);
        break;
      case 2:
        d.push_back(0xc0);  // an eight-byte varint with nothing after it
        break;
      default:
        varint::encode(quarter_stream_id, d);
        d.push_back(0);
        break;
    }
    const auto rest = junk(i % 900, seed);
    d.insert(d.end(), rest.begin(), rest.end());
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace veskar::lab
