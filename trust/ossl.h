// Owning handles for the OpenSSL objects the trust code uses.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <memory>
#include <span>

namespace veskar::ossl {

struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }  // may hold secrets
};
struct BnCtxDeleter {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct MontDeleter {
  void operator()(BN_MONT_CTX* mont) const { BN_MONT_CTX_free(mont); }
};
// EVP_PKEY_free drops one reference, so a key that a context also holds lives on until that
// context is freed.
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
// The builder refers to pushed BIGNUMs without copying them, so they must stay alive until
// OSSL_PARAM_BLD_to_param has run.
struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};

using Bn = std::unique_ptr<BIGNUM, BnDeleter>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxDeleter>;
using MontCtx = std::unique_ptr<BN_MONT_CTX, MontDeleter>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter>;
using Params = std::unique_ptr<OSSL_PARAM, ParamDeleter>;

// Leading zero bytes do not change the value: 01 00 01 and 00 01 00 01 both give 65537. An empty
// span gives zero, and null means the allocation failed. The size must fit in an int.
inline Bn bn_from_bytes(std::span<const std::uint8_t> big_endian) {
  return Bn(BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), nullptr));
}

// A BIGNUM parameter of a key (OSSL_PKEY_PARAM_RSA_N, ...), or null.
inline Bn bn_param(const EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which the caller then owns.
  BIGNUM* out = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &out) != 1) return nullptr;
  return Bn(out);
}

}  // namespace veskar::ossl
