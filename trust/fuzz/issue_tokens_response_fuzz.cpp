// Fuzzes the reader of the token issuer's answer: whatever it accepts must survive a round trip
// through a plain JSON writer with the same signatures.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "trust/issue_tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto response = veskar::read_issue_tokens_response(text);
  if (!response) return 0;
  const nlohmann::json rewritten = {{"blind_signatures", response->blind_signatures}};
  auto again = veskar::read_issue_tokens_response(rewritten.dump());
  if (!again || *again != *response) std::abort();
  return 0;
}
