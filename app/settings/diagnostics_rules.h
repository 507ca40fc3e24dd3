// The rules of the test builds' diagnostics section: when it is shown, and the texts of its
// keychain read-out (where each item was found, the device key's fingerprints and whether the
// key registered with the device credential matches the stored private key).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/secrets/keychain_store.h"

namespace veskar::diagnostics {

// The build's switch (an information value, "YES" in any letter case enables it) and the name
// of the store receipt that test builds carry.
inline constexpr char kFlagKey[] = "VESKARDiagnostics";
inline constexpr char kTestReceiptName[] = "sandboxReceipt";
// The information value holding the path of the receipt file the build carries.
inline constexpr char kReceiptKey[] = "VESKARStoreReceipt";

bool isAvailable(const std::optional<std::string>& flag,
                 const std::optional<std::string>& receiptName);
// The rule over this program's information values, read again at each call.
bool isAvailable();
// A build without the section clears the HTTP/3 switch a test build may have left on.
void resetIfUnavailable();

// Where one keychain read found its item: a refusal's status, "none", or the group's kind.
std::string groupLabel(const SecretLookup& read, const std::optional<std::string>& group);

// The standard Base64 public key of a stored WireGuard device record; nothing when the record or
// its private key cannot be decoded.
std::optional<std::string> deviceKey(const SecretLookup& wgDeviceRead);
// The public key registered with a stored device credential; nothing when it cannot be decoded.
std::optional<std::string> registeredKey(const SecretLookup& deviceCredentialRead);

// A key's first 8 characters (a shorter key whole).
std::string fingerprint(std::string_view key);
// Row 2's value: the group label, the registered key's fingerprint and, when the device key is
// known too, whether the two keys are equal in full.
std::string credentialValue(const std::string& group, const std::optional<std::string>& registered,
                            const std::optional<std::string>& device);

struct Row {
  std::string label;
  std::string value;
  bool operator==(const Row&) const = default;
};

// The three rows from the reads of the WireGuard device, the device credential and the token
// credential, in that order.
std::vector<Row> keychainRows(const KeychainStore::Inspection& wgDevice,
                              const KeychainStore::Inspection& deviceCredential,
                              const KeychainStore::Inspection& tokenCredential);

}  // namespace veskar::diagnostics
