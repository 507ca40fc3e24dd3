// Directory check and relay export.
#include "app/account/directory_sync.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "app/account/reply_keys.h"
#include "platform/base64.h"
#include "trust/trust_store.h"

namespace veskar::DirectorySync {
namespace {

using nlohmann::json;
using reply_keys::Fields;

// Upper limits passed to unsignedInteger, so that the narrowing casts below can't cut off a value.
constexpr std::uint64_t kU16Max = 0xffff;
constexpr std::uint64_t kU32Max = 0xffffffff;
constexpr std::uint64_t kU64Max = ~std::uint64_t{0};

double seconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The fields are read first and bad() is checked once at the end, so the values given by required
// count only after that check. One bad entry rejects the whole list.
std::optional<std::vector<Endpoint>> readEndpoints(Fields& f) {
  const json* list = f.value("endpoints");
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<Endpoint> out;
  for (const json& e : *list) {
    if (!e.is_object()) return std::nullopt;
    Fields ef(e);
    Endpoint ep;
    ep.transport = ef.required(ef.string("transport"));
    ep.host = ef.required(ef.string("host"));
    ep.port = static_cast<std::uint16_t>(ef.required(ef.unsignedInteger("port", kU16Max)));
    if (auto end = ef.unsignedInteger("portRangeEnd", kU16Max)) {
      ep.portRangeEnd = static_cast<std::uint16_t>(*end);
    }
    ep.wgPublicKey = ef.string("wgPublicKey");
    ep.addrs = ef.strings("addrs");
    if (ef.bad()) return std::nullopt;
    out.push_back(std::move(ep));
  }
  return out;
}

// An empty relays array is valid, a missing one is not; the same goes for the endpoints of a
// relay.
std::optional<std::vector<Relay>> readRelays(Fields& f) {
  const json* list = f.value("relays");
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<Relay> out;
  for (const json& r : *list) {
    if (!r.is_object()) return std::nullopt;
    Fields rf(r);
    Relay relay;
    relay.id = rf.required(rf.string("id"));
    relay.country = rf.required(rf.string("country"));
    relay.city = rf.required(rf.string("city"));
    auto endpoints = readEndpoints(rf);
    if (!endpoints) return std::nullopt;
    relay.endpoints = std::move(*endpoints);
    relay.weight = static_cast<std::uint32_t>(rf.required(rf.unsignedInteger("weight", kU32Max)));
    if (rf.bad()) return std::nullopt;
    out.push_back(std::move(relay));
  }
  return out;
}

// Absent when missing or null; nothing at all (a bad document) when present but not valid.
std::optional<std::optional<std::vector<IssuerKey>>> readIssuerKeys(Fields& f) {
  const json* list = f.value("issuerKeys");
  // The outer optional says that the document is good, the inner one that it has no key list.
  // decodeDirectory tests the outer one.
  if (!list) return std::optional<std::vector<IssuerKey>>{};
  if (!list->is_array()) return std::nullopt;
  std::vector<IssuerKey> out;
  for (const json& k : *list) {
    if (!k.is_object()) return std::nullopt;
    Fields kf(k);
    IssuerKey key;
    key.keyId = kf.required(kf.string("keyId"));
    key.publicKey = kf.required(kf.string("publicKey"));
    key.notAfter = kf.required(kf.unsignedInteger("notAfter", kU64Max));
    // The class isn't compared here: issuerKeysJSON later picks the standard keys, so a key of
    // another class doesn't cost the whole directory.
    key.keyClass = kf.required(kf.string("class"));
    if (kf.bad()) return std::nullopt;
    out.push_back(std::move(key));
  }
  return std::optional<std::vector<IssuerKey>>(std::move(out));
}

// dump throws when a string isn't valid UTF-8; the exception becomes an error result here and
// doesn't reach the callers.
Result<QByteArray, std::string> write(const json& document) {
  try {
    return QByteArray::fromStdString(document.dump());
  } catch (const json::exception& e) {
    return err(std::string(e.what()));
  }
}

}  // namespace

std::optional<Directory> decodeDirectory(const QByteArray& payload) {
  // With exceptions turned off, bad JSON comes back as a discarded value instead of being thrown.
  json j = json::parse(payload.constData(), payload.constData() + payload.size(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Fields f(j);
  Directory d;
  d.schemaVersion =
      static_cast<std::uint32_t>(f.required(f.unsignedInteger("schemaVersion", kU32Max)));
  d.serial = f.required(f.unsignedInteger("serial", kU64Max));
  d.expiresAt = f.required(f.unsignedInteger("expiresAt", kU64Max));
  auto relays = readRelays(f);
  auto keys = readIssuerKeys(f);
  if (f.bad() || !relays || !keys) return std::nullopt;
  d.relays = std::move(*relays);
  d.issuerKeys = std::move(*keys);
  return d;
}

// The checks go from the key to the signature to the content. The JSON is decoded after the
// signature has passed, so the parser doesn't see unsigned bytes, and the expiry and serial
// compared at the end are signed values.
Result<Directory, Failure> verify(const account_api::SignedEnvelope& envelope,
                                  const std::optional<QByteArray>& key, std::uint64_t lastSerial,
                                  Clock::time_point now) {
  // The length check has to come before the copy: a longer key would be written past the end of
  // the fixed-size array.
  if (!key || key->size() != static_cast<qsizetype>(kEd25519KeySize)) {
    return err(Failure::noTrustedKey);
  }
  Ed25519PublicKey publicKey{};
  std::copy(key->begin(), key->end(), publicKey.begin());
  if (!directory::decodes_to_curve_point(publicKey)) return err(Failure::noTrustedKey);

  if (envelope.domain != QLatin1String(kDomain)) return err(Failure::wrongDomain);
  auto payload = base64_decode(envelope.payload.toStdString());
  if (!payload) return err(Failure::malformed);
  auto signature = base64_decode(envelope.signature.toStdString());
  if (!signature) return err(Failure::malformed);

  // The message is built from kDomain and the payload, not from the text in the envelope, so the
  // signature has to cover this domain.
  const std::string_view domain = kDomain;
  auto message = directory::signed_message(
      std::span(reinterpret_cast<const std::uint8_t*>(domain.data()), domain.size()), *payload);
  // The length is tested before the verify call because libsodium takes no signature length and
  // reads crypto_sign_BYTES bytes from the pointer.
  if (sodium_init() < 0 || signature->size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(signature->data(), message.data(), message.size(),
                                  publicKey.data()) != 0) {
    return err(Failure::badSignature);
  }

  auto document = decodeDirectory(QByteArray(reinterpret_cast<const char*>(payload->data()),
                                             static_cast<qsizetype>(payload->size())));
  if (!document) return err(Failure::malformed);
  if (document->schemaVersion != kSchemaVersion) return err(Failure::unsupportedSchema);
  // The expiry must lie strictly after now: with both at 1800000000 the directory is expired.
  if (!(static_cast<double>(document->expiresAt) > seconds(now))) return err(Failure::expired);
  // The same serial passes, so an unchanged directory can be fetched again: after 42, 42 is
  // accepted and 41 refused. With lastSerial 0 no serial is too old.
  if (document->serial < lastSerial) return err(Failure::rollback);
  return std::move(*document);
}

Result<QByteArray, std::string> relaysJSON(const std::vector<Relay>& relays) {
  json out = json::array();
  for (const Relay& relay : relays) {
    // Weight 0 takes a relay out of the export. The weight itself isn't written, so a reader of
    // the result couldn't filter on it.
    if (relay.weight == 0) continue;
    json endpoints = json::array();
    for (const Endpoint& e : relay.endpoints) {
      json ep = json::object();
      ep["transport"] = e.transport;
      ep["host"] = e.host;
      ep["port"] = e.port;
      if (e.portRangeEnd) ep["portRangeEnd"] = *e.portRangeEnd;
      if (e.wgPublicKey) ep["wgPublicKey"] = *e.wgPublicKey;
      // An empty address list is treated like a missing one: the name is left out.
      if (e.addrs && !e.addrs->empty()) ep["addrs"] = *e.addrs;
      endpoints.push_back(std::move(ep));
    }
    out.push_back(json{{"endpoints", std::move(endpoints)}, {"relayId", relay.id}});
  }
  return write(out);
}

Result<QByteArray, std::string> issuerKeysJSON(const std::optional<std::vector<IssuerKey>>& keys,
                                               Clock::time_point now) {
  // A missing key list and a list with no usable key both give [] as the result.
  json out = json::array();
  if (keys) {
    for (const IssuerKey& k : *keys) {
      if (k.keyClass != "standard") continue;
      // A key whose notAfter equals the current second is already dropped.
      if (!(static_cast<double>(k.notAfter) > seconds(now))) continue;
      out.push_back(json{{"class", k.keyClass},
                         {"key_id", k.keyId},
                         {"not_after", k.notAfter},
                         {"public_key", k.publicKey}});
    }
  }
  return write(out);
}

}  // namespace veskar::DirectorySync
