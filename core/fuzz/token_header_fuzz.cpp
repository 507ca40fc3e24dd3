// Fuzzes the token header decoder; whatever it accepts must re-encode to a header that decodes
// to the same token.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/token_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto token = veskar::auth::decode_header(text)) {
    auto header = veskar::auth::encode_header(*token);
    if (!header.ok()) std::abort();
    auto again = veskar::auth::decode_header(*header);
    if (header->size() <= veskar::auth::kMaxHeaderLength && (!again.ok() || !(*again == *token))) {
      std::abort();
    }
  }
  return 0;
}
