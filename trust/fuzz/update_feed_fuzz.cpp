// Fuzzes the update feed reader. The first byte picks the path: the rest is either an envelope
// as fetched, or a feed payload signed here with a fixed key so that the payload and item
// readers behind the signature check are reached too.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "platform/base64.h"
#include "trust/update_feed.h"

namespace {

struct Signer {
  Signer() {
    if (sodium_init() < 0) std::abort();
    const std::uint8_t seed[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(publicKey.data(), secretKey, seed);
    keys.emplace("k1", publicKey);
  }
  veskar::Bytes publicKey = veskar::Bytes(crypto_sign_PUBLICKEYBYTES);
  std::uint8_t secretKey[crypto_sign_SECRETKEYBYTES]{};
  veskar::TrustedFeedKeys keys;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Signer signer;
  if (size == 0) return 0;
  const auto rest = std::span(data + 1, size - 1);
  const veskar::Date now = veskar::Date::since1970(1'800'000'000);
  std::string envelope;
  if (data[0] & 1) {
    std::uint8_t sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, rest.data(), rest.size(), signer.secretKey);
    envelope = "{\"keyId\":\"k1\",\"payload\":\"" + veskar::base64_encode(rest) +
               "\",\"signature\":\"" + veskar::base64_encode(sig) + "\"}";
  } else {
    envelope.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
  }
  auto feed = veskar::update_feed::read(envelope, signer.keys, now, 5);
  if (feed.ok()) {
    for (const veskar::UpdateItem& item : feed->items) {
      veskar::ArtifactVerifier verifier(item, signer.publicKey);
      (void)verifier.update(rest.first(rest.size() / 2));
      (void)verifier.finish();
    }
  }
  return 0;
}
