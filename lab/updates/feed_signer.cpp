// The lab's feed signing with libsodium.
#include "lab/updates/feed_signer.h"

#include <sodium.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "platform/hex.h"

namespace veskar::lab {

// Creates Ed25519 keys, random or derived from a seed, and uses them to sign release artifacts and
// the JSON feed that lists them. A feed is built in two steps: the payload is serialised first,
// with a hash and signature for each artifact, and the envelope then signs exactly those bytes.
// The secret half of the key is kept in a SecretBytes and is revealed just for the signing calls.
FeedSigner::FeedSigner(std::string key_id) : key_id_(std::move(key_id)) {
  if (sodium_init() < 0) std::abort();  // no usable randomness: nothing can be signed
  public_key_.resize(crypto_sign_PUBLICKEYBYTES);
  std::vector<std::uint8_t> secret(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(public_key_.data(), secret.data());
  secret_key_ = SecretBytes(std::move(secret));
}

// The same seed gives the same key pair each time. The size is checked first because libsodium
// reads a fixed number of bytes from the pointer, whatever the buffer holds.
Result<FeedSigner, std::string> FeedSigner::from_seed(std::string key_id, const SecretBytes& seed) {
  if (seed.size() != crypto_sign_SEEDBYTES) return err(std::string("a seed is 32 bytes"));
  if (sodium_init() < 0) std::abort();  // no usable randomness: nothing can be signed
  FeedSigner signer;
  signer.key_id_ = std::move(key_id);
  signer.public_key_.resize(crypto_sign_PUBLICKEYBYTES);
  std::vector<std::uint8_t> secret(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(signer.public_key_.data(), secret.data(), seed.reveal().data());
  signer.secret_key_ = SecretBytes(std::move(secret));
  return signer;
}

SecretBytes FeedSigner::lab_seed() {
  static constexpr std::string_view kSeed = "veskar lab update feed key 0001";
  // The text has 31 characters, and the literal's terminating zero makes the 32nd byte; the
  // assertion stops the build if an edit changes the length.
  static_assert(kSeed.size() + 1 == crypto_sign_SEEDBYTES);
  return SecretBytes(
      std::span(reinterpret_cast<const std::uint8_t*>(kSeed.data()), kSeed.size() + 1));
}

FeedSigner FeedSigner::lab() {
  // The error case cannot occur here, as the seed's length is asserted at compile time.
  return std::move(from_seed("lab", lab_seed())).value();
}

std::string FeedSigner::payload(std::uint64_t serial, double expires,
                                const std::vector<FeedRelease>& releases) const {
  nlohmann::json items = nlohmann::json::array();
  for (const FeedRelease& release : releases) {
    Bytes hash(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(hash.data(), release.artifact.data(), release.artifact.size());
    items.push_back({{"version", release.version},
                     {"build", release.build},
                     {"url", release.url},
                     {"length", release.artifact.size()},
                     {"sha256", hex_encode(hash)},
                     {"signature", base64_encode(sign_artifact(release.artifact))}});
  }
  return nlohmann::json{{"serial", serial}, {"expires", expires}, {"items", items}}.dump();
}

std::string FeedSigner::envelope(const std::string& payload) const {
  Bytes signature(crypto_sign_BYTES);
  // Signs the raw payload, not its base64 form. A reader has to decode the payload and verify
  // those bytes before parsing them; JSON that was serialised again could differ.
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(),
                       secret_key_.reveal().data());
  const Bytes bytes(payload.begin(), payload.end());
  return nlohmann::json{{"keyId", key_id_},
                        {"payload", base64_encode(bytes)},
                        {"signature", base64_encode(signature)}}
      .dump();
}

// The multi-part calls produce Ed25519ph, which signs a hash of the data. Such a signature does
// not verify with the plain detached call that matches the envelope's.
Bytes FeedSigner::sign_artifact(const Bytes& artifact) const {
  crypto_sign_state state;
  crypto_sign_init(&state);
  crypto_sign_update(&state, artifact.data(), artifact.size());
  Bytes signature(crypto_sign_BYTES);
  crypto_sign_final_create(&state, signature.data(), nullptr, secret_key_.reveal().data());
  return signature;
}

}  // namespace veskar::lab
