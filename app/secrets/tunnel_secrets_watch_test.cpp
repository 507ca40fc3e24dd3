// The secrets watch: which writes and deletes report a change, and the reads it hands the tunnel.
#include "app/secrets/tunnel_secrets_watch.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/runtime/app_clock.h"
#include "app/secrets/memory_store.h"

namespace veskar {
namespace {

// Runs the watch over an in-memory store and records the flag of each report in order, so a test
// compares the whole sequence, silent calls included. The cases cover repeated and unwatched
// writes, deletes of missing items, delivery from a second thread and the three outcomes of
// readSecrets. The last test checks the in-memory store's own answers for an unreadable item.
Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The length of reports is the number of changes reported; each value says whether the spare
    // tokens were dropped.
    watch->onChange = [this](bool tokensDropped) { reports.push_back(tokensDropped); };
  }
  std::shared_ptr<MemoryStore> base = std::make_shared<MemoryStore>();
  std::shared_ptr<TunnelSecretsWatch> watch = TunnelSecretsWatch::create(base);
  std::vector<bool> reports;
};

TEST_F(WatchTest, WritesReportOnlyNewTunnelSecrets) {
  ASSERT_TRUE(watch->write(bytes("device-1"), SecretItem::wgDevice));
  ASSERT_TRUE(watch->write(bytes("device-1"), SecretItem::wgDevice));  // same bytes: quiet
  ASSERT_TRUE(watch->write(bytes("device-2"), SecretItem::wgDevice));
  ASSERT_TRUE(watch->write(bytes("1234"), SecretItem::accountNumber));  // not a tunnel item
  ASSERT_TRUE(watch->write(bytes("credential"), SecretItem::tokenCredential));
  // The three reports are device-1, device-2 and the credential; each is false because none
  // concerns prefetchedTokens.
  EXPECT_EQ(reports, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(watch->read(SecretItem::accountNumber), SecretBytes(bytes("1234")));
}

TEST_F(WatchTest, DeletesReportPresentItemsAndAlwaysSpareTokens) {
  ASSERT_TRUE(watch->write(bytes("device"), SecretItem::wgDevice));
  // Discards the report of the setup write, leaving only those of the deletes.
  reports.clear();
  watch->remove(SecretItem::wgDevice);
  watch->remove(SecretItem::wgDevice);          // already gone: quiet
  watch->remove(SecretItem::tokenCredential);   // never there: quiet
  watch->remove(SecretItem::prefetchedTokens);  // never there: still reported, tokens dropped
  watch->remove(SecretItem::recoveryEmail);
  // False comes from the first wgDevice delete, true from prefetchedTokens; the other three
  // deletes are silent.
  EXPECT_EQ(reports, (std::vector<bool>{false, true}));
}

TEST_F(WatchTest, ReportFromAnotherThreadArrivesOnTheMainThread) {
  std::thread writer([this] { (void)watch->write(bytes("device"), SecretItem::wgDevice); });
  writer.join();
  // The write has finished once the thread is joined, but its report is still queued and arrives
  // when the main loop is drained.
  EXPECT_TRUE(reports.empty());
  app::drainMainLoop();
  EXPECT_EQ(reports, (std::vector<bool>{false}));
}

TEST_F(WatchTest, ReadSecretsTellsFoundAbsentAndUnreadableApart) {
  ASSERT_TRUE(watch->write(bytes("device"), SecretItem::wgDevice));
  auto [device, credential] = watch->readSecrets();
  EXPECT_EQ(device, TunnelSecretRead::found(SecretBytes(bytes("device"))));
  EXPECT_EQ(credential, TunnelSecretRead::absent());
  // The item stays stored but can no longer be read, so the result must change from found to
  // unreadable, not to absent.
  base->unreadable.insert(SecretItem::wgDevice);
  EXPECT_EQ(watch->readSecrets().first, TunnelSecretRead::unreadable());
}

TEST(MemoryStoreTest, UnreadableItemReadsNothingAndLooksUpAsLocked) {
  MemoryStore store;
  ASSERT_TRUE(store.write(bytes("1234"), SecretItem::accountNumber));
  EXPECT_FALSE(store.lookup(SecretItem::recoveryEmail).has_value());
  store.unreadable.insert(SecretItem::accountNumber);
  EXPECT_FALSE(store.read(SecretItem::accountNumber).has_value());
  auto found = store.lookup(SecretItem::accountNumber);
  ASSERT_TRUE(found.has_value());
  ASSERT_FALSE(found->ok());
  EXPECT_EQ(found->error().status, -25308);
  EXPECT_EQ(found->error().description(),
            "Couldn\u2019t save your account securely: this computer\u2019s keyring is locked or "
            "not running.");
}

}  // namespace
}  // namespace veskar
