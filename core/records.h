// Service records shared by the core, the token code and the directory check, with their strict
// JSON readers: unknown keys skipped, duplicates, missing fields and stray bytes refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_address.h"
#include "platform/result.h"

namespace veskar {

// Transport kind of an endpoint; the numbers are the in-memory order, never written to JSON.
enum class TransportKind : std::uint8_t { wg = 0, wg_obfs = 1, masque_h3 = 2, masque_h2 = 3 };
enum class Hosting : std::uint8_t { dedicated_ram_only = 0, cloud_vm = 1 };
// Class of an issuer key and of every token it signs.
enum class TokenClass : std::uint8_t { standard = 0, dedicated_ip = 1 };

// The JSON case names ("wg", "masque_h3", "dedicated_ip", ...).
std::string_view to_string(TransportKind kind);
std::string_view to_string(Hosting hosting);
std::string_view to_string(TokenClass token_class);
std::optional<TransportKind> transport_kind_from_string(std::string_view name);
std::optional<Hosting> hosting_from_string(std::string_view name);
std::optional<TokenClass> token_class_from_string(std::string_view name);

// One way to reach a relay.
struct Endpoint {
  TransportKind transport = TransportKind::wg;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> port_range_end;
  std::optional<std::string> wg_public_key;
  std::vector<IpAddress> addrs;

  bool operator==(const Endpoint&) const = default;
};

struct Relay {
  std::string id;
  std::string country;
  std::string city;
  Hosting hosting = Hosting::dedicated_ram_only;
  std::vector<Endpoint> endpoints;
  std::uint32_t weight = 0;

  bool operator==(const Relay&) const = default;
};

// One token issuer key; `class_` is the JSON key "class".
struct IssuerKey {
  std::string key_id;
  std::string public_key;
  std::uint64_t not_after = 0;
  TokenClass class_ = TokenClass::standard;

  bool operator==(const IssuerKey&) const = default;
};

// Payload of the signed directory envelope.
struct Directory {
  std::uint32_t schema_version = 0;
  std::uint64_t serial = 0;
  std::uint64_t expires_at = 0;
  std::vector<Relay> relays;
  std::vector<IssuerKey> issuer_keys;

  bool operator==(const Directory&) const = default;
};

// Envelope of a signed document.
struct Signed {
  std::string key_id;
  std::string payload;
  std::string signature;
  std::string domain;

  bool operator==(const Signed&) const = default;
};

// One finalised access token; its JSON form is what the token header value carries.
struct AccessToken {
  TokenClass class_ = TokenClass::standard;
  std::string key_id;
  std::string nonce;
  std::string msg_randomizer;
  std::string signature;

  bool operator==(const AccessToken&) const = default;
};

// Failure of a strict read. The text is for diagnostics only; callers map it to their own reason.
struct RecordError {
  std::string description;
  bool operator==(const RecordError&) const = default;
};

// Each reader takes one complete JSON text: a single value, optionally surrounded by white space.
Result<Signed, RecordError> read_signed(std::string_view json);
Result<Directory, RecordError> read_directory(std::span<const std::uint8_t> json);
Result<Directory, RecordError> read_directory(std::string_view json);
Result<IssuerKey, RecordError> read_issuer_key(std::string_view json);
// Lenient as to key order and unknown keys; the five fields are required exactly once, object form
// only, and the strings are not looked into.
Result<AccessToken, RecordError> read_access_token(std::string_view json);

// Compact JSON with the keys in declaration order.
std::string write_issuer_key(const IssuerKey& key);
std::string write_access_token(const AccessToken& token);

}  // namespace veskar
