// The diagnostics section's rules: when it shows, the group labels and the keychain rows with
// their fingerprints and match note.
#include "app/settings/diagnostics_rules.h"

#include <gtest/gtest.h>

#include "app/account/account_store.h"
#include "shared/veskar_shared.h"

namespace veskar::diagnostics {
namespace {

// Feeds hand-built keychain lookups to the diagnostics rules and compares the text that comes
// back. A lookup has three states: bytes found, a refusal carrying a status number, and no item
// (an empty optional); the first two have builders here. Device items are encoded by
// AccountStore's own record types, so the rules must decode them before they can compare keys.
// KeychainRows then combines what the smaller tables check apart: the group label, and the note on
// whether two public keys agree.
SecretLookup found(const QByteArray& bytes) {
  return Result<SecretBytes, SecretStoreError>(SecretBytes(std::span(
      reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()))));
}
SecretLookup refused(std::int32_t status) {
  return Result<SecretBytes, SecretStoreError>(err(SecretStoreError{status}));
}

// Two private keys and their public keys (standard Base64 of X25519).
const QString kPrivate = QString(44 - 1, 'A') + "=";
// Keeps the length at 44 characters (5 + 38 + 1), the Base64 size of a 32-byte key. The B falls
// past the first key byte, whose low bits X25519 clamping clears, so it survives and yields a
// different public key.
const QString kOtherPrivate = "AAAAB" + QString(44 - 6, 'A') + "=";

// Holds only the private key: the public key shown in the row has to be derived from it.
KeychainStore::Inspection wgDevice(const QString& privateKey) {
  AccountStore::WgDeviceRecord record;
  record.privateKey = privateKey;
  return {found(record.encode()), "group.x.tunnel-shared"};
}
// Holds the public key directly, as the registered side of the comparison.
KeychainStore::Inspection credential(const QString& publicKey) {
  return {found(AccountStore::StoredDevice{publicKey, "cred"}.encode()), "group.x.tunnel-shared"};
}

TEST(Diagnostics, Availability) {
  struct Row {
    std::optional<std::string> flag;
    std::optional<std::string> receipt;
    bool available;
  };
  // The flag matches in any letter case but is not trimmed ("yes " fails), while the receipt name
  // must match exactly. Either one missing is enough to hide the section.
  const Row rows[] = {
      {"yes", "sandboxReceipt", true},         {"YES", "sandboxReceipt", true},
      {"Yes", "sandboxReceipt", true},         {"yes", "receipt", false},
      {"yes", "sandboxreceipt", false},        {"yes", std::nullopt, false},
      {std::nullopt, "sandboxReceipt", false}, {"no", "sandboxReceipt", false},
      {"yes ", "sandboxReceipt", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flag.value_or("-") + " " + row.receipt.value_or("-"));
    EXPECT_EQ(isAvailable(row.flag, row.receipt), row.available);
  }
}

TEST(Diagnostics, GroupLabels) {
  struct Row {
    SecretLookup read;
    std::optional<std::string> group;
    std::string label;
  };
  // The read result is decided before the group: a refusal shows its status and an absent item is
  // "none", even when a group is given. Group names match at their end, so a team prefix is
  // ignored but a further ".extra" gives "other group". An empty group is not a missing one: "" is
  // "other group", nothing is "default group".
  const Row rows[] = {
      {refused(-25308), "group.x.tunnel-shared", "unreadable (-25308)"},
      {refused(7), std::nullopt, "unreadable (7)"},
      {std::nullopt, std::nullopt, "none"},
      {std::nullopt, "group.x.tunnel-shared", "none"},
      {found("x"), std::nullopt, "default group"},
      {found("x"), "ABC.group.tunnel-shared", "tunnel-shared"},
      {found("x"), VESKARShared::appGroup(), "appGroup"},
      {found("x"), "TEAM.com.veskar.ios", "app (default)"},
      {found("x"), "TEAM.com.veskar.ios.extra", "other group"},
      {found("x"), "", "other group"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(groupLabel(row.read, row.group), row.label);
  }
}

TEST(Diagnostics, MatchNote) {
  struct Row {
    std::optional<std::string> registered;
    std::optional<std::string> device;
    std::string value;
  };
  // The note shows at most eight characters but compares whole keys: ABCDEFGHIJ and ABCDEFGHIK
  // both print ABCDEFGH and still count as different. Without a device key there is no verdict,
  // and without a registered key just the label remains.
  const Row rows[] = {
      {std::nullopt, std::nullopt, "tunnel-shared"},
      {std::nullopt, "ABCDEFGHIJ", "tunnel-shared"},
      {"ABCDEFGHIJ", std::nullopt, "tunnel-shared \u00B7 ABCDEFGH"},
      {"ABCDEFGHIJ", "ABCDEFGHIJ", "tunnel-shared \u00B7 ABCDEFGH (matches)"},
      {"ABCDEFGHIJ", "ABCDEFGHIK", "tunnel-shared \u00B7 ABCDEFGH (DIFFERENT KEY)"},
      {"ABC", "ABC", "tunnel-shared \u00B7 ABC (matches)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(credentialValue("tunnel-shared", row.registered, row.device), row.value);
  }
}

TEST(Diagnostics, KeychainRows) {
  const std::string key = publicKeyOf(kPrivate).value().toStdString();
  const std::string other = publicKeyOf(kOtherPrivate).value().toStdString();
  const std::string sep = " \u00B7 ";
  const KeychainStore::Inspection absent{std::nullopt, std::nullopt};
  // The token's bytes are no device record; its row shows the group label alone.
  const KeychainStore::Inspection token{found("t"), VESKARShared::appGroup()};
  struct Case {
    const char* name;
    KeychainStore::Inspection wg;
    KeychainStore::Inspection device;
    std::string wgValue;
    std::string deviceValue;
  };
  // A record that can't be decoded, or a private key that isn't Base64, costs the row its key text
  // but keeps its group label. A device key that can't be derived also removes the verdict from
  // the credential row.
  const Case cases[] = {
      {"same key", wgDevice(kPrivate), credential(QString::fromStdString(key)),
       "tunnel-shared" + sep + key.substr(0, 8),
       "tunnel-shared" + sep + key.substr(0, 8) + " (matches)"},
      {"other key", wgDevice(kPrivate), credential(QString::fromStdString(other)),
       "tunnel-shared" + sep + key.substr(0, 8),
       "tunnel-shared" + sep + other.substr(0, 8) + " (DIFFERENT KEY)"},
      {"no device item", absent, credential(QString::fromStdString(key)), "none",
       "tunnel-shared" + sep + key.substr(0, 8)},
      {"undecodable records",
       {found("{"), std::nullopt},
       {found("[]"), "TEAM.com.veskar.ios"},
       "default group",
       "app (default)"},
      {"bad private key", wgDevice("not base64"), credential(QString::fromStdString(key)),
       "tunnel-shared", "tunnel-shared" + sep + key.substr(0, 8)},
      {"locked",
       {refused(-25308), std::nullopt},
       {refused(-25308), std::nullopt},
       "unreadable (-25308)",
       "unreadable (-25308)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Vector equality checks the order of the rows as well as their text.
    const std::vector<Row> expected = {{"wg-device", c.wgValue},
                                       {"Device credential", c.deviceValue},
                                       {"Token credential", "appGroup"}};
    EXPECT_EQ(keychainRows(c.wg, c.device, token), expected);
  }
}

}  // namespace
}  // namespace veskar::diagnostics
