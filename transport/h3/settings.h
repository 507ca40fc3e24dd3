// HTTP/3 SETTINGS: what we announce and the checks on what the peer announces.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transport/h3/frame.h"

namespace veskar::h3 {

struct Settings {
  std::uint64_t qpack_max_table_capacity = 0;
  std::uint64_t qpack_blocked_streams = 0;
  std::optional<std::uint64_t> max_field_section_size;  // absent: unlimited
  bool enable_connect_protocol = false;
  bool h3_datagram = false;
  bool operator==(const Settings&) const = default;
};

// What both our roles announce: no dynamic QPACK table, extended CONNECT and HTTP Datagrams.
Settings local_settings();

// The SETTINGS frame (header and payload) for `settings`; absent and zero-valued defaults are
// left out, except the two switches we turn on.
std::vector<std::uint8_t> encode_settings_frame(const Settings& settings);

// Reads a SETTINGS payload. Refuses duplicate identifiers, the identifiers HTTP/2 used
// (0x02-0x05) and switch values above 1. Unknown identifiers are ignored.
H3Result<Settings> decode_settings(std::span<const std::uint8_t> payload);

}  // namespace veskar::h3
