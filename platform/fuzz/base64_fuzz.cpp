// Fuzzes the strict Base64 readers: whatever they accept must re-encode to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = veskar::base64_decode(text)) {
    if (veskar::base64_encode(*bytes) != text) std::abort();
  }
  if (auto bytes = veskar::base64url_decode(text)) {
    if (veskar::base64url_encode(*bytes) != text) std::abort();
  }
  return 0;
}
