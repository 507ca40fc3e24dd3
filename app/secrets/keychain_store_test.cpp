// The keychain store's rules over an in-memory keychain: which copy reads win, how the account
// number is written and migrated, and what a refusing keychain gives.
#include "app/secrets/keychain_store.h"

#include <gtest/gtest.h>

#include "platform/info.h"

namespace veskar {
namespace {

// Exercises KeychainStore through a fixture that shares one MemoryKeychainBackend with the store.
// Tests plant items straight into the keychain or write through the store, flip the refusal
// switches, and then compare what reads return with the copies that remain. Each test gets a new
// fixture, so no items or switches carry over between them.
Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Builds an item without going through the store, so a test can plant states such as two copies
// with different numbers. The account stays unset, as in the items the store adds itself.
KeychainItem stored(SecretItem item, std::string_view data, bool synchronizable,
                    std::optional<std::string> group = std::nullopt) {
  KeychainItem entry;
  entry.service = SecretItems::service(item);
  entry.synchronizable = synchronizable;
  entry.accessGroup = std::move(group);
  entry.data = SecretBytes(bytes(data));
  return entry;
}

class KeychainStoreTest : public ::testing::Test {
 protected:
  // Must stay declared before store: members are initialised in declaration order, and store is
  // built from this pointer.
  std::shared_ptr<MemoryKeychainBackend> keychain = std::make_shared<MemoryKeychainBackend>();
  KeychainStore store{keychain};

  // Lists each account number copy as its text and synchronised flag, in keychain order, so one
  // comparison checks count, content and kind. Planted copies need data, because it is
  // dereferenced unchecked.
  std::vector<std::pair<std::string, bool>> accountCopies() const {
    std::vector<std::pair<std::string, bool>> copies;
    for (const auto& item : keychain->items) {
      if (item.service != "com.veskar.ios.account") continue;
      auto data = item.data->reveal();
      copies.emplace_back(std::string(data.begin(), data.end()), item.synchronizable);
    }
    return copies;
  }
};

TEST_F(KeychainStoreTest, ReadsPreferTheDeviceOnlyAccountNumber) {
  keychain->items.push_back(stored(SecretItem::accountNumber, "synced", true));
  EXPECT_EQ(store.read(SecretItem::accountNumber), SecretBytes(bytes("synced")));
  // Added second on purpose: picking by position would still give "synced".
  keychain->items.push_back(stored(SecretItem::accountNumber, "local", false));
  EXPECT_EQ(store.read(SecretItem::accountNumber), SecretBytes(bytes("local")));
  EXPECT_EQ(store.lookup(SecretItem::accountNumber)->value(), SecretBytes(bytes("local")));
  // Diagnostics see the first match the keychain returns.
  EXPECT_EQ(store.inspect(SecretItem::accountNumber).state->value(), SecretBytes(bytes("synced")));
  store.migrate();  // different numbers: both stay
  EXPECT_EQ(accountCopies().size(), 2u);
}

TEST_F(KeychainStoreTest, OtherItemsIgnoreSynchronisedCopies) {
  keychain->items.push_back(stored(SecretItem::wgDevice, "synced", true));
  // The query asks for unsynchronised items only, finds none, and so gives an empty lookup, not an
  // error.
  EXPECT_FALSE(store.lookup(SecretItem::wgDevice).has_value());
}

TEST_F(KeychainStoreTest, AccountNumberWriteLeavesOneCopy) {
  struct Row {
    const char* name;
    std::vector<KeychainItem> before;
    std::optional<keychain::Status> failSyncAdds;
    std::vector<std::pair<std::string, bool>> after;
  };
  // With both copies present, "old-sync" is updated in place and "old-local" deleted. Where
  // synchronised adds are refused, the number is added as a device-only copy, or the existing
  // device-only copy is updated.
  const Row rows[] = {
      {"empty keychain", {}, std::nullopt, {{"new", true}}},
      {"both copies",
       {stored(SecretItem::accountNumber, "old-sync", true),
        stored(SecretItem::accountNumber, "old-local", false)},
       std::nullopt,
       {{"new", true}}},
      {"device-only copy",
       {stored(SecretItem::accountNumber, "old", false)},
       std::nullopt,
       {{"new", true}}},
      {"no synchronised adds", {}, -25293, {{"new", false}}},
      {"no synchronised adds, device copy",
       {stored(SecretItem::accountNumber, "old", false)},
       -25293,
       {{"new", false}}},
  };
  for (const Row& row : rows) {
    // Items and the switch are both assigned for each row, so nothing is left over from the row
    // before.
    keychain->items = row.before;
    keychain->failSyncAdds = row.failSyncAdds;
    EXPECT_TRUE(store.write(bytes("new"), SecretItem::accountNumber)) << row.name;
    EXPECT_EQ(accountCopies(), row.after) << row.name;
    EXPECT_EQ(store.read(SecretItem::accountNumber), SecretBytes(bytes("new"))) << row.name;
  }
}

TEST_F(KeychainStoreTest, FailedAccountNumberWriteKeepsTheOldNumber) {
  keychain->items.push_back(stored(SecretItem::accountNumber, "old", false));
  // The switch hits both attempts: the synchronised add fails, then the update of the device-only
  // copy. No delete is reached, so "old" survives and the second status is returned.
  keychain->failWrites = -61;  // errSecWrPerm
  auto written = store.write(bytes("new"), SecretItem::accountNumber);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().status, -61);
  EXPECT_EQ(store.read(SecretItem::accountNumber), SecretBytes(bytes("old")));
}

TEST_F(KeychainStoreTest, WriteUpdatesInPlaceOrAddsDeviceOnly) {
  ASSERT_TRUE(store.write(bytes("one"), SecretItem::wgDevice));
  ASSERT_EQ(keychain->items.size(), 1u);
  EXPECT_FALSE(keychain->items[0].synchronizable);
  EXPECT_EQ(keychain->items[0].accessible, Accessibility::afterFirstUnlockThisDeviceOnly);
  // The store never sets a label, so finding it after the second write proves the item was
  // updated, not deleted and added again.
  keychain->items[0].label = "kept";
  ASSERT_TRUE(store.write(bytes("two"), SecretItem::wgDevice));
  ASSERT_EQ(keychain->items.size(), 1u);
  EXPECT_EQ(keychain->items[0].label, "kept");
  EXPECT_EQ(keychain->items[0].data, SecretBytes(bytes("two")));
}

TEST_F(KeychainStoreTest, LockedKeychainRefusesWithItsStatus) {
  keychain->items.push_back(stored(SecretItem::wgDevice, "device", false));
  keychain->locked = true;
  auto found = store.lookup(SecretItem::wgDevice);
  // A refusal is a present lookup holding an error, while a missing item would be an empty one.
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->error().status, -25308);
  EXPECT_FALSE(store.read(SecretItem::wgDevice).has_value());
  // write stops at the error from its own lookup, before its delete or add.
  auto written = store.write(bytes("other"), SecretItem::wgDevice);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().status, -25308);
  store.remove(SecretItem::wgDevice);  // ignored
  keychain->locked = false;
  EXPECT_EQ(store.read(SecretItem::wgDevice), SecretBytes(bytes("device")));
}

TEST_F(KeychainStoreTest, MissingEntitlementRetriesOnlyTheAccountNumberWithoutGroup) {
  // Has to run before the first access group is asked for, since later changes to these values are
  // not seen.
  info::set_values({{SecretItems::accountGroupInfoKey, Value("team.accounts")}});
  keychain->refuseGroups = true;
  // The group values are read once per process; the token credential always has the app group.
  auto written = store.write(bytes("credential"), SecretItem::tokenCredential);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().status, -34018);
  // Holds with or without an account group: with one, the first add is refused and the retry drops
  // the group; without one, the first add already succeeds.
  EXPECT_EQ(store.add(bytes("1234"), SecretItem::accountNumber, true), 0);
}

TEST_F(KeychainStoreTest, MigrateMovesADeviceOnlyNumberToASynchronisedCopy) {
  keychain->items.push_back(stored(SecretItem::accountNumber, "1234", false));
  store.migrate();
  // The flag changed from false to true and only one copy is left, so the number was added as
  // synchronised before the old copy went.
  EXPECT_EQ(accountCopies(), (std::vector<std::pair<std::string, bool>>{{"1234", true}}));
  // Equal copies: the device-only one goes.
  keychain->items.push_back(stored(SecretItem::accountNumber, "1234", false));
  store.migrate();
  EXPECT_EQ(accountCopies(), (std::vector<std::pair<std::string, bool>>{{"1234", true}}));
  // A synchronised add that fails leaves the device-only copy.
  keychain->items = {stored(SecretItem::accountNumber, "5678", false)};
  keychain->failSyncAdds = -25293;
  store.migrate();
  EXPECT_EQ(accountCopies(), (std::vector<std::pair<std::string, bool>>{{"5678", false}}));
}

// Pins the names items are stored under; with a changed service name, queries would no longer find
// items already in a keychain.
TEST(SecretItemTest, ServicesAndGroups) {
  EXPECT_EQ(SecretItems::service(SecretItem::accountNumber), "com.veskar.ios.account");
  EXPECT_EQ(SecretItems::service(SecretItem::dismissedSyncedNumber),
            "com.veskar.ios.dismissed-synced-account");
  // The same string as AppKeychainTokenCacheBackend::service, which lets this item's query reach
  // the spare tokens.
  EXPECT_EQ(SecretItems::service(SecretItem::prefetchedTokens), "com.veskar.ios.prefetched-token");
  EXPECT_EQ(SecretItems::accessGroup(SecretItem::deviceCredential), std::nullopt);
  EXPECT_EQ(SecretItems::accessGroup(SecretItem::wgDevice), "com.veskar.mac.shared");
}

}  // namespace
}  // namespace veskar
