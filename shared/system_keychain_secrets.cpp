// Applying secrets updates to the extension's keychain.
#include "shared/system_keychain_secrets.h"

namespace veskar::SystemKeychainSecrets {

using keychain::kItemNotFound;
using keychain::kSuccess;
using keychain::Status;

keychain::Query query(std::string_view service) {
  return {std::string(service), std::nullopt};
}

std::optional<SecretBytes> read(keychain::Keychain& k, std::string_view service) {
  SecretBytes out;
  if (k.copyData(query(service), &out) != kSuccess) return std::nullopt;
  return out;
}

Status status(keychain::Keychain& k, std::string_view service) {
  return k.probe(query(service));
}

Status delete_(keychain::Keychain& k, std::string_view service) {
  for (int i = 0; i < maxDeletes; ++i) {
    Status s = k.remove(query(service));
    if (s == kItemNotFound) return kSuccess;
    if (s != kSuccess) return s;
  }
  return kSuccess;
}

Status write(keychain::Keychain& k, std::span<const std::uint8_t> bytes, std::string_view service) {
  Status s = k.update(query(service), bytes);
  if (s == kSuccess) return kSuccess;
  if (s != kItemNotFound) (void)delete_(k, service);
  return k.add({std::string(service), "", itemLabel}, bytes);
}

namespace {

// Reads one item for planning. Besides the bytes it says whether the read failed for a reason
// other than a missing item, in which case the item may well exist.
std::optional<SecretBytes> read_for_plan(keychain::Keychain& k, std::string_view service,
                                         bool& unreadable) {
  SecretBytes out;
  Status s = k.copyData(query(service), &out);
  unreadable = s != kSuccess && s != kItemNotFound;
  if (s != kSuccess) return std::nullopt;
  return out;
}

Status carry_out(keychain::Keychain& k, const TunnelSecretsPolicy::Change& change,
                 std::string_view service) {
  using Kind = TunnelSecretsPolicy::Change::Kind;
  switch (change.kind) {
    case Kind::keep:
      return kSuccess;
    case Kind::write:
      return write(k, change.bytes.reveal(), service);
    case Kind::delete_:
      return delete_(k, service);
  }
  return kSuccess;
}

}  // namespace

Applied apply(keychain::Keychain& k, const TunnelSecretsUpdate& update) {
  bool wgUnreadable = false;
  bool credentialUnreadable = false;
  auto storedWg = read_for_plan(k, wgDeviceService, wgUnreadable);
  auto storedCredential = read_for_plan(k, tokenCredentialService, credentialUnreadable);
  Applied applied;
  applied.plan = TunnelSecretsPolicy::plan(storedWg, storedCredential, update);
  // An item that could not be read may still be stored: an update that removes it must still
  // delete it, and report that delete's outcome, rather than keep it and claim success.
  if (!update.wgDevice && wgUnreadable) {
    applied.plan.wgDevice = TunnelSecretsPolicy::Change::delete_();
  }
  if (!update.tokenCredential && credentialUnreadable) {
    applied.plan.tokenCredential = TunnelSecretsPolicy::Change::delete_();
    // A credential that may be going away takes its spare tokens with it.
    applied.plan.dropTokens = true;
  }
  applied.wgStatus = carry_out(k, applied.plan.wgDevice, wgDeviceService);
  applied.credentialStatus = carry_out(k, applied.plan.tokenCredential, tokenCredentialService);
  return applied;
}

}  // namespace veskar::SystemKeychainSecrets
