// BLAKE2s on OpenSSL 3: the "BLAKE2S-256" digest and the "BLAKE2SMAC" MAC, fetched once.
#include "transport/wg/blake2s.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/secret.h"

namespace veskar::wg {
namespace {

constexpr std::size_t kBlockSize = 64;  // BLAKE2s block, the HMAC pad length

// Never returns, so callers can use a result straight after their check.
[[noreturn]] void crypto_failure(const char* what) {
  // Only a broken OpenSSL installation gets here; there is nothing sound to go on with.
  std::fprintf(stderr, "BLAKE2s unavailable: %s\n", what);
  std::abort();
}

// The static makes the costly fetch happen once, even with several threads starting together. The
// pointer is shared and must not be freed by callers.
const EVP_MD* digest() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  if (md == nullptr) crypto_failure("BLAKE2S-256");
  return md;
}

EVP_MAC* mac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  if (mac == nullptr) crypto_failure("BLAKE2SMAC");
  return mac;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// One context per thread, reset per use: handshakes must not allocate for every hash.
EVP_MD_CTX* md_context() {
  // Callers on one thread share this context, so a hash must be finished before the next one
  // starts.
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) crypto_failure("digest context");
  return ctx.get();
}

// `out` needs room for 32 bytes. Init discards whatever the context held before, and empty parts
// are skipped because their data pointer may be null.
void hash_into(std::initializer_list<Bytes> parts, std::uint8_t* out) {
  EVP_MD_CTX* ctx = md_context();
  if (EVP_DigestInit_ex2(ctx, digest(), nullptr) != 1) crypto_failure("digest init");
  for (Bytes part : parts) {
    if (!part.empty() && EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) {
      crypto_failure("digest update");
    }
  }
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx, out, &size) != 1 || size != kHashSize) {
    crypto_failure("digest final");
  }
}

}  // namespace

Hash blake2s(std::initializer_list<Bytes> parts) {
  Hash out{};
  hash_into(parts, out.data());
  return out;
}

void blake2s_keyed(Bytes key, Bytes data, std::span<std::uint8_t> out) {
  thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac_algorithm()));
  if (!ctx) crypto_failure("MAC context");
  // The length goes in at init because BLAKE2s mixes it into its starting state: a 16-byte MAC is
  // not the first half of a 32-byte one. `params` points at `size`, which must live until init
  // returns.
  std::size_t size = out.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) crypto_failure("MAC init");
  if (!data.empty() && EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1) {
    crypto_failure("MAC update");
  }
  std::size_t written = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size()) {
    crypto_failure("MAC final");
  }
}

// The output array converts to a 16-byte span, and that sets the MAC length.
Mac blake2s_mac(Bytes key, Bytes data) {
  Mac out{};
  blake2s_keyed(key, data, out);
  return out;
}

void hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts, std::span<std::uint8_t, 32> out) {
  std::array<std::uint8_t, kBlockSize> pad{};
  // A 100-byte key becomes its 32-byte hash and a 32-byte key is copied as it is; either way the
  // rest of the 64-byte pad stays zero.
  if (key.size() > kBlockSize) {
    hash_into({key}, pad.data());
  } else {
    std::copy(key.begin(), key.end(), pad.begin());
  }
  for (auto& b : pad) b ^= 0x36;
  Hash inner{};
  // `hash_into` cannot be used here, as the pad has to precede a list of parts that cannot be
  // extended.
  EVP_MD_CTX* ctx = md_context();
  if (EVP_DigestInit_ex2(ctx, digest(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, pad.data(), pad.size()) != 1) {
    crypto_failure("HMAC inner");
  }
  for (Bytes part : parts) {
    if (!part.empty() && EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) {
      crypto_failure("HMAC inner");
    }
  }
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx, inner.data(), &size) != 1) crypto_failure("HMAC inner");
  // Turns the inner pad into the outer one in place, as 0x36 ^ 0x5c is 0x6a: a key byte 0x01 was
  // 0x37 and becomes 0x5d, which is 0x01 ^ 0x5c.
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  // Takes over the shared context, so the inner hash must be complete by now. `out` is first
  // written here, after the key and parts have been read, and may overlap them.
  hash_into({pad, inner}, out.data());
  // The pad still reveals the key to anyone who undoes the XOR, so it is wiped along with the
  // inner hash.
  secure_zero(pad.data(), pad.size());
  secure_zero(inner.data(), inner.size());
}

}  // namespace veskar::wg
