// The extension's rule that turns a secrets update and what it already stores into one change per
// keychain item, and decides whether spare tokens go and whether the carrying session ends.
#pragma once

#include <optional>

#include "platform/secret.h"
#include "shared/tunnel_secrets.h"

namespace veskar::TunnelSecretsPolicy {

struct Change {
  enum class Kind { write, keep, delete_ };
  Kind kind = Kind::keep;
  SecretBytes bytes;  // only for write

  static Change write(SecretBytes b) { return {Kind::write, std::move(b)}; }
  static Change keep() { return {Kind::keep, {}}; }
  static Change delete_() { return {Kind::delete_, {}}; }
  bool operator==(const Change&) const = default;
};

struct Plan {
  Change wgDevice;
  Change tokenCredential;
  bool dropTokens = false;
  bool endSession = false;
  bool operator==(const Plan&) const = default;
};

// The change for one item: `incoming` is the update's value, `stored` what the keychain holds.
Change change(const std::optional<SecretBytes>& incoming, const std::optional<SecretBytes>& stored);

Plan plan(const std::optional<SecretBytes>& storedWgDevice,
          const std::optional<SecretBytes>& storedCredential, const TunnelSecretsUpdate& update);

}  // namespace veskar::TunnelSecretsPolicy
