// The application's spare-token store over an in-memory keychain.
#include "app/secrets/app_token_cache_backend.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

// Runs the token backend against MemoryKeychainBackend and checks both the answers and the items
// left behind. The tests reach into the keychain's public fields to read attributes, count deletes
// and switch the lock on.
const std::vector<std::uint8_t> kToken = {'t', 'o', 'k'};

TEST(AppTokenCacheBackendTest, AddNeverReplacesAndClaimTakesOnce) {
  auto keychain = std::make_shared<MemoryKeychainBackend>();
  AppKeychainTokenCacheBackend backend(keychain);
  EXPECT_TRUE(backend.labels().empty());
  EXPECT_TRUE(backend.add("a", kToken));
  EXPECT_FALSE(backend.add("a", kToken));  // duplicate
  EXPECT_TRUE(backend.add("b", kToken));
  EXPECT_EQ(backend.labels(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(backend.ready("a"), SecretBytes(kToken));
  ASSERT_EQ(keychain->items.size(), 2u);
  EXPECT_FALSE(keychain->items[0].synchronizable);
  EXPECT_EQ(keychain->items[0].accessible, Accessibility::afterFirstUnlockThisDeviceOnly);
  EXPECT_TRUE(backend.claim("a"));
  // The first claim deleted the item, so this delete matches nothing and the token cannot be taken
  // twice.
  EXPECT_FALSE(backend.claim("a"));
  EXPECT_EQ(backend.ready("a"), std::nullopt);
}

TEST(AppTokenCacheBackendTest, RemoveAllIsOneDeleteAndLockedIsReported) {
  auto keychain = std::make_shared<MemoryKeychainBackend>();
  AppKeychainTokenCacheBackend backend(keychain);
  backend.removeAll();
  // The counter counts calls, not items, so a delete on an empty keychain already makes it 1.
  EXPECT_EQ(keychain->removeCalls, 1);
  EXPECT_TRUE(backend.add("a", kToken));
  EXPECT_TRUE(backend.add("b", kToken));
  backend.removeAll();
  // Two tokens are gone but the count rose by one, from 1 to 2.
  EXPECT_EQ(keychain->removeCalls, 2);
  EXPECT_TRUE(backend.labels().empty());
  EXPECT_FALSE(backend.isLocked());
  keychain->locked = true;
  EXPECT_TRUE(backend.isLocked());
  EXPECT_FALSE(backend.add("c", kToken));
}

}  // namespace
}  // namespace veskar
