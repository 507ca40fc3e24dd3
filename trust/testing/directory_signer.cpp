// Test directory signer on libsodium, and the directory writers on nlohmann-json.
#include "trust/testing/directory_signer.h"

#include <sodium.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/base64.h"

namespace veskar::testing {

namespace {

// A view without a copy: the text must outlive the returned span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

nlohmann::ordered_json endpoint_json(const Endpoint& e) {
  nlohmann::ordered_json j;
  j["transport"] = std::string(to_string(e.transport));
  j["host"] = e.host;
  j["port"] = e.port;
  if (e.port_range_end) j["port_range_end"] = *e.port_range_end;
  if (e.wg_public_key) j["wg_public_key"] = *e.wg_public_key;
  // Set to an array first, so that an endpoint without addresses is written with [] and not null.
  j["addrs"] = nlohmann::ordered_json::array();
  for (const auto& a : e.addrs) j["addrs"].push_back(a.to_string());
  return j;
}

}  // namespace

DirectorySigner DirectorySigner::generate() {
  std::array<std::uint8_t, 32> seed{};
  // libsodium must be initialised before random bytes are drawn. from_seed() calls sodium_init
  // again, which then returns 1, so only negative results count as failure.
  if (sodium_init() < 0) throw std::runtime_error("directory signer: libsodium unavailable");
  randombytes_buf(seed.data(), seed.size());
  auto signer = from_seed(seed);
  // The seed alone is enough to rebuild the key pair, so the local copy is wiped once the signer
  // holds its keys.
  sodium_memzero(seed.data(), seed.size());
  return signer;
}

// The same seed gives the same key pair, and so the same key id and signatures, which suits tests
// with fixed expectations.
DirectorySigner DirectorySigner::from_seed(std::span<const std::uint8_t, 32> seed) {
  if (sodium_init() < 0) throw std::runtime_error("directory signer: libsodium unavailable");
  DirectorySigner signer;
  crypto_sign_seed_keypair(signer.public_key_.data(), signer.secret_key_.data(), seed.data());
  return signer;
}

std::string DirectorySigner::public_key_base64() const {
  return base64_encode(public_key_);
}

std::string DirectorySigner::key_id() const {
  return directory::key_id_of(public_key_);
}

std::array<std::uint8_t, 64> DirectorySigner::sign(std::string_view payload,
                                                   std::string_view domain) const {
  // The domain is part of the signed bytes, so a signature made for one domain does not verify
  // under another, even for the same payload.
  const auto message = directory::signed_message(bytes_of(domain), bytes_of(payload));
  std::array<std::uint8_t, 64> signature{};
  // The length output is not needed because an Ed25519 signature is 64 bytes long.
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                       secret_key_.data());
  return signature;
}

Signed DirectorySigner::envelope(std::string_view payload, std::string_view domain) const {
  // The signature covers the raw payload bytes, not their Base64 form, so a reader has to decode
  // the payload before checking it.
  return Signed{key_id(), base64_encode(bytes_of(payload)), base64_encode(sign(payload, domain)),
                std::string(domain)};
}

std::string DirectorySigner::envelope_json(std::string_view payload,
                                           std::string_view domain) const {
  return write_signed(envelope(payload, domain));
}

std::string write_signed(const Signed& envelope) {
  nlohmann::ordered_json j;
  j["key_id"] = envelope.key_id;
  j["payload"] = envelope.payload;
  j["signature"] = envelope.signature;
  j["domain"] = envelope.domain;
  // Bytes that are not UTF-8 are written as U+FFFD instead of raising an exception, so such text
  // does not read back unchanged.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write_directory(const Directory& directory) {
  nlohmann::ordered_json j;
  j["schema_version"] = directory.schema_version;
  j["serial"] = directory.serial;
  j["expires_at"] = directory.expires_at;
  j["relays"] = nlohmann::ordered_json::array();
  for (const auto& relay : directory.relays) {
    nlohmann::ordered_json r;
    r["id"] = relay.id;
    r["country"] = relay.country;
    r["city"] = relay.city;
    r["hosting"] = std::string(to_string(relay.hosting));
    r["endpoints"] = nlohmann::ordered_json::array();
    for (const auto& e : relay.endpoints) r["endpoints"].push_back(endpoint_json(e));
    r["weight"] = relay.weight;
    j["relays"].push_back(std::move(r));
  }
  j["issuer_keys"] = nlohmann::ordered_json::array();
  for (const auto& key : directory.issuer_keys) {
    // The issuer key text is parsed back so that it nests as an object and not as a quoted string;
    // the ordered type keeps its key order.
    j["issuer_keys"].push_back(nlohmann::ordered_json::parse(write_issuer_key(key)));
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace veskar::testing
