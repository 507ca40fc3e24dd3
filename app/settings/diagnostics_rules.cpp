// The diagnostics section's rules and the texts of its keychain rows.
#include "app/settings/diagnostics_rules.h"

#include <QByteArray>
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "app/account/account_store.h"
#include "platform/info.h"
#include "shared/veskar_shared.h"

namespace veskar::diagnostics {

namespace {

// Decides whether the diagnostics section is available and turns keychain reads into its three
// text rows. Each row starts with a group label; the first two add a short key fingerprint when
// the stored record can be decoded. The device key from the first row is also compared with the
// key in the device credential. A read that is absent, refused or undecodable yields no key, so
// its row simply ends sooner.
const SecretBytes* bytesOf(const SecretLookup& read) {
  if (!read || !read->ok()) return nullptr;
  return &read->value();
}

QByteArray asByteArray(const SecretBytes& bytes) {
  const auto data = bytes.reveal();
  return QByteArray(reinterpret_cast<const char*>(data.data()),
                    static_cast<qsizetype>(data.size()));
}

constexpr std::string_view kSeparator = " \u00B7 ";

}  // namespace

bool isAvailable(const std::optional<std::string>& flag,
                 const std::optional<std::string>& receiptName) {
  if (!flag || !receiptName) return false;
  std::string upper = *flag;
  // toupper is defined only for unsigned char values and EOF, so the lambda takes its argument as
  // unsigned char.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper == "YES" && *receiptName == kTestReceiptName;
}

bool isAvailable() {
  std::optional<std::string> receiptName;
  if (auto receipt = info::string_value(kReceiptKey)) {
    // Only the file name counts; the receipt's directory plays no part in the rule.
    receiptName = std::filesystem::path(*receipt).filename().string();
  }
  return isAvailable(info::string_value(kFlagKey), receiptName);
}

void resetIfUnavailable() {
  // The setter is called only when the switch is on, so an ordinary start writes nothing.
  if (!isAvailable() && VESKARShared::withoutHTTP3()) VESKARShared::setWithoutHTTP3(false);
}

std::string groupLabel(const SecretLookup& read, const std::optional<std::string>& group) {
  // A refusal is tested first, since the group says nothing then: status -25308 gives "unreadable
  // (-25308)".
  if (read && !read->ok()) {
    return "unreadable (" + std::to_string(read->error().status) + ")";
  }
  if (!read) return "none";
  if (!group) return "default group";
  if (group->ends_with(".tunnel-shared")) return "tunnel-shared";
  // Compared in full before the suffix test below, so an app group that also ended in
  // ".com.veskar.ios" would still be labelled "appGroup".
  if (*group == VESKARShared::appGroup()) return "appGroup";
  if (group->ends_with(".com.veskar.ios")) return "app (default)";
  return "other group";
}

std::optional<std::string> deviceKey(const SecretLookup& wgDeviceRead) {
  // Points into the caller's lookup, so it must not outlive that argument.
  const SecretBytes* bytes = bytesOf(wgDeviceRead);
  if (!bytes) return std::nullopt;
  auto record = AccountStore::WgDeviceRecord::decode(asByteArray(*bytes));
  if (!record) return std::nullopt;
  // The record holds the private key; the public key shown is derived from it.
  auto key = publicKeyOf(record->privateKey);
  if (!key) return std::nullopt;
  return key->toStdString();
}

std::optional<std::string> registeredKey(const SecretLookup& deviceCredentialRead) {
  const SecretBytes* bytes = bytesOf(deviceCredentialRead);
  if (!bytes) return std::nullopt;
  auto device = AccountStore::StoredDevice::decode(asByteArray(*bytes));
  if (!device) return std::nullopt;
  return device->publicKey.toStdString();
}

std::string fingerprint(std::string_view key) {
  return std::string(key.substr(0, 8));
}

std::string credentialValue(const std::string& group, const std::optional<std::string>& registered,
                            const std::optional<std::string>& device) {
  std::string value = group;
  if (!registered) return value;
  value += kSeparator;
  value += fingerprint(*registered);
  // Compares whole keys, not fingerprints: "abcdefgh1" and "abcdefgh2" both show as "abcdefgh" but
  // give "(DIFFERENT KEY)". Without a device key no verdict is added.
  if (device) value += *device == *registered ? " (matches)" : " (DIFFERENT KEY)";
  return value;
}

std::vector<Row> keychainRows(const KeychainStore::Inspection& wgDevice,
                              const KeychainStore::Inspection& deviceCredential,
                              const KeychainStore::Inspection& tokenCredential) {
  // Derived once and used twice: for the first row's fingerprint and for the comparison in the
  // second.
  const auto device = deviceKey(wgDevice.state);
  std::string first = groupLabel(wgDevice.state, wgDevice.accessGroup);
  if (device) first += std::string(kSeparator) + fingerprint(*device);
  return {
      {"wg-device", first},
      {"Device credential",
       credentialValue(groupLabel(deviceCredential.state, deviceCredential.accessGroup),
                       registeredKey(deviceCredential.state), device)},
      {"Token credential", groupLabel(tokenCredential.state, tokenCredential.accessGroup)},
  };
}

}  // namespace veskar::diagnostics
