// The secret store against a real Secret Service: a gnome-keyring-daemon on a private session bus,
// its login collection unlocked with a test password.
#include "app/secrets/secret_service_keychain.h"

#include <gtest/gtest.h>

#include "app/secrets/keychain_store.h"
#include "app/testing/secret_service_session.h"
#include "platform/value.h"

namespace veskar {
namespace {

// Exercises the keychain both directly and through KeychainStore, with each test running on a
// keyring session of its own. The fixture starts that session and puts a store over one shared
// backend, so a test can write through the store and inspect the raw items through the keychain.
// Failures are produced by locking the collection, by stopping the keyring, or by a wrapper that
// refuses writes. The cases check that such refusals reach the caller as errors and are not
// mistaken for absent items.
Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Passes calls through to a real keychain but refuses adds and updates, as a keychain that stops
// taking writes halfway.
class RefusingWrites final : public KeychainBackend {
 public:
  explicit RefusingWrites(std::shared_ptr<KeychainBackend> real) : real_(std::move(real)) {}
  keychain::Status add(const KeychainItem&) override { return -61; }
  // Deletes do reach the real keychain, so a store that removed the old item before adding the new
  // one would lose it here.
  keychain::Status remove(const KeychainQuery& q) override { return real_->remove(q); }
  keychain::Status update(const KeychainQuery&, std::span<const std::uint8_t>) override {
    return -61;
  }
  keychain::Status copyAll(const KeychainQuery& q, std::vector<KeychainItem>* out) override {
    return real_->copyAll(q, out);
  }

 private:
  std::shared_ptr<KeychainBackend> real_;
};

class SecretServiceTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
  // session that did not start.
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(session.start(&why)) << why;
  }
  // Declared first, so it is destroyed last, after the store and the keychain that talk to it.
  testing::SecretServiceSession session;
  std::shared_ptr<SecretServiceKeychain> keychain = std::make_shared<SecretServiceKeychain>();
  KeychainStore store{keychain};
};

TEST_F(SecretServiceTest, EveryItemIsWrittenReadUpdatedAndDeleted) {
  for (SecretItem item : kAllSecretItems) {
    const std::string name = SecretItems::name(item);
    EXPECT_FALSE(store.lookup(item).has_value()) << name;
    ASSERT_TRUE(store.write(bytes("first " + name), item)) << name;
    EXPECT_EQ(store.read(item), SecretBytes(bytes("first " + name))) << name;
    // The second write meets an existing item and must replace its bytes; the count of one further
    // down shows that no second copy was added.
    ASSERT_TRUE(store.write(bytes("second " + name), item)) << name;
    auto found = store.lookup(item);
    ASSERT_TRUE(found.has_value() && found->ok()) << name;
    EXPECT_EQ(found->value(), SecretBytes(bytes("second " + name))) << name;
    std::vector<KeychainItem> copies;
    // SyncMode::any also counts a copy stored under the other synchronisation value, which a
    // narrower query would miss.
    keychain->copyAll(KeychainStore::query(item, SyncMode::any), &copies);
    ASSERT_EQ(copies.size(), 1u) << name;
    EXPECT_EQ(copies[0].synchronizable, item == SecretItem::accountNumber) << name;
    EXPECT_EQ(copies[0].accessGroup, SecretItems::accessGroup(item)) << name;
  }
  // Removal waits for a second loop, so all items are stored side by side first.
  for (SecretItem item : kAllSecretItems) {
    store.remove(item);
    EXPECT_FALSE(store.lookup(item).has_value()) << SecretItems::name(item);
  }
}

TEST_F(SecretServiceTest, AddNeverReplacesAndBinaryDataSurvives) {
  KeychainItem item;
  item.service = "com.veskar.ios.prefetched-token";
  item.account = "label-1";
  // Zeros at the start and in the middle would cut the data short if it were handled as a C
  // string.
  const Bytes binary = {0x00, 0xff, 0x10, 0x00, 0x7f};
  item.data = SecretBytes(binary);
  EXPECT_EQ(keychain->add(item), 0);
  EXPECT_EQ(keychain->add(item), keychain::kDuplicateItem);
  item.account = "label-2";
  EXPECT_EQ(keychain->add(item), 0);
  std::vector<KeychainItem> found;
  // Two accounts now share the service; naming "label-1" must return that one alone.
  ASSERT_EQ(keychain->copyAll({item.service, SyncMode::no, "label-1"}, &found), 0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].data, SecretBytes(binary));
  // Without an account the query covers both labels, so one call empties the service and the next
  // read finds nothing.
  EXPECT_EQ(keychain->remove({item.service, SyncMode::no, std::nullopt}), 0);
  EXPECT_EQ(keychain->copyAll({item.service, SyncMode::no, std::nullopt}, &found),
            keychain::kItemNotFound);
}

TEST_F(SecretServiceTest, FailedAccountNumberWriteLeavesTheOldNumberReadable) {
  ASSERT_TRUE(store.write(bytes("1111222233334444"), SecretItem::accountNumber));
  // Both stores share one keychain: the first number is written normally, and only the second
  // write is refused.
  KeychainStore refusing(std::make_shared<RefusingWrites>(keychain));
  auto written = refusing.write(bytes("5555666677778888"), SecretItem::accountNumber);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().status, -61);
  // Read through the working store, so this checks what is really left in the keyring after the
  // refused write.
  EXPECT_EQ(store.read(SecretItem::accountNumber), SecretBytes(bytes("1111222233334444")));
}

TEST_F(SecretServiceTest, LockedCollectionAnswersInteractionNotAllowed) {
  ASSERT_TRUE(store.write(bytes("device"), SecretItem::wgDevice));
  ASSERT_TRUE(session.lockDefaultCollection());
  // The first item was stored before locking and the second never was; both must report the lock,
  // because a locked keyring cannot show that an item is absent.
  for (SecretItem item : {SecretItem::wgDevice, SecretItem::recoveryEmail}) {
    auto found = store.lookup(item);
    ASSERT_TRUE(found.has_value()) << SecretItems::name(item);
    ASSERT_FALSE(found->ok()) << SecretItems::name(item);
    EXPECT_EQ(found->error().status, -25308);
    EXPECT_FALSE(store.read(item).has_value());
  }
  auto written = store.write(bytes("1111222233334444"), SecretItem::accountNumber);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().status, -25308);
  EXPECT_EQ(written.error().description(),
            "Couldn\u2019t save your account securely: this computer\u2019s keyring is locked or "
            "not running.");
}

TEST_F(SecretServiceTest, MissingServiceAnswersInteractionNotAllowed) {
  // The credential was never written, yet the lookup must answer with an error: without a service,
  // absence is unknown.
  session.stopKeyring();
  auto found = store.lookup(SecretItem::tokenCredential);
  ASSERT_TRUE(found.has_value());
  ASSERT_FALSE(found->ok());
  EXPECT_EQ(found->error().status, -25308);
  auto written = store.write(bytes("credential"), SecretItem::tokenCredential);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().status, -25308);
}

}  // namespace
}  // namespace veskar
