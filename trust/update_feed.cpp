// Reading and verifying the signed update feed, and checking artifacts against it.
#include "trust/update_feed.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "platform/hex.h"

namespace veskar {
namespace {

using nlohmann::json;
using Code = UpdateFeedError::Code;

Err<UpdateFeedError> fail(Code code, std::string reason) {
  return err(UpdateFeedError{code, std::move(reason)});
}

// The false argument turns parse exceptions off, so bad text comes back as a discarded value.
// Arrays and scalars are refused too, which lets callers look up members straight away.
std::optional<json> parse(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Null means absent or not a string. The pointer refers into j, so j must outlive it and stay
// unchanged.
const std::string* stringMember(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// A negative number, a fraction or an integer above 64 bits is not stored as unsigned by the
// parser, so -1 and 1.0 both give nullopt.
std::optional<std::uint64_t> unsignedMember(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Versions end up in file names and the package manager's arguments: a plain, short token only.
bool plainVersion(std::string_view v) {
  // The first character must be a letter or digit, so a version cannot look like an option: "-rf"
  // is refused, "1.2.0~rc1" passes. The casts are needed because isalnum is undefined for negative
  // char values.
  if (v.empty() || v.size() > 64 || !std::isalnum(static_cast<unsigned char>(v.front())))
    return false;
  for (char c : v)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+' &&
        c != '~')
      return false;
  return true;
}

// The form of an artifact's address: a literal "https://", a host, printable ASCII only. Whoever
// fetches it parses it in full before any request.
bool plainHttpsURL(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() > 2048 || !url.starts_with(scheme) || url.size() == scheme.size()) return false;
  // The host comes first: no path, query, fragment, user part or port in its place.
  if (std::string_view("/?#@:").find(url[scheme.size()]) != std::string_view::npos) return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
      return false;
  return true;
}

std::optional<UpdateItem> readItem(const json& j) {
  if (!j.is_object()) return std::nullopt;
  const std::string* version = stringMember(j, "version");
  const std::string* url = stringMember(j, "url");
  const std::string* sha = stringMember(j, "sha256");
  const std::string* signature = stringMember(j, "signature");
  std::optional<std::uint64_t> build = unsignedMember(j, "build");
  std::optional<std::uint64_t> length = unsignedMember(j, "length");
  if (!version || !url || !sha || !signature || !build || !length) return std::nullopt;
  // UpdateItem holds the build as a signed 64-bit number, so anything above INT64_MAX is refused
  // before the cast below could turn it negative.
  if (!plainVersion(*version) || !plainHttpsURL(*url) || *length == 0 ||
      *build > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  std::optional<Bytes> hash = hex_decode(*sha);
  std::optional<Bytes> sig = base64_decode(*signature);
  // The sizes are fixed here because ArtifactVerifier::finish later hands the signature to
  // libsodium as a bare pointer, with no length.
  if (!hash || hash->size() != crypto_hash_sha256_BYTES || !sig || sig->size() != crypto_sign_BYTES)
    return std::nullopt;
  return UpdateItem{
      *version,       static_cast<std::int64_t>(*build), *url, *length, std::move(*hash),
      std::move(*sig)};
}

}  // namespace

namespace update_feed {

// Nothing from the payload is parsed until the signature over its decoded bytes has verified.
// Expiry and serial are then checked before the items, and the first failure ends the call, so a
// caller never gets a partly read feed.
Result<UpdateFeed, UpdateFeedError> read(std::string_view envelope, const TrustedFeedKeys& keys,
                                         Date now, std::optional<std::uint64_t> lastSerial) {
  if (envelope.size() > maxFeedBytes) return fail(Code::tooLarge, "feed larger than 1 MiB");
  std::optional<json> outer = parse(envelope);
  if (!outer) return fail(Code::malformed, "envelope is not a JSON object");
  // These three pointers refer into outer, which has to stay alive until they are last used.
  const std::string* keyId = stringMember(*outer, "keyId");
  const std::string* payloadText = stringMember(*outer, "payload");
  const std::string* signatureText = stringMember(*outer, "signature");
  if (!keyId || !payloadText || !signatureText)
    return fail(Code::malformed, "envelope lacks keyId, payload or signature");
  // The envelope only names a key; the key bytes come from the caller's map. The length is tested
  // because the verify call below reads a fixed number of bytes.
  auto key = keys.find(*keyId);
  if (key == keys.end() || key->second.size() != crypto_sign_PUBLICKEYBYTES)
    return fail(Code::unknownKey, "feed signed by an untrusted key");
  std::optional<Bytes> payload = base64_decode(*payloadText);
  std::optional<Bytes> signature = base64_decode(*signatureText);
  if (!payload || !signature) return fail(Code::malformed, "payload or signature is not base64");
  // The order of the conditions matters: the signature length must be known before libsodium reads
  // from the pointer.
  if (sodium_init() < 0 || signature->size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(signature->data(), payload->data(), payload->size(),
                                  key->second.data()) != 0)
    return fail(Code::badSignature, "feed signature does not verify");

  // Only signed bytes from here on.
  std::optional<json> feed =
      parse(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!feed) return fail(Code::malformed, "feed is not a JSON object");
  std::optional<std::uint64_t> serial = unsignedMember(*feed, "serial");
  auto expires = feed->find("expires");
  auto items = feed->find("items");
  if (!serial || expires == feed->end() || !expires->is_number() || items == feed->end() ||
      !items->is_array())
    return fail(Code::malformed, "feed lacks serial, expires or items");
  UpdateFeed out{*keyId, *serial, Date::since1970(expires->get<double>()), {}};
  // The feed is already expired at the exact instant of expires.
  if (!(now < out.expires)) return fail(Code::expired, "feed expired");
  // An equal serial passes, so the current feed can be read again: with 7 seen, 7 is accepted and
  // 6 refused. Without a lastSerial the check is skipped.
  if (lastSerial && out.serial < *lastSerial)
    return fail(Code::replayed, "feed serial older than one already seen");
  // One bad item fails the whole feed; it is not skipped.
  for (const json& j : *items) {
    std::optional<UpdateItem> item = readItem(j);
    if (!item) return fail(Code::badItem, "feed item not well formed");
    out.items.push_back(std::move(*item));
  }
  return out;
}

// Reads "id=base64,id=base64". Spaces are not trimmed, and the first bad entry fails the whole
// list.
Result<TrustedFeedKeys, std::string> parse_keys(std::string_view text) {
  if (text.empty()) return err(std::string("no keys"));
  TrustedFeedKeys keys;
  // The loop ends only after an entry with no comma behind it. A trailing comma therefore leaves
  // an empty last entry, which is refused for having no id.
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    // Splits at the first '=', so Base64 padding at the end stays part of the key.
    const std::size_t eq = entry.find('=');
    if (eq == 0 || eq == std::string_view::npos) {
      return err("key entry without id: " + std::string(entry));
    }
    const std::string id(entry.substr(0, eq));
    auto key = base64_decode(entry.substr(eq + 1));
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return err("bad public key for " + id);
    if (!keys.emplace(id, std::move(*key)).second) return err("key id twice: " + id);
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return keys;
}

}  // namespace update_feed

// A cleared key does not fail here; it makes finish report that the signature does not verify.
ArtifactVerifier::ArtifactVerifier(UpdateItem item, Bytes publicKey)
    : item_(std::move(item)), key_(std::move(publicKey)) {
  // Fails only without a usable random source, which verification does not need.
  if (sodium_init() < 0) key_.clear();
  // Both states are fed the same chunks, so the artifact never has to be held in memory whole.
  crypto_hash_sha256_init(&hash_);
  crypto_sign_init(&sign_);
}

// The count grows before the test, so a refused chunk still counts and finish will fail on length
// as well. With a length of 10, chunks of 6 and 5 make 11 and the second returns false without
// being hashed.
bool ArtifactVerifier::update(std::span<const std::uint8_t> bytes) {
  received_ += bytes.size();
  if (received_ > item_.length) return false;
  crypto_hash_sha256_update(&hash_, bytes.data(), bytes.size());
  crypto_sign_update(&sign_, bytes.data(), bytes.size());
  return true;
}

// An empty result means success; a string is the reason for refusal. Call it once, after the last
// update, because finalizing uses up the hash states.
std::optional<std::string> ArtifactVerifier::finish() {
  if (received_ != item_.length) return "artifact length differs from the feed's";
  Bytes hash(crypto_hash_sha256_BYTES);
  crypto_hash_sha256_final(&hash_, hash.data());
  if (hash != item_.sha256) return "artifact SHA-256 differs from the feed's";
  // The multi-part calls verify Ed25519ph, a signature over a prehash, so a plain detached Ed25519
  // signature of the artifact does not pass. The key length is tested first because libsodium
  // reads a fixed size.
  if (key_.size() != crypto_sign_PUBLICKEYBYTES ||
      crypto_sign_final_verify(&sign_, item_.signature.data(), key_.data()) != 0)
    return "artifact signature does not verify";
  return std::nullopt;
}

}  // namespace veskar
