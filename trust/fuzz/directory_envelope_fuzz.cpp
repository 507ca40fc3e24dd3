// Fuzzes the directory envelope reader and check. The first byte picks the path: the rest is
// either an envelope text as fetched, or a payload that is signed here with a fixed key so that
// the payload reader behind the signature check is reached too.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base64.h"
#include "trust/trust_store.h"
#include "trust/verify_directory.h"

namespace {

struct Signer {
  Signer() {
    if (sodium_init() < 0) std::abort();
    const std::uint8_t seed[crypto_sign_SEEDBYTES] = {42};
    crypto_sign_seed_keypair(public_key.data(), secret_key, seed);
    public_key_text = veskar::base64_encode(public_key);
  }
  veskar::Ed25519PublicKey public_key{};
  std::uint8_t secret_key[crypto_sign_SECRETKEYBYTES]{};
  std::string public_key_text;
};

// Base64 and the fixed texts used below need no escaping.
std::string json_string(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Signer signer;
  if (size == 0) return 0;
  constexpr std::uint64_t kNow = 1'700'000'000;
  const auto rest = std::span(data + 1, size - 1);

  std::string envelope;
  if (data[0] & 1) {
    const auto domain =
        std::span(reinterpret_cast<const std::uint8_t*>(veskar::kDirectoryDomain.data()),
                  veskar::kDirectoryDomain.size());
    const auto message = veskar::directory::signed_message(domain, rest);
    std::uint8_t signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, message.data(), message.size(), signer.secret_key);
    envelope = "{\"key_id\":" + json_string(veskar::directory::key_id_of(signer.public_key)) +
               ",\"payload\":" + json_string(veskar::base64_encode(rest)) +
               ",\"signature\":" + json_string(veskar::base64_encode(signature)) +
               ",\"domain\":" + json_string(veskar::kDirectoryDomain) + "}";
  } else {
    envelope.assign(rest.begin(), rest.end());
  }

  auto result = veskar::verify_directory(envelope, {signer.public_key_text}, kNow, data[0] >> 1);
  if (result.ok()) {
    // What passes must be internally consistent.
    if (result->relays.size() != result->locations.size()) std::abort();
    for (std::size_t i = 0; i < result->relays.size(); ++i) {
      if (result->relays[i].relay_id != result->locations[i].relay_id) std::abort();
      if (result->relays[i].endpoints.empty()) std::abort();
    }
    if (result->expires_at <= kNow) std::abort();
  }
  return 0;
}
