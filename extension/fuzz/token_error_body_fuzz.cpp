// Fuzzes the token client's reading of the account service's answers: the refusal body's code
// and what it decides from it, for a status taken from the first two bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "extension/token_exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const long status = 100 + (data[0] << 8 | data[1]) % 500;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto code = veskar::TokenExchange::errorCode(body);
  if (!veskar::TokenExchange::triesNextKey(status, code)) {
    const auto outcome = veskar::TokenExchange::refusal(status, code);
    (void)veskar::TokenExchange::backoff(outcome);
    (void)veskar::TokenExchange::reason(outcome);
  }
  return 0;
}
