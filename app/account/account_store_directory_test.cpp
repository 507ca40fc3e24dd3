/*
 * Runs AccountStore::syncDirectory from a signed reply to its results: relays and issuer keys
 * handed to callbacks, and a serial kept in the defaults. The fixture fixes the signing key and
 * the clock, so signature and expiry checks give the same answer on each run. The stored serial
 * carries over from one sync to the next and decides whether a later directory is accepted.
 */
#include "app/account/account_store.h"

#include <gtest/gtest.h>

#include "app/account/testing/store_fixture.h"
#include "trust/testing/directory_signer.h"

namespace veskar {
namespace {

using testing::run;

constexpr std::int64_t kNowSeconds = 1'800'000'000;

class DirectoryRefreshTest : public testing::StoreFixture {
 protected:
  // The fixed seed gives the same key pair each time. The public half must belong to the signer
  // that serve uses, or the replies would fail the signature check.
  void SetUp() override {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(3);
    signer = std::make_unique<veskar::testing::DirectorySigner>(
        veskar::testing::DirectorySigner::from_seed(seed));
    config.directoryPublicKey =
        QByteArray(reinterpret_cast<const char*>(signer->public_key().data()), 32);
  }

  // Pins the clock to kNowSeconds. Against real time the default expiry in serve, 1800003600,
  // would one day lie in the past.
  AccountStore& makeStore() {
    AccountStore& s = make();
    s.setNow([] { return DirectorySync::Clock::time_point(std::chrono::seconds(kNowSeconds)); });
    return s;
  }

  // Weight 1 and not_after 1900000000 matter: the export leaves out relays of weight 0 and keys
  // that have run out.
  void serve(std::uint64_t serial, std::uint64_t expires = kNowSeconds + 3600) {
    const std::string payload =
        R"({"schema_version":1,"serial":)" + std::to_string(serial) + R"(,"expires_at":)" +
        std::to_string(expires) +
        R"(,"relays":[{"id":"se-sto-1","country":"se","city":"sto","weight":1,)"
        R"("endpoints":[{"transport":"masque_h2","host":"h","port":443}]}],)"
        R"("issuer_keys":[{"key_id":"i","public_key":"p","not_after":1900000000,"class":"standard"}]})";
    service.directoryStatus = 200;
    service.directoryBody = signer->envelope_json(payload);
  }

  std::optional<std::string> storedSerial() { return defaults.string("account.directorySerial"); }

  std::unique_ptr<veskar::testing::DirectorySigner> signer;
};

TEST_F(DirectoryRefreshTest, DeliversAndStoresTheSerial) {
  AccountStore& s = makeStore();
  serve(42);
  run(s.syncDirectory());
  ASSERT_EQ(relays.size(), 1u);
  // nlohmann::json keeps object keys sorted, so the text can be compared whole.
  EXPECT_EQ(
      relays[0].toStdString(),
      R"([{"endpoints":[{"host":"h","port":443,"transport":"masque_h2"}],"relayId":"se-sto-1"}])");
  ASSERT_EQ(issuerKeys.size(), 1u);
  EXPECT_EQ(issuerKeys[0].toStdString(),
            R"([{"class":"standard","key_id":"i","not_after":1900000000,"public_key":"p"}])");
  EXPECT_EQ(storedSerial(), "42");
  EXPECT_FALSE(http->requests()[0].header("Authorization"));

  // The same serial again is delivered again; an older one never.
  run(s.syncDirectory());
  EXPECT_EQ(relays.size(), 2u);
  serve(41);
  run(s.syncDirectory());
  EXPECT_EQ(relays.size(), 2u);
  EXPECT_EQ(storedSerial(), "42");
}

TEST_F(DirectoryRefreshTest, StoredSerialReadingRules) {
  struct Row {
    const char* stored;
    std::uint64_t want;
  };
  // Text that isn't a whole number within 64 bits reads as 0, not as a partial or capped value:
  // 12a isn't 12, and 18446744073709551616 is one past the maximum.
  const Row rows[] = {{"42", 42},
                      {"+42", 42},
                      {"-0", 0},
                      {"-1", 0},
                      {"abc", 0},
                      {"12a", 0},
                      {"", 0},
                      {"+", 0},
                      {"18446744073709551615", 18446744073709551615u},
                      {"18446744073709551616", 0}};
  AccountStore& s = makeStore();
  for (const Row& r : rows) {
    ASSERT_TRUE(defaults.set("account.directorySerial", std::string(r.stored)));
    EXPECT_EQ(s.storedDirectorySerial(), r.want) << r.stored;
  }
  // An unreadable serial counts as 0, so serial 7 isn't older and replaces it.
  ASSERT_TRUE(defaults.set("account.directorySerial", std::string("abc")));
  serve(7);
  run(s.syncDirectory());
  EXPECT_EQ(storedSerial(), "7");
}

TEST_F(DirectoryRefreshTest, FailuresDeliverNothing) {
  AccountStore& s = makeStore();
  ASSERT_TRUE(defaults.set("account.directorySerial", std::string("5")));
  serve(6, kNowSeconds);  // expired
  run(s.syncDirectory());
  service.directoryStatus = 503;
  service.directoryBody = "{}";
  run(s.syncDirectory());
  serve(6);
  // Six characters replace six, so the JSON stays intact and the changed domain is what fails.
  // Serial 6 is newer than 5, which rules out a rollback.
  service.directoryBody.replace(service.directoryBody.find("veskar/directory/v1"), 6, "VESKAR");
  run(s.syncDirectory());
  EXPECT_TRUE(relays.empty());
  EXPECT_TRUE(issuerKeys.empty());
  EXPECT_EQ(storedSerial(), "5");
  EXPECT_EQ(s.lastError(), std::nullopt);
}

TEST_F(DirectoryRefreshTest, WithoutKeyOrServiceNothingIsAsked) {
  config.directoryPublicKey = std::nullopt;
  serve(1);
  run(makeStore().syncDirectory());
  config.baseURL = std::nullopt;
  // A key of the right length is put back, so the missing address alone has to stop the request.
  config.directoryPublicKey = QByteArray(32, 'k');
  run(makeStore().syncDirectory());
  EXPECT_TRUE(http->requests().empty());
}

TEST_F(DirectoryRefreshTest, WithoutCallbacksTheSerialStillAdvances) {
  AccountStore& s = makeStore();
  s.onRelays = nullptr;
  s.onIssuerKeys = nullptr;
  serve(9);
  run(s.syncDirectory());
  EXPECT_EQ(storedSerial(), "9");
}

}  // namespace
}  // namespace veskar
