// Directory verification: trusted-key parsing, the signed-envelope check, then the host's view of
// the directory.
#include "trust/verify_directory.h"

#include "platform/base64.h"
#include "platform/text.h"
#include "trust/trust_store.h"

namespace veskar {
namespace {

constexpr std::size_t kCountryLength = 2;
constexpr std::size_t kMaxCityLength = 16;

// Spelled out as ranges so the locale plays no part and no byte of a multi-byte UTF-8 character
// passes as a letter.
bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

// Gives an empty string for anything but two ASCII letters after trimming: " US " becomes "us",
// while "USA" and "U1" become empty. The relay itself is kept either way.
std::string normalise_country(std::string_view raw) {
  const auto text = trim_whitespace(raw);
  if (text.size() != kCountryLength) return {};
  for (char c : text) {
    if (!is_ascii_letter(c)) return {};
  }
  return lower(text);
}

// The length is counted in bytes after trimming. One unsuitable character empties the whole value
// instead of being dropped: "Ber1\t" becomes "ber1", but "new york" becomes empty because of the
// inner space.
std::string normalise_city(std::string_view raw) {
  const auto text = trim_whitespace(raw);
  if (text.empty() || text.size() > kMaxCityLength) return {};
  for (char c : text) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c)) return {};
  }
  return lower(text);
}

// Addresses are written out again from their parsed form, so hosts get canonical text and not the
// spelling used in the directory.
RelayEndpoint to_relay_endpoint(const Endpoint& endpoint) {
  RelayEndpoint out;
  out.transport = to_core_transport(endpoint.transport);
  out.host = endpoint.host;
  out.port = endpoint.port;
  out.port_range_end = endpoint.port_range_end;
  out.wg_public_key = endpoint.wg_public_key;
  out.addrs.reserve(endpoint.addrs.size());
  for (const auto& addr : endpoint.addrs) out.addrs.push_back(addr.to_string());
  return out;
}

std::vector<Ed25519PublicKey> usable_keys(const std::vector<std::string>& texts) {
  std::vector<Ed25519PublicKey> keys;
  for (const auto& text : texts) {
    auto bytes = base64_decode(trim_whitespace(text));
    // The size test must come before the copy below, which writes into a fixed-size key and would
    // overrun it with longer input.
    if (!bytes || bytes->size() != kEd25519KeySize) continue;
    Ed25519PublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    if (!directory::decodes_to_curve_point(key)) continue;
    keys.push_back(key);
  }
  return keys;
}

}  // namespace

Result<VerifiedDirectory, AccountError> verify_directory(
    std::string_view envelope_json, const std::vector<std::string>& trusted_keys, std::uint64_t now,
    std::uint64_t have_serial) {
  auto keys = usable_keys(trusted_keys);
  if (keys.empty()) return err(AccountError{AccountError::NoTrustedKey, {}});
  const TrustStore store(std::move(keys));

  auto envelope = read_signed(envelope_json);
  if (!envelope) return err(AccountError{AccountError::Directory, "envelope_json"});

  // open_directory wants a serial above last_serial, so passing one less lets the held serial
  // through again: holding 5 passes 4, which accepts 5 and refuses 4. Zero is kept as it is,
  // because subtracting from it would wrap to the largest value and refuse every directory.
  const std::uint64_t last_serial = have_serial == 0 ? 0 : have_serial - 1;
  auto directory = store.open_directory(*envelope, now, last_serial);
  if (!directory) {
    return err(AccountError{AccountError::Directory, std::string(directory.error().reason_code())});
  }

  VerifiedDirectory out;
  out.serial = directory->serial;
  out.expires_at = directory->expires_at;
  for (const auto& relay : directory->relays) {
    // Skipping here, before either push_back, keeps relays and locations in step, so the same
    // index means the same relay in both. Relay ids may repeat and cannot replace the index.
    if (relay.weight == 0 || relay.endpoints.empty()) continue;
    RelayConfig config;
    config.relay_id = relay.id;
    config.endpoints.reserve(relay.endpoints.size());
    for (const auto& endpoint : relay.endpoints)
      config.endpoints.push_back(to_relay_endpoint(endpoint));
    out.relays.push_back(std::move(config));
    out.locations.push_back(
        RelayLocation{relay.id, normalise_country(relay.country), normalise_city(relay.city)});
  }
  for (const auto& key : directory->issuer_keys) {
    // A key whose not_after equals now is already too old; now + 1 is the earliest that is
    // exported.
    if (key.class_ != TokenClass::standard || key.not_after <= now) continue;
    out.issuer_keys_json.push_back(write_issuer_key(key));
  }
  return out;
}

}  // namespace veskar
