// Fuzzes the install step's request header, the one part of its input read before the signed
// feed is checked.
#include <cstdint>
#include <string_view>

#include "app/update_step/install_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = veskar::update_step::install_request::parse_header(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (request.ok()) (void)veskar::update_step::install_request::header(*request);
  return 0;
}
