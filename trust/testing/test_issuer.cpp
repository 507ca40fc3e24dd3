// Test token issuer on OpenSSL: RSA-PSS key generation and raw RSA signing of blinded messages.
#include "trust/testing/test_issuer.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/base64.h"
#include "trust/key_id.h"
#include "trust/ossl.h"

namespace veskar::testing {

// Filled in completely before the constructor takes it as pointer to const. n and e are kept
// beside the key because the public encodings and modulus_bits() work from the bare numbers.
struct TestIssuer::Keys {
  ossl::Pkey signing;  // plain RSA private key: RSA_NO_PADDING decryption is RSASP1
  ossl::Bn n;
  ossl::Bn e;
};

namespace {

[[noreturn]] void fail(const char* what) {
  // OpenSSL keeps errors in a per-thread queue; clearing it stops this failure from showing up in
  // a later, unrelated call.
  ERR_clear_error();
  throw std::runtime_error(std::string("test issuer: ") + what);
}

// Builds a key of `type` ("RSA" or "RSA-PSS") from the parameters a builder collected.
ossl::Pkey key_from(const char* type, OSSL_PARAM_BLD* bld, int selection) {
  ossl::Params params(OSSL_PARAM_BLD_to_param(bld));
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  // Both handles are tested before use, and selection tells OpenSSL which parts to import:
  // spki_of() asks for the public key, from_components() for the whole pair.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) {
    fail("key import");
  }
  return ossl::Pkey(key);
}

// The type decides the algorithm identifier in the DER. The same n and e therefore give different
// bytes, and different key ids, for "RSA" and "RSA-PSS".
std::vector<std::uint8_t> spki_of(const char* type, const BIGNUM* n, const BIGNUM* e) {
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e) != 1) {
    fail("parameters");
  }
  if (std::string_view(type) == "RSA-PSS") {
    // The RSASSA-PSS parameters of RFC 9474's key encoding.
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_RSA_DIGEST, "SHA384", 0) != 1 ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_RSA_MGF1_DIGEST, "SHA384", 0) !=
            1 ||
        OSSL_PARAM_BLD_push_int(bld.get(), OSSL_PKEY_PARAM_RSA_PSS_SALTLEN, 48) != 1) {
      fail("parameters");
    }
  }
  auto key = key_from(type, bld.get(), EVP_PKEY_PUBLIC_KEY);
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself, so it is copied into the vector and
  // released with OPENSSL_free.
  const int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) fail("public key encoding");
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace

// The encoding reads keys_, not the parameter, which has been moved from by then. This needs keys_
// to be declared before spki_ in the class.
TestIssuer::TestIssuer(std::shared_ptr<const Keys> keys)
    : keys_(std::move(keys)), spki_(spki_of("RSA-PSS", keys_->n.get(), keys_->e.get())) {}

TestIssuer TestIssuer::generate(int bits) {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    fail("key generation");
  }
  auto keys = std::make_shared<Keys>();
  // Ownership is taken before the parameters are read, so the key is released if fail() throws
  // below. raw stays usable as a plain pointer.
  keys->signing.reset(raw);
  keys->n = ossl::bn_param(raw, OSSL_PKEY_PARAM_RSA_N);
  keys->e = ossl::bn_param(raw, OSSL_PKEY_PARAM_RSA_E);
  if (!keys->n || !keys->e) fail("key parameters");
  return TestIssuer(std::move(keys));
}

// All three numbers are big-endian. The primes are not passed, so the private key consists of n, e
// and d alone.
TestIssuer TestIssuer::from_components(std::span<const std::uint8_t> n,
                                       std::span<const std::uint8_t> e,
                                       std::span<const std::uint8_t> d) {
  auto keys = std::make_shared<Keys>();
  keys->n = ossl::bn_from_bytes(n);
  keys->e = ossl::bn_from_bytes(e);
  ossl::Bn bn_d = ossl::bn_from_bytes(d);
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!keys->n || !keys->e || !bn_d || !bld ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, keys->n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, keys->e.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bn_d.get()) != 1) {
    fail("parameters");
  }
  keys->signing = key_from("RSA", bld.get(), EVP_PKEY_KEYPAIR);
  return TestIssuer(std::move(keys));
}

std::string TestIssuer::private_key_pem() const {
  // The memory BIO owns the encoded text, so the text is copied into the string before the BIO is
  // freed on return.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // No cipher is given, so the PEM text holds the private key unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), keys_->signing.get(), nullptr, nullptr, 0,
                                       nullptr, nullptr) != 1) {
    fail("private key encoding");
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::optional<TestIssuer> TestIssuer::from_private_key_pem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return std::nullopt;
  ossl::Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // Only plain RSA keys are taken: a key of type RSA-PSS has another base id and gives nullopt, as
  // does text that holds no readable private key.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    ERR_clear_error();
    return std::nullopt;
  }
  auto keys = std::make_shared<Keys>();
  keys->n = ossl::bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N);
  keys->e = ossl::bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E);
  if (!keys->n || !keys->e) return std::nullopt;
  // Moved last, because n and e are read through key above.
  keys->signing = std::move(key);
  return TestIssuer(std::move(keys));
}

const TestIssuer& TestIssuer::shared() {
  // Generated on the first call and kept for the whole process, which spares each test the slow
  // key generation. The key differs from run to run, so tests cannot expect a fixed key id from
  // it.
  static const TestIssuer issuer = generate(2048);
  return issuer;
}

std::vector<std::uint8_t> TestIssuer::rsa_encryption_spki() const {
  return spki_of("RSA", keys_->n.get(), keys_->e.get());
}

std::string TestIssuer::public_key_base64() const {
  return base64_encode(spki_);
}

std::string TestIssuer::key_id() const {
  return auth::key_id_for_spki(spki_);
}

int TestIssuer::modulus_bits() const {
  return BN_num_bits(keys_->n.get());
}

IssuerKey TestIssuer::issuer_key(TokenClass token_class, std::uint64_t not_after) const {
  return IssuerKey{key_id(), public_key_base64(), not_after, token_class};
}

std::string TestIssuer::issuer_key_json(TokenClass token_class, std::uint64_t not_after) const {
  return write_issuer_key(issuer_key(token_class, not_after));
}

// Computes m^d mod n on the bare message. For a 2048-bit key the message may have at most 256
// bytes and its value must be below n; otherwise the result is nullopt. The signature has the full
// 256 bytes, leading zeros included.
std::optional<std::vector<std::uint8_t>> TestIssuer::sign_blinded(
    std::span<const std::uint8_t> blinded_message) const {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, keys_->signing.get(), nullptr));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(EVP_PKEY_get_size(keys_->signing.get())));
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), out.data(), &len, blinded_message.data(),
                       blinded_message.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::optional<std::string> TestIssuer::respond(std::string_view request_json) const {
  // The false argument turns syntax errors into a discarded value instead of an exception.
  auto request = nlohmann::json::parse(request_json, nullptr, false);
  // The order matters: the object test comes before the key lookups, and the array test before its
  // size is used. A request for another key id, or with more than kMaxBatch messages, is refused
  // before anything is signed.
  if (request.is_discarded() || !request.is_object() || !request.contains("blinded_messages") ||
      !request["blinded_messages"].is_array() || !request.contains("key_id") ||
      request["key_id"] != key_id() || request["blinded_messages"].size() > kMaxBatch) {
    return std::nullopt;
  }
  nlohmann::ordered_json answer;
  answer["blind_signatures"] = nlohmann::json::array();
  // Signatures are appended in request order, which lets the client match them to its tokens. One
  // item that is not a string, does not decode or cannot be signed refuses the whole request, so
  // no partial answer goes out.
  for (const auto& item : request["blinded_messages"]) {
    if (!item.is_string()) return std::nullopt;
    auto blinded = base64_decode(item.get<std::string>());
    if (!blinded) return std::nullopt;
    auto signature = sign_blinded(*blinded);
    if (!signature) return std::nullopt;
    answer["blind_signatures"].push_back(base64_encode(*signature));
  }
  return answer.dump();
}

}  // namespace veskar::testing
