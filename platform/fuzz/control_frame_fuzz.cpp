// Fuzzes the control socket's reader: frames cut from arbitrary bytes (fed in two pieces), the
// request shape and the profile record inside; nothing may crash, and what is read must survive
// a re-encode.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/ne/frame.h"
#include "platform/ne/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veskar;
  ne::FrameReader reader;
  std::vector<ValueDictionary> frames;
  std::size_t half = size / 2;
  auto status = reader.feed(std::span(data, half), frames);
  if (status == ne::FrameReader::Status::ok)
    reader.feed(std::span(data + half, size - half), frames);
  for (const auto& frame : frames) {
    std::string again = ne::encode_frame(frame);
    ne::FrameReader check;
    std::vector<ValueDictionary> back;
    if (check.feed(std::span(reinterpret_cast<const std::uint8_t*>(again.data()), again.size()),
                   back) != ne::FrameReader::Status::ok ||
        back.size() != 1 || back[0] != frame) {
      std::abort();
    }
    auto request = ne::parse_request(frame);
    if (!request) continue;
    auto it = frame.find("profile");
    if (it != frame.end()) {
      if (auto p = ne::profile_from_value(it->second)) {
        if (ne::profile_from_value(ne::profile_to_value(*p)) != *p) std::abort();
      }
    }
  }
  return 0;
}
