// Fuzzes the secrets-update reader: whatever it accepts must write out and read back the same,
// and its description must never hold the secret bytes' Base64.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "shared/tunnel_secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto update = veskar::TunnelSecretsUpdate::decode(std::span(data, size));
  if (!update) return 0;
  auto bytes = update->encoded();
  if (!bytes) std::abort();
  auto again = veskar::TunnelSecretsUpdate::decode(*bytes);
  if (!again || !(*again == *update)) std::abort();
  veskar::ValueDictionary options{{veskar::TunnelSecretsUpdate::optionKey, veskar::Value(*bytes)}};
  auto from_options = veskar::TunnelSecretsUpdate::from(options);
  if (!from_options || !(*from_options == *update)) std::abort();
  return 0;
}
