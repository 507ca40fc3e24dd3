// The directory check. Cheap checks first: nothing is decoded before the domain, the sizes and
// the key id have passed, and the payload is read as JSON only after its signature verified.
#include "trust/trust_store.h"

#include <sodium.h>

#include "platform/base64.h"
#include "platform/hex.h"
#include "trust/ossl.h"

namespace veskar {

std::string_view DirectoryError::reason_code() const {
  switch (kind) {
    case WrongDomain:
      return "wrong_domain";
    case UnknownKey:
      return "unknown_key";
    case Malformed:
    case Json:
      return "malformed";
    case BadSignature:
      return "bad_signature";
    case TooLarge:
      return "too_large";
    case Expired:
      return "expired";
    case Rollback:
      return "rollback";
    case UnsupportedSchema:
      return "unsupported_schema";
  }
  return "malformed";
}

namespace directory {

std::vector<std::uint8_t> signed_message(std::span<const std::uint8_t> domain,
                                         std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(domain.size() + 1 + payload.size());
  std::copy(domain.begin(), domain.end(), out.begin());
  out[domain.size()] = 0x00;
  std::copy(payload.begin(), payload.end(),
            out.begin() + static_cast<std::ptrdiff_t>(domain.size() + 1));
  return out;
}

std::string key_id_of(const Ed25519PublicKey& key) {
  return hex_encode(std::span<const std::uint8_t>(key).first(8));
}

bool decodes_to_curve_point(const Ed25519PublicKey& key) {
  // y is the little-endian value with the top bit (the sign of x) cleared; x^2 = (y^2 - 1) /
  // (d y^2 + 1) must have a root modulo p = 2^255 - 19, and x = 0 cannot carry sign 1.
  std::array<std::uint8_t, kEd25519KeySize> y_bytes = key;
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  ossl::BnCtx ctx(BN_CTX_new());
  ossl::Bn p(BN_new()), y(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr)),
      d(BN_new()), t(BN_new()), u(BN_new()), v(BN_new()), w(BN_new()), exp(BN_new());
  if (!ctx || !p || !y || !d || !t || !u || !v || !w || !exp) return false;
  BN_one(p.get());
  BN_lshift(p.get(), p.get(), 255);
  BN_sub_word(p.get(), 19);
  if (BN_cmp(y.get(), p.get()) >= 0) return false;  // non-canonical encoding

  // d = -121665 / 121666 mod p
  BN_set_word(t.get(), 121666);
  if (!BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get())) return false;
  BN_set_word(t.get(), 121665);
  BN_sub(t.get(), p.get(), t.get());
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());

  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());  // y^2
  BN_copy(u.get(), t.get());
  BN_sub_word(u.get(), 1);  // y^2 - 1 (y^2 mod p may be 0: u = -1)
  BN_nnmod(u.get(), u.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_add_word(v.get(), 1);
  BN_nnmod(v.get(), v.get(), p.get(), ctx.get());
  if (BN_is_zero(v.get())) return false;
  if (!BN_mod_inverse(w.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(w.get(), w.get(), u.get(), p.get(), ctx.get());  // x^2
  if (BN_is_zero(w.get())) return !x_sign;

  // Euler's criterion: w^((p-1)/2) == 1 exactly when w is a square.
  BN_copy(exp.get(), p.get());
  BN_sub_word(exp.get(), 1);
  BN_rshift1(exp.get(), exp.get());
  BN_mod_exp(t.get(), w.get(), exp.get(), p.get(), ctx.get());
  return BN_is_one(t.get());
}

}  // namespace directory

Result<Directory, DirectoryError> TrustStore::open_directory(const Signed& envelope,
                                                             std::uint64_t now,
                                                             std::uint64_t last_serial) const {
  if (envelope.domain != kDirectoryDomain) {
    return err(DirectoryError::make(DirectoryError::WrongDomain, envelope.domain));
  }
  if (envelope.payload.size() > kMaxPayloadText || envelope.key_id.size() > kMaxKeyIdText) {
    return err(DirectoryError::make(DirectoryError::TooLarge));
  }
  std::size_t first = 0;
  while (first < keys_.size() && directory::key_id_of(keys_[first]) != envelope.key_id) ++first;
  if (first == keys_.size())
    return err(DirectoryError::make(DirectoryError::UnknownKey, envelope.key_id));

  auto payload = base64_decode(envelope.payload);
  if (!payload) return err(DirectoryError::make(DirectoryError::Malformed, "payload"));
  auto signature = base64_decode(envelope.signature);
  if (!signature) return err(DirectoryError::make(DirectoryError::Malformed, "signature"));
  if (signature->size() != kEd25519SignatureSize) {
    return err(DirectoryError::make(DirectoryError::Malformed, "signature length"));
  }

  const auto domain = std::span(reinterpret_cast<const std::uint8_t*>(kDirectoryDomain.data()),
                                kDirectoryDomain.size());
  auto message = directory::signed_message(domain, *payload);
  bool verified = false;
  if (sodium_init() < 0) return err(DirectoryError::make(DirectoryError::BadSignature));
  // libsodium's verifier is the strict one: S below the group order, no small-order key or R,
  // canonical encodings, R compared byte for byte.
  for (std::size_t i = first; i < keys_.size() && !verified; ++i) {
    if (directory::key_id_of(keys_[i]) != envelope.key_id) continue;
    verified = crypto_sign_verify_detached(signature->data(), message.data(), message.size(),
                                           keys_[i].data()) == 0;
  }
  message = {};
  if (!verified) return err(DirectoryError::make(DirectoryError::BadSignature));

  auto directory = read_directory(std::span<const std::uint8_t>(*payload));
  payload = std::nullopt;
  if (!directory)
    return err(DirectoryError::make(DirectoryError::Json, directory.error().description));
  if (directory->schema_version != kDirectorySchema) {
    return err(
        DirectoryError::make(DirectoryError::UnsupportedSchema, "", directory->schema_version));
  }
  if (now >= directory->expires_at) {
    return err(DirectoryError::make(DirectoryError::Expired, "", directory->expires_at, now));
  }
  if (directory->serial <= last_serial) {
    return err(DirectoryError::make(DirectoryError::Rollback, "", directory->serial, last_serial));
  }
  return std::move(directory).value();
}

}  // namespace veskar
