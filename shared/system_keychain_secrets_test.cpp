/*
 * Runs secrets updates against keychains that work, fail only on reads, refuse everything or
 * cannot update, and checks both the reported statuses and what is left stored. Most tests seed
 * items through write, call apply or write, then inspect the plan, the recorded calls or the
 * remaining items. The main rule under test is that an unreadable item is never mistaken for a
 * missing one when an update removes it.
 */
#include "shared/system_keychain_secrets.h"

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"

namespace veskar {
namespace {

namespace SKS = SystemKeychainSecrets;
using keychain::kInteractionNotAllowed;
using keychain::kSuccess;
using keychain::MemoryKeychain;
using TunnelSecretsPolicy::Change;

SecretBytes secret(std::string_view s) {
  return SecretBytes(std::vector<std::uint8_t>(s.begin(), s.end()));
}

// ASSERT_EQ needs a function returning void, and a failure leaves only this helper; the calling
// test carries on.
void store(keychain::Keychain& k, const char* service, std::string_view value) {
  ASSERT_EQ(SKS::write(k, secret(value).reveal(), service), kSuccess);
}

TEST(SystemKeychainSecrets, UnchangedUpdateTouchesNothing) {
  MemoryKeychain k;
  store(k, SKS::wgDeviceService, "device");
  store(k, SKS::tokenCredentialService, "cred");
  // The seeding above is recorded too, so its calls are counted here and skipped in the
  // comparison.
  auto before = k.calls().size();
  auto applied = SKS::apply(k, {4, secret("device"), secret("cred"), false});
  EXPECT_EQ(applied.wgStatus, kSuccess);
  EXPECT_EQ(applied.credentialStatus, kSuccess);
  EXPECT_FALSE(applied.plan.dropTokens);
  // apply reads each item once to make its plan, and two keep changes then cause no further calls.
  // A rewrite of equal bytes would show up here as an extra entry.
  auto calls = k.calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()),
            (std::vector<std::string>{"copyData", "copyData"}));
}

TEST(SystemKeychainSecrets, ClearDeletesWhatIsStored) {
  MemoryKeychain k;
  store(k, SKS::wgDeviceService, "device");
  // Neither secret is in the update, so both are to be gone afterwards, but only the device was
  // ever stored.
  auto applied = SKS::apply(k, {5, std::nullopt, std::nullopt, false});
  EXPECT_EQ(applied.plan.wgDevice, Change::delete_());
  // The credential read reports "not found", which does not count as unreadable, so apply leaves
  // the planned keep alone.
  EXPECT_EQ(applied.plan.tokenCredential, Change::keep());
  EXPECT_TRUE(applied.plan.endSession);
  EXPECT_EQ(applied.wgStatus, kSuccess);
  EXPECT_EQ(applied.credentialStatus, kSuccess);
  EXPECT_TRUE(k.items().empty());
  EXPECT_EQ(SKS::delete_(k, SKS::wgDeviceService), kSuccess);  // nothing left is success
}

TEST(SystemKeychainSecrets, ClearWhileUnreadableStillDeletes) {
  MemoryKeychain k;
  store(k, SKS::wgDeviceService, "device");
  store(k, SKS::tokenCredentialService, "cred");
  // Only reads fail from here on; removal still works. Since the failure is not "not found", apply
  // puts a delete in place of whatever was planned for each item.
  k.setFailReads(kInteractionNotAllowed);
  auto applied = SKS::apply(k, {6, std::nullopt, std::nullopt, false});
  EXPECT_EQ(applied.plan.wgDevice, Change::delete_());
  EXPECT_EQ(applied.plan.tokenCredential, Change::delete_());
  EXPECT_EQ(applied.wgStatus, kSuccess);
  EXPECT_EQ(applied.credentialStatus, kSuccess);
  EXPECT_TRUE(k.items().empty());

  // A store that refuses everything reports the failed delete instead of success.
  MemoryKeychain locked;
  // The item must be stored before the lock, as a locked keychain would refuse the seeding as
  // well.
  store(locked, SKS::tokenCredentialService, "cred");
  locked.setLocked(true);
  // The update carries a device but no credential, so one call exercises a refused write and a
  // refused delete.
  auto refused = SKS::apply(locked, {7, secret("device"), std::nullopt, false});
  EXPECT_EQ(refused.plan.tokenCredential, Change::delete_());
  EXPECT_TRUE(refused.plan.dropTokens);
  EXPECT_EQ(refused.credentialStatus, kInteractionNotAllowed);
  // This status comes from the final add: write drops the failed update's status and that of the
  // delete after it.
  EXPECT_EQ(refused.wgStatus, kInteractionNotAllowed);
}

TEST(SystemKeychainSecrets, WriteUpdatesOrAdds) {
  testing::TempDir dir;
  // A file-backed keychain in a temporary directory takes the place of the memory one, so these
  // writes go through another implementation.
  keychain::FileKeychain k(dir / "kc");
  EXPECT_EQ(SKS::write(k, secret("one").reveal(), SKS::wgDeviceService), kSuccess);
  std::vector<keychain::Attributes> attrs;
  // The attributes show that the first write found nothing to update and added an item with the
  // store's own label.
  ASSERT_EQ(k.copyAttributes(SKS::query(SKS::wgDeviceService), &attrs), kSuccess);
  EXPECT_EQ(attrs,
            (std::vector<keychain::Attributes>{{SKS::wgDeviceService, "", "VESKAR Tunnel"}}));
  // The item exists now, so this write succeeds through the update and never reaches the add.
  EXPECT_EQ(SKS::write(k, secret("two").reveal(), SKS::wgDeviceService), kSuccess);
  EXPECT_EQ(SKS::read(k, SKS::wgDeviceService), secret("two"));
  // read gives nothing for a missing item and for a locked keychain alike; status is what tells
  // the two apart, here and in the locked case below.
  EXPECT_EQ(SKS::status(k, SKS::tokenCredentialService), keychain::kItemNotFound);
  EXPECT_FALSE(SKS::read(k, SKS::tokenCredentialService));

  MemoryKeychain locked;
  locked.setLocked(true);
  EXPECT_FALSE(SKS::read(locked, SKS::wgDeviceService));
  EXPECT_EQ(SKS::status(locked, SKS::wgDeviceService), kInteractionNotAllowed);
}

TEST(SystemKeychainSecrets, FailedUpdateDeletesBeforeAdding) {
  // An update that fails with something other than "not found" (here: reads and updates of a
  // damaged store) is followed by a delete, then the add decides.
  class BrokenUpdate final : public keychain::Keychain {
   public:
    // Does the real storing. Each override passes through to it except update, so write can
    // succeed only by way of delete and add.
    MemoryKeychain inner;
    keychain::Status add(const keychain::Attributes& a, std::span<const std::uint8_t> d) override {
      return inner.add(a, d);
    }
    keychain::Status copyData(const keychain::Query& q, SecretBytes* o) override {
      return inner.copyData(q, o);
    }
    keychain::Status copyAttributes(const keychain::Query& q,
                                    std::vector<keychain::Attributes>* o) override {
      return inner.copyAttributes(q, o);
    }
    keychain::Status probe(const keychain::Query& q) override { return inner.probe(q); }
    keychain::Status update(const keychain::Query&, std::span<const std::uint8_t>) override {
      // Any status other than success and "not found" would do; it is what sends write into the
      // delete.
      return keychain::kIO;
    }
    keychain::Status remove(const keychain::Query& q) override { return inner.remove(q); }
  } k;
  // Added directly and not through write, so that the item carries a label the store would not
  // give it.
  ASSERT_EQ(k.inner.add({SKS::wgDeviceService, "", "old"}, secret("old").reveal()), kSuccess);
  EXPECT_EQ(SKS::write(k, secret("new").reveal(), SKS::wgDeviceService), kSuccess);
  EXPECT_EQ(SKS::read(k, SKS::wgDeviceService), secret("new"));
  // The new label proves the old item was removed and a fresh one added, which the bytes alone
  // would not show.
  EXPECT_EQ(k.inner.items().front().attributes.label, "VESKAR Tunnel");
}

}  // namespace
}  // namespace veskar
