// RSABSSA-SHA384-PSS-Randomized on OpenSSL 3.0, which has no blind-RSA API: PSS encoding and the
// blinding arithmetic are ours, verification of the unblinded signature is OpenSSL's RSASSA-PSS.
#include "trust/blind_rsa.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>

#include "platform/random.h"
#include "trust/ossl.h"

namespace veskar::blind_rsa {

// Holds one key in two forms: n, e and mont drive the blinding arithmetic, while verify_key serves
// EVP verification. make_impl fills all of it or fails, and PublicKey then holds it as shared
// const, so copies of a key use one instance.
struct PublicKey::Impl {
  ossl::Bn n;
  ossl::Bn e;
  ossl::MontCtx mont;  // read-only after construction, shared by concurrent users
  ossl::Pkey verify_key;
  int bits = 0;
  std::size_t size = 0;
};

namespace {

constexpr std::uint8_t kPssTrailer = 0xbc;  // RFC 8017 section 9.1.1 step 12
constexpr int kMaxBlindingTries = 64;       // a non-invertible r has probability ~2^-1000

const char* kDigest = "SHA384";

// Hashes the parts in order as one concatenated input, so callers need not join them first. `out`
// must have room for kHashSize bytes, and its content counts only when the result is true.
bool sha384(std::span<const std::span<const std::uint8_t>> parts, std::uint8_t* out) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), EVP_sha384(), nullptr) != 1) return false;
  for (auto part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) return false;
  }
  unsigned int len = 0;
  return EVP_DigestFinal_ex(ctx.get(), out, &len) == 1 && len == kHashSize;
}

// MGF1 with SHA-384 (RFC 8017 appendix B.2.1), XORed into `out`.
bool mgf1_xor(std::span<const std::uint8_t> seed, std::span<std::uint8_t> out) {
  std::uint8_t block[kHashSize];
  std::size_t done = 0;
  // Each round yields up to 48 mask bytes and the last is cut to fit. For a 4096-bit modulus the
  // data block has 463 bytes, so counters 0 to 9 run and the tenth block gives only 31 bytes.
  for (std::uint32_t counter = 0; done < out.size(); ++counter) {
    const std::uint8_t c[4] = {
        static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
        static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
    const std::span<const std::uint8_t> parts[] = {seed, c};
    if (!sha384(parts, block)) return false;
    for (std::size_t i = 0; i < kHashSize && done < out.size(); ++i) out[done++] ^= block[i];
  }
  return true;
}

// Both ways to build a key end here, so the same limits hold for each. Takes over n and e, and
// treats a null one as a missing component.
Result<PublicKey::Impl, Error> make_impl(ossl::Bn n, ossl::Bn e) {
  if (!n || !e) return err(Error("rsa key components missing"));
  const int bits = BN_num_bits(n.get());
  // 2041 bits is the smallest modulus that needs 256 bytes, since 255 * 8 = 2040; both bounds are
  // inclusive.
  if (bits < kMinModulusBits || bits > kMaxModulusBits) {
    return err(Error("rsa modulus of " + std::to_string(bits) + " bits is out of range"));
  }
  if (!BN_is_word(e.get(), 3) && !BN_is_word(e.get(), RSA_F4)) {
    return err(Error("rsa public exponent must be 3 or 65537"));
  }
  // Montgomery reduction works only with an odd modulus, so an even one is refused before the
  // context is set up.
  if (!BN_is_odd(n.get())) return err(Error("rsa modulus is even"));

  PublicKey::Impl impl;
  ossl::BnCtx ctx(BN_CTX_new());
  impl.mont.reset(BN_MONT_CTX_new());
  if (!ctx || !impl.mont || BN_MONT_CTX_set(impl.mont.get(), n.get(), ctx.get()) != 1) {
    return err(Error("rsa modulus setup failed"));
  }

  // A plain RSA key for OpenSSL's RSASSA-PSS verification.
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  // The builder keeps references to n and e until OSSL_PARAM_BLD_to_param runs, so both must stay
  // alive up to that call; they are moved into impl only at the end.
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return err(Error("rsa key import failed"));
  }
  ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return err(Error("rsa key import failed"));
  }
  impl.verify_key.reset(key);
  impl.bits = bits;
  impl.size = static_cast<std::size_t>(BN_num_bytes(n.get()));
  impl.n = std::move(n);
  impl.e = std::move(e);
  return impl;
}

// The randomizer goes first, the same order in which verify feeds its digest. Reserving the exact
// size keeps the inserts from reallocating, which would leave a partial copy of the message in
// freed memory.
std::vector<std::uint8_t> prepared_message(std::span<const std::uint8_t> randomizer,
                                           std::span<const std::uint8_t> message) {
  std::vector<std::uint8_t> out;
  out.reserve(randomizer.size() + message.size());
  out.insert(out.end(), randomizer.begin(), randomizer.end());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

}  // namespace

// Uses the parsed key only as a source for n and e: make_impl rebuilds a plain RSA key from them,
// and verify sets digest and salt length itself.
Result<PublicKey, Error> PublicKey::from_spki(std::span<const std::uint8_t> der) {
  if (der.size() < kMinSpkiSize || der.size() > kMaxSpkiSize) {
    return err(Error("subject public key info of " + std::to_string(der.size()) +
                     " bytes is out of range"));
  }
  const unsigned char* p = der.data();
  // d2i_PUBKEY moves p past the bytes it consumed, which lets the check below detect anything left
  // over.
  ossl::Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) {
    ERR_clear_error();
    return err(Error("subject public key info does not parse"));
  }
  if (p != der.data() + der.size()) return err(Error("trailing bytes after public key info"));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA_PSS) {
    return err(Error("public key is not an RSASSA-PSS key"));
  }
  auto impl = make_impl(ossl::bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N),
                        ossl::bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E));
  if (!impl) return err(std::move(impl).error());
  return PublicKey(std::make_shared<const Impl>(std::move(impl).value()));
}

Result<PublicKey, Error> PublicKey::from_components(std::span<const std::uint8_t> n,
                                                    std::span<const std::uint8_t> e) {
  auto impl = make_impl(ossl::bn_from_bytes(n), ossl::bn_from_bytes(e));
  if (!impl) return err(std::move(impl).error());
  return PublicKey(std::make_shared<const Impl>(std::move(impl).value()));
}

int PublicKey::modulus_bits() const {
  return impl_->bits;
}
std::size_t PublicKey::modulus_size() const {
  return impl_->size;
}

Result<std::vector<std::uint8_t>, Error> emsa_pss_encode(std::span<const std::uint8_t> message,
                                                         std::span<const std::uint8_t> salt,
                                                         int modulus_bits) {
  // One bit less than the modulus keeps the encoded number below n. 4096 bits give em_bits 4095
  // and 512 bytes; 2049 bits give 2048 and 256 bytes, one fewer than the modulus.
  const int em_bits = modulus_bits - 1;
  const std::size_t em_len = static_cast<std::size_t>((em_bits + 7) / 8);
  // Besides hash and salt, one byte each goes to the 0x01 separator and the trailer, so a 48-byte
  // salt needs at least 98 bytes. This also keeps the unsigned index arithmetic below from
  // wrapping.
  if (em_len < kHashSize + salt.size() + 2) return err(Error("modulus too small for encoding"));

  std::uint8_t m_hash[kHashSize];
  const std::span<const std::uint8_t> message_parts[] = {message};
  if (!sha384(message_parts, m_hash)) return err(Error("digest failed"));

  const std::uint8_t zeros[8] = {};
  std::uint8_t h[kHashSize];
  const std::span<const std::uint8_t> m_prime[] = {zeros, m_hash, salt};
  if (!sha384(m_prime, h)) return err(Error("digest failed"));

  // EM = maskedDB || H || 0xbc, DB = PS || 0x01 || salt.
  std::vector<std::uint8_t> em(em_len, 0);
  // For 512 bytes and a 48-byte salt, db_len is 463, the separator sits at 414, the salt at 415 to
  // 462, the hash at 463 to 510 and the trailer at 511.
  const std::size_t db_len = em_len - kHashSize - 1;
  em[db_len - salt.size() - 1] = 0x01;
  std::copy(salt.begin(), salt.end(),
            em.begin() + static_cast<std::ptrdiff_t>(db_len - salt.size()));
  if (!mgf1_xor(h, std::span(em).first(db_len))) return err(Error("digest failed"));
  // Clears the bits above em_bits and must follow the masking, which can set them. 4095 bits in
  // 512 bytes give a shift of 1 and mask 0x7f; 2048 bits in 256 bytes give 0xff, which clears
  // nothing.
  em[0] &= static_cast<std::uint8_t>(0xff >> (8 * em_len - static_cast<std::size_t>(em_bits)));
  std::copy(h, h + kHashSize, em.begin() + static_cast<std::ptrdiff_t>(db_len));
  em[em_len - 1] = kPssTrailer;
  return em;
}

// Leaves blinding_factor empty, which tells the other overload to draw r itself, since r must fit
// this key's modulus.
Result<Blinded, Error> blind(const PublicKey& key, std::span<const std::uint8_t> message) {
  BlindingRandomness randomness;
  if (!random_bytes(randomness.msg_randomizer) || !random_bytes(randomness.salt)) {
    return err(Error("random generator unavailable"));
  }
  return blind(key, message, randomness);
}

Result<Blinded, Error> blind(const PublicKey& key, std::span<const std::uint8_t> message,
                             const BlindingRandomness& randomness) {
  const auto& k = key.impl();
  const bool draw_factor = randomness.blinding_factor.empty();

  // The message carries the token's nonce: its copies are zeroed like the secrets.
  const SecretBytes prepared(prepared_message(randomness.msg_randomizer, message));
  auto encoded = emsa_pss_encode(prepared.reveal(), randomness.salt, k.bits);
  if (!encoded) return err(std::move(encoded).error());

  ossl::BnCtx ctx(BN_CTX_secure_new());
  ossl::Bn m = ossl::bn_from_bytes(*encoded);
  secure_clear(*encoded);
  ossl::Bn r(BN_secure_new()), t(BN_secure_new()), x(BN_new());
  if (!ctx || !m || !r || !t || !x) return err(Error("out of memory"));
  BN_set_flags(r.get(), BN_FLG_CONSTTIME);
  BN_set_flags(t.get(), BN_FLG_CONSTTIME);

  // t = m * r is invertible exactly when both m and r are coprime to n, so one constant-time
  // inversion serves the coprimality test of RFC 9474 Blind step 4 and yields the blinding secret
  // r^-1 = t^-1 * m (a separate gcd would cost three times as much).
  ossl::Bn inv;
  // A supplied factor gets a single pass: it either yields inv or returns an error. Only drawn
  // factors are tried again.
  for (int attempt = 0; attempt < kMaxBlindingTries && !inv; ++attempt) {
    if (draw_factor) {
      if (BN_priv_rand_range_ex(r.get(), k.n.get(), 0, ctx.get()) != 1) {
        return err(Error("random generator unavailable"));
      }
      if (BN_is_zero(r.get())) continue;
    } else {
      if (!BN_bin2bn(randomness.blinding_factor.data(),
                     static_cast<int>(randomness.blinding_factor.size()), r.get()) ||
          BN_is_zero(r.get()) || BN_cmp(r.get(), k.n.get()) >= 0) {
        return err(Error("blinding factor out of range"));
      }
    }
    if (BN_mod_mul(t.get(), m.get(), r.get(), k.n.get(), ctx.get()) != 1) {
      return err(Error("blinding arithmetic failed"));
    }
    inv.reset(BN_mod_inverse(nullptr, t.get(), k.n.get(), ctx.get()));
    if (inv) {
      // Turns t^-1 into r^-1. With toy numbers n = 33, m = 5 and r = 7, t is 35 mod 33 = 2, its
      // inverse is 17, and 17 * 5 mod 33 = 19; indeed 7 * 19 = 133, which is 1 mod 33.
      if (BN_mod_mul(inv.get(), inv.get(), m.get(), k.n.get(), ctx.get()) != 1) {
        return err(Error("blinding arithmetic failed"));
      }
      break;
    }
    ERR_clear_error();
    // Finds which operand spoiled the inversion. If m shares a factor with n, no other r can help
    // and the call fails; if the gcd is 1, r was at fault and a new one may be drawn.
    ossl::Bn gcd(BN_new());
    if (!gcd || BN_gcd(gcd.get(), m.get(), k.n.get(), ctx.get()) != 1 || !BN_is_one(gcd.get())) {
      return err(Error("encoded message is not coprime to the modulus"));
    }
    if (!draw_factor) return err(Error("blinding factor is not invertible"));
  }
  if (!inv) return err(Error("no invertible blinding factor found"));
  BN_set_flags(inv.get(), BN_FLG_CONSTTIME);

  // blinded = m * r^e mod n
  if (BN_mod_exp_mont(x.get(), r.get(), k.e.get(), k.n.get(), ctx.get(), k.mont.get()) != 1 ||
      BN_mod_mul(x.get(), x.get(), m.get(), k.n.get(), ctx.get()) != 1) {
    return err(Error("blinding arithmetic failed"));
  }

  Blinded out;
  out.blinded_message.resize(k.size);
  std::vector<std::uint8_t> inv_bytes(k.size);
  // Padding to k.size keeps leading zero bytes; a shorter form would fail the exact length checks
  // in finalize.
  if (BN_bn2binpad(x.get(), out.blinded_message.data(), static_cast<int>(k.size)) < 0 ||
      BN_bn2binpad(inv.get(), inv_bytes.data(), static_cast<int>(k.size)) < 0) {
    secure_clear(inv_bytes);
    return err(Error("blinding arithmetic failed"));
  }
  out.blinding_secret = SecretBytes(std::move(inv_bytes));
  out.msg_randomizer = randomness.msg_randomizer;
  return out;
}

Result<std::vector<std::uint8_t>, Error> finalize(
    const PublicKey& key, std::span<const std::uint8_t> message,
    std::span<const std::uint8_t, kRandomizerSize> msg_randomizer,
    std::span<const std::uint8_t> blind_signature, const SecretBytes& blinding_secret) {
  const auto& k = key.impl();
  if (blind_signature.size() != k.size) return err(Error("blind signature has the wrong length"));
  if (blinding_secret.size() != k.size) return err(Error("blinding secret has the wrong length"));

  ossl::BnCtx ctx(BN_CTX_secure_new());
  ossl::Bn z = ossl::bn_from_bytes(blind_signature);
  ossl::Bn inv(BN_secure_new());
  ossl::Bn s(BN_new());
  if (!ctx || !z || !inv || !s) return err(Error("out of memory"));
  BN_set_flags(inv.get(), BN_FLG_CONSTTIME);
  const auto secret = blinding_secret.reveal();
  if (!BN_bin2bn(secret.data(), static_cast<int>(secret.size()), inv.get())) {
    return err(Error("out of memory"));
  }
  if (BN_cmp(z.get(), k.n.get()) >= 0) return err(Error("blind signature out of range"));
  if (BN_cmp(inv.get(), k.n.get()) >= 0) return err(Error("blinding secret out of range"));

  // s = z * inv mod n
  if (BN_mod_mul(s.get(), z.get(), inv.get(), k.n.get(), ctx.get()) != 1) {
    return err(Error("unblinding arithmetic failed"));
  }
  std::vector<std::uint8_t> signature(k.size);
  if (BN_bn2binpad(s.get(), signature.data(), static_cast<int>(k.size)) < 0) {
    return err(Error("unblinding arithmetic failed"));
  }
  if (!verify(key, message, msg_randomizer, signature)) {
    return err(Error("unblinded signature does not verify"));
  }
  return signature;
}

// Setup failure and a bad signature both give false; callers cannot tell them apart.
bool verify(const PublicKey& key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t, kRandomizerSize> msg_randomizer,
            std::span<const std::uint8_t> signature) {
  const auto& k = key.impl();
  // OpenSSL accepts signatures shorter than the modulus; RFC 8017 does not.
  if (signature.size() != k.size) return false;
  ossl::MdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  // The order matters: init fills pctx, and the salt length can be set only once PSS padding is
  // selected. The randomizer is hashed ahead of the message, as in blinding.
  if (!md ||
      EVP_DigestVerifyInit_ex(md.get(), &pctx, kDigest, nullptr, nullptr, k.verify_key.get(),
                              nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, static_cast<int>(kSaltSize)) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, kDigest, nullptr) != 1 ||
      EVP_DigestVerifyUpdate(md.get(), msg_randomizer.data(), msg_randomizer.size()) != 1 ||
      EVP_DigestVerifyUpdate(md.get(), message.data(), message.size()) != 1) {
    ERR_clear_error();
    return false;
  }
  const bool ok = EVP_DigestVerifyFinal(md.get(), signature.data(), signature.size()) == 1;
  if (!ok) ERR_clear_error();  // keep the thread's error queue clean for other users
  return ok;
}

}  // namespace veskar::blind_rsa
