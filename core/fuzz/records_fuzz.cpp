// Fuzzes the strict service-record readers; an accepted issuer key must survive a write and read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)veskar::read_directory(std::span<const std::uint8_t>(data, size));
  (void)veskar::read_signed(text);
  if (auto key = veskar::read_issuer_key(text)) {
    auto again = veskar::read_issuer_key(veskar::write_issuer_key(*key));
    if (!again.ok() || !(*again == *key)) std::abort();
  }
  return 0;
}
