// JSON forms of the secrets update and receipt. Secret bytes travel as standard Base64; the
// intermediate texts are zeroed once used.
#include "shared/tunnel_secrets.h"

#include "platform/base64.h"
#include "shared/json_fields.h"

namespace veskar {

using json_fields::json;

namespace {

// The JSON value takes its own copy of the text, so zeroing the local string leaves the returned
// value intact.
json secret_text(const SecretBytes& bytes) {
  std::string text = base64_encode(bytes.reveal());
  json j = text;
  secure_clear(text);
  return j;
}

// Reads an optional Base64 secret; sets `bad` on a wrong type or bad Base64.
std::optional<SecretBytes> secret_field(const json& j, const char* key, bool& bad) {
  auto field = json_fields::string(j, key);
  if (field.bad) {
    bad = true;
    return std::nullopt;
  }
  // A missing or null field means no secret and leaves `bad` alone, which keeps "none" apart from
  // "malformed".
  if (!field.value) return std::nullopt;
  auto bytes = base64_decode(*field.value);
  // Zeroed before the result is checked, so text that failed to decode is wiped too.
  secure_clear(*field.value);
  if (!bytes) {
    bad = true;
    return std::nullopt;
  }
  return SecretBytes(std::move(*bytes));
}

}  // namespace

std::string TunnelSecretsUpdate::description() const {
  return "TunnelSecretsUpdate(generation: " + std::to_string(generation) +
         ", wgDevice: " + (wgDevice ? "present" : "none") +
         ", tokenCredential: " + (tokenCredential ? "present" : "none") +
         ", dropTokens: " + (dropTokens ? "true" : "false") + ")";
}

// An absent secret is left out, while generation and dropTokens are always written because
// fromJson refuses an update without them.
json TunnelSecretsUpdate::toJson() const {
  json j = json::object();
  j["generation"] = generation;
  if (wgDevice) j["wgDevice"] = secret_text(*wgDevice);
  if (tokenCredential) j["tokenCredential"] = secret_text(*tokenCredential);
  j["dropTokens"] = dropTokens;
  return j;
}

std::optional<TunnelSecretsUpdate> TunnelSecretsUpdate::fromJson(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto generation = json_fields::u64(j, "generation");
  auto drop = json_fields::boolean(j, "dropTokens");
  if (!generation.value || !drop.value) return std::nullopt;
  // One flag serves both secrets. It is only ever raised, so a single check after both reads is
  // enough, and one malformed secret rejects the whole update instead of passing for an absent
  // one.
  bool bad = false;
  TunnelSecretsUpdate out;
  out.generation = *generation.value;
  out.dropTokens = *drop.value;
  out.wgDevice = secret_field(j, "wgDevice", bad);
  out.tokenCredential = secret_field(j, "tokenCredential", bad);
  if (bad) return std::nullopt;
  return out;
}

std::optional<Bytes> TunnelSecretsUpdate::encoded() const {
  std::string text = json_fields::dump(toJson());
  // The bytes must be copied out before the text is zeroed.
  Bytes out(text.begin(), text.end());
  secure_clear(text);
  return out;
}

std::optional<TunnelSecretsUpdate> TunnelSecretsUpdate::decode(
    std::span<const std::uint8_t> bytes) {
  return fromJson(json_fields::parse(bytes));
}

std::optional<TunnelSecretsUpdate> TunnelSecretsUpdate::from(
    const std::optional<ValueDictionary>& options) {
  if (!options || options->empty()) return std::nullopt;
  auto it = options->find(optionKey);
  if (it == options->end()) return std::nullopt;
  // An entry of another type gives null here, so the same JSON carried as a string is refused, not
  // converted.
  const Bytes* data = it->second.asData();
  if (data == nullptr) return std::nullopt;
  return decode(*data);
}

std::string TunnelSecretsReceipt::encode() const {
  // Each inner pair starts with a string, so nlohmann/json builds an object here and not an array
  // of arrays.
  return json_fields::dump(json{{"generation", generation}, {"stored", stored}});
}

std::optional<TunnelSecretsReceipt> TunnelSecretsReceipt::decode(
    std::span<const std::uint8_t> bytes) {
  json j = json_fields::parse(bytes);
  if (!j.is_object()) return std::nullopt;
  auto generation = json_fields::u64(j, "generation");
  auto stored = json_fields::boolean(j, "stored");
  // A receipt lacking either field is no receipt at all; a missing "stored" is not read as false.
  if (!generation.value || !stored.value) return std::nullopt;
  return TunnelSecretsReceipt{*generation.value, *stored.value};
}

}  // namespace veskar
