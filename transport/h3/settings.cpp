// Encoding and checking of HTTP/3 SETTINGS frames.
#include "transport/h3/settings.h"

#include <algorithm>

namespace veskar::h3 {

// Turns Settings into a SETTINGS frame and a received payload back into Settings. The two
// directions are not symmetric: encoding yields header and payload, while decoding expects the
// payload alone, with the frame header already removed. Both work on a plain run of identifier and
// value varints with no count, so the payload's length is what ends it. Fields that are not sent
// keep the defaults of the struct on the reading side. This function supplies the values for our
// own announcement.
Settings local_settings() {
  Settings settings;
  settings.enable_connect_protocol = true;
  settings.h3_datagram = true;
  return settings;
}

std::vector<std::uint8_t> encode_settings_frame(const Settings& settings) {
  std::vector<std::uint8_t> payload;
  auto put = [&](std::uint64_t id, std::uint64_t value) {
    append_varint(payload, id);
    append_varint(payload, value);
  };
  // The table capacity is written even at 0 so that a peer sees our choice plainly.
  put(kSettingQpackMaxTableCapacity, settings.qpack_max_table_capacity);
  // 0 is the default a peer assumes anyway, so nothing is lost by leaving it out.
  if (settings.qpack_blocked_streams != 0) {
    put(kSettingQpackBlockedStreams, settings.qpack_blocked_streams);
  }
  // Tests for presence, not for zero: a limit of 0 is sent as a real limit, while an absent one
  // means unlimited.
  if (settings.max_field_section_size) {
    put(kSettingMaxFieldSectionSize, *settings.max_field_section_size);
  }
  if (settings.enable_connect_protocol) put(kSettingEnableConnectProtocol, 1);
  if (settings.h3_datagram) put(kSettingH3Datagram, 1);
  std::vector<std::uint8_t> frame;
  // The header carries the payload's length, so the payload has to be finished first.
  append_frame_header(frame, kFrameSettings, payload.size());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// The first fault ends the reading and no partial Settings are returned. An empty payload is valid
// and yields the defaults.
H3Result<Settings> decode_settings(std::span<const std::uint8_t> payload) {
  Settings settings;
  std::vector<std::uint64_t> seen;
  std::size_t pos = 0;
  while (pos < payload.size()) {
    auto id = read_varint(payload, pos);
    // The value is read only after a good identifier, and each read moves pos on. A payload of
    // just 0x33 gives an identifier, then no value, and is refused as truncated.
    auto value = id ? read_varint(payload, pos) : std::nullopt;
    if (!id || !value) return err(H3Error{ErrorCode::FrameError, "truncated setting"});
    // Runs before the switch, so repeated unknown identifiers are refused too, even though their
    // values are ignored.
    if (std::find(seen.begin(), seen.end(), *id) != seen.end()) {
      return err(H3Error{ErrorCode::SettingsError, "duplicate setting"});
    }
    seen.push_back(*id);
    // An explicit 0 is accepted and means off, the same as leaving the setting out; 2 or more is
    // an error.
    auto as_switch = [&](bool& field) -> H3Result<void> {
      if (*value > 1) return err(H3Error{ErrorCode::SettingsError, "setting value above 1"});
      field = *value == 1;
      return {};
    };
    switch (*id) {
      // Refused whatever the value, so even 0x02 with value 0 fails.
      case 0x02:
      case 0x03:
      case 0x04:
      case 0x05:
        return err(H3Error{ErrorCode::SettingsError, "HTTP/2 setting"});
      case kSettingQpackMaxTableCapacity:
        settings.qpack_max_table_capacity = *value;
        break;
      case kSettingQpackBlockedStreams:
        settings.qpack_blocked_streams = *value;
        break;
      case kSettingMaxFieldSectionSize:
        settings.max_field_section_size = *value;
        break;
      case kSettingEnableConnectProtocol:
        if (auto r = as_switch(settings.enable_connect_protocol); !r) return err(r.error());
        break;
      case kSettingH3Datagram:
        if (auto r = as_switch(settings.h3_datagram); !r) return err(r.error());
        break;
      default:
        break;  // unknown and GREASE identifiers are ignored
    }
  }
  return settings;
}

}  // namespace veskar::h3
