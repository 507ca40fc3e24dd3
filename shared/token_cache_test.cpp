/*
 * Exercises the token cache against the memory store, a store that loses a race, and a file-based
 * keychain, then checks issuer key parsing and the keychain retry delay. The fixture gives each
 * test an empty store shared by the test and the cache, so items can be planted or inspected
 * behind the cache's back. Time is a fixed value passed into each call, which makes expiry exact
 * and repeatable. Many checks look at the store after a call as well as at the result, because
 * scanning also deletes.
 */
#include "shared/token_cache.h"

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"

namespace veskar {
namespace {

const Date kNow = Date::since1970(1'700'000'000);
// One day after kNow, well past the one-hour margin, so keys with this end are usable.
const std::uint64_t kLater = 1'700'000'000 + 86400;

StoredToken token(std::string header, std::string key) {
  return {SecretString(std::move(header)), std::move(key)};
}

std::vector<std::string> headers(const std::vector<SecretString>& taken) {
  std::vector<std::string> out;
  for (const auto& t : taken) out.emplace_back(t.reveal());
  return out;
}

class TokenCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryTokenCacheBackend> backend = std::make_shared<MemoryTokenCacheBackend>();
  TokenCache cache{backend};
  // The order counts: k1 comes first and is therefore the newest, while k0 is older but still
  // valid.
  std::vector<IssuerKeyInfo> keys{{"k1", kLater}, {"k0", kLater}};
};

TEST_F(TokenCacheTest, UsableOnlyMoreThanAnHourBeforeExpiry) {
  struct Row {
    double notAfterFromNow;
    bool usable;
  } rows[] = {{3599, false}, {3600, false}, {3600.5, false}, {3601, true}, {-10, false}};
  for (const auto& row : rows) {
    // The cast drops the fraction, so 3600.5 becomes the same end as 3600 and is refused; 3601 is
    // the first whole second that passes.
    std::vector<IssuerKeyInfo> k{
        {"k1", static_cast<std::uint64_t>(kNow.secondsSince1970() + row.notAfterFromNow)}};
    EXPECT_EQ(TokenCache::isUsable("k1", k, kNow), row.usable) << row.notAfterFromNow;
    // Removes what the previous row left behind, so the counts below concern one item only.
    backend->removeAll();
    backend->add(TokenCache::Label{"k1", "k1", "A"}.text(), std::vector<std::uint8_t>{'t'});
    EXPECT_EQ(cache.usableCount(k, kNow), row.usable ? 1u : 0u) << row.notAfterFromNow;
    EXPECT_EQ(backend->labels().size(), row.usable ? 1u : 0u);  // unusable ones are pruned
  }
  // A key id that is not in the list is unusable, however long the listed keys last.
  EXPECT_FALSE(TokenCache::isUsable("absent", keys, kNow));
}

TEST_F(TokenCacheTest, NewestKeyChangeWipesTheStore) {
  backend->add(TokenCache::Label{"k1", "k1", "A"}.text(), std::vector<std::uint8_t>{'a'});
  backend->add(TokenCache::Label{"k1", "k1", "B"}.text(), std::vector<std::uint8_t>{'b'});
  // k1 is still listed and valid, so the wipe can only come from k2 now being first, not from
  // expiry.
  std::vector<IssuerKeyInfo> rotated{{"k2", kLater}, {"k1", kLater}};
  EXPECT_TRUE(cache.take(3, rotated, kNow).empty());
  EXPECT_TRUE(backend->labels().empty());
}

TEST_F(TokenCacheTest, ScanDeletesMalformedAndUnknownKeyLabels) {
  // In order: three parts, an empty newest key, another version, five parts, and no dots at all.
  for (const char* label : {"v1.k1.k1", "v1..k1.X", "v2.k1.k1.X", "v1.k1.k1.X.extra", "junk"}) {
    backend->add(label, std::vector<std::uint8_t>{'x'});
  }
  // Well formed, but its signing key is not listed, so the scan deletes it. The next label is
  // signed by the older k0, which is listed, and stays.
  backend->add(TokenCache::Label{"k1", "gone", "Y"}.text(), std::vector<std::uint8_t>{'y'});
  backend->add(TokenCache::Label{"k1", "k0", "Z"}.text(), std::vector<std::uint8_t>{'z'});
  EXPECT_EQ(cache.usableLabels(keys, kNow), (std::vector<std::string>{"v1.k1.k0.Z"}));
  EXPECT_EQ(backend->labels(), (std::vector<std::string>{"v1.k1.k0.Z"}));
}

TEST_F(TokenCacheTest, DepositStoresUpToCapacityAndTakeClaimsOnce) {
  std::vector<StoredToken> five{token("t1", "k1"), token("t2", "k1"), token("t3", "k0"),
                                token("t4", "k1"), token("t5", "k1")};
  auto back = cache.deposit(five, keys, kNow);
  // The first three fill the store whichever key signed them; the rest come back in their original
  // order.
  EXPECT_EQ(back, (std::vector<StoredToken>{token("t4", "k1"), token("t5", "k1")}));
  EXPECT_EQ(cache.wanted(keys, kNow), 0u);
  // A full store refuses the newcomer rather than replacing a stored token.
  EXPECT_EQ(cache.deposit({token("t6", "k1")}, keys, kNow),
            (std::vector<StoredToken>{token("t6", "k1")}));
  for (const auto& label : backend->labels()) {
    auto parsed = TokenCache::Label::parse(label);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->newestKeyId, "k1");
    EXPECT_EQ(parsed->id.size(), 36u);
  }

  // Read before taking, because the random ids make the label order unknown in advance. The two
  // lowest are taken, so labels[2] is the one that must remain.
  auto labels = cache.usableLabels(keys, kNow);
  auto taken = cache.take(2, keys, kNow);
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(backend->labels(), (std::vector<std::string>{labels[2]}));  // the last one stays
  EXPECT_EQ(cache.wanted(keys, kNow), 2u);
}

TEST_F(TokenCacheTest, DepositRefusals) {
  // Without keys a deposit hands everything back and stores nothing.
  EXPECT_EQ(cache.deposit({token("t", "k1")}, {}, kNow).size(), 1u);
  auto back =
      cache.deposit({token("", "k1"), token("t", "unknown"), token("ok", "k1")}, keys, kNow);
  // The two refused tokens use up no room, and the valid one after them is still stored.
  EXPECT_EQ(back, (std::vector<StoredToken>{token("", "k1"), token("t", "unknown")}));
  EXPECT_EQ(cache.usableCount(keys, kNow), 1u);
  // With no keys nothing is touched.
  EXPECT_TRUE(cache.take(3, {}, kNow).empty());
  EXPECT_EQ(backend->labels().size(), 1u);
  // One token is stored, yet the full capacity is wanted, because without keys none counts as
  // usable.
  EXPECT_EQ(cache.wanted({}, kNow), 3u);
}

TEST_F(TokenCacheTest, TakeSkipsAClaimLostToAnotherUser) {
  class Racing final : public TokenCacheBackend {
   public:
    MemoryTokenCacheBackend inner;
    std::vector<std::string> labels() override { return inner.labels(); }
    std::optional<SecretBytes> ready(const std::string& l) override { return inner.ready(l); }
    // The first claim removes the item but reports false, just as if another user had taken it a
    // moment earlier; later claims behave normally.
    bool claim(const std::string& l) override {
      if (!lost) {
        lost = true;
        inner.claim(l);
        return false;
      }
      return inner.claim(l);
    }
    bool add(const std::string& l, std::span<const std::uint8_t> b) override {
      return inner.add(l, b);
    }
    void removeAll() override { inner.removeAll(); }
    bool lost = false;
  };
  auto racing = std::make_shared<Racing>();
  racing->add(TokenCache::Label{"k1", "k1", "A"}.text(), std::vector<std::uint8_t>{'a'});
  racing->add(TokenCache::Label{"k1", "k1", "B"}.text(), std::vector<std::uint8_t>{'b'});
  TokenCache c(racing);
  // Label A sorts first and is lost, so take must move on to B instead of stopping or returning
  // the bytes it had already read for A.
  EXPECT_EQ(headers(c.take(2, keys, kNow)), (std::vector<std::string>{"b"}));
}

TEST_F(TokenCacheTest, LockedBackendListsNothingButStillReads) {
  auto label = TokenCache::Label{"k1", "k1", "A"}.text();
  // 0xff cannot occur in UTF-8, so this token also shows that take replaces bad bytes: it comes
  // out as U+FFFD followed by "a".
  backend->add(label, std::vector<std::uint8_t>{0xff, 'a'});
  backend->lockedOut = true;
  EXPECT_TRUE(cache.isLocked());
  EXPECT_TRUE(cache.take(3, keys, kNow).empty());
  // The item outlived the scan made while locked, which is why it can be taken once the lock is
  // lifted.
  EXPECT_TRUE(backend->ready(label));
  backend->lockedOut = false;
  EXPECT_EQ(headers(cache.take(3, keys, kNow)), (std::vector<std::string>{"\xEF\xBF\xBD"
                                                                          "a"}));
}

TEST(TokenCacheKeychain, KeychainBackendKeepsTokensAcrossInstances) {
  testing::TempDir dir;
  std::vector<IssuerKeyInfo> keys{{"k1", kLater}};
  {
    // The inner block destroys this cache and its keychain object, so the second pair has to find
    // the tokens through the directory.
    TokenCache cache(std::make_shared<KeychainTokenCacheBackend>(
        std::make_shared<keychain::FileKeychain>(dir / "kc")));
    EXPECT_TRUE(cache.deposit({token("h1", "k1"), token("h2", "k1")}, keys, kNow).empty());
    EXPECT_FALSE(cache.isLocked());
  }
  auto kc = std::make_shared<keychain::FileKeychain>(dir / "kc");
  TokenCache cache(std::make_shared<KeychainTokenCacheBackend>(kc));
  EXPECT_EQ(cache.usableCount(keys, kNow), 2u);
  // Asking for more than is stored gives what there is.
  EXPECT_EQ(cache.take(5, keys, kNow).size(), 2u);
  std::vector<keychain::Attributes> left;
  // The claims deleted the keychain items themselves, so a search of the service finds nothing.
  EXPECT_EQ(kc->copyAttributes({KeychainTokenCacheBackend::service, {}}, &left),
            keychain::kItemNotFound);
  cache.deposit({token("h3", "k1")}, keys, kNow);
  cache.clear();
  EXPECT_EQ(cache.usableCount(keys, kNow), 0u);
}

TEST(IssuerKeyInfo, Parse) {
  auto parse = [](std::string_view text) {
    return IssuerKeyInfo::parse(Bytes(text.begin(), text.end()));
  };
  // An empty id and a missing end time each cost only their own entry, whereas the bare 3 further
  // down rejects the whole list.
  EXPECT_EQ(parse(R"([{"key_id":"a","not_after":5},{"key_id":"","not_after":6},{"key_id":"b"}])"),
            (std::vector<IssuerKeyInfo>{{"a", 5}}));
  EXPECT_TRUE(parse(R"({"key_id":"a","not_after":5})").empty());
  EXPECT_TRUE(parse(R"([{"key_id":"a","not_after":5},3])").empty());
  EXPECT_TRUE(parse("nope").empty());
  EXPECT_TRUE(IssuerKeyInfo::parse(std::nullopt).empty());
}

TEST(ProtectedData, RetryDelay) {
  // Attempts count from 0, so 29 is the thirtieth and the last with the short delay.
  EXPECT_EQ(ProtectedData::retryDelay(29), 1);
  EXPECT_EQ(ProtectedData::retryDelay(30), 5);
  EXPECT_TRUE(ProtectedData::isLocked(-25308));
  EXPECT_FALSE(ProtectedData::isLocked(-25300));
}

}  // namespace
}  // namespace veskar
