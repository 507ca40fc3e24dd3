/*
 * Checks the recovery-email operations of AccountStore and the recovery of a number by an emailed
 * code, against a fake service and a fake keychain. Failures come back in an Outcome and not
 * through lastError, so the tests compare the returned text and then look at the store and the
 * keychain. Recovery takes two steps: a start request, then a finish with the code, which saves
 * the number, signs in and registers this device.
 */
#include "app/account/account_store.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/account/testing/store_fixture.h"
#include "app/home/site_language.h"

namespace veskar {
namespace {

using testing::answerOf;
using testing::run;
using AccountPhase = AccountStore::Phase;
using Item = SecretItem;

class RecoveryTest : public testing::StoreFixture {};

// Success gives an empty string, so comparing with the expected message also catches a call that
// should have failed but did not.
QString textOf(const AccountStore::Outcome<>& r) {
  return r ? QString() : r.error().description().shown();
}

// With no number in use the three calls end before a request is made, and none of them leaves the
// busy flag set.
TEST_F(RecoveryTest, RecoveryEmailNeedsANumber) {
  AccountStore& s = make();
  for (auto r : {run(s.addRecoveryEmail("a@b")), run(s.confirmRecoveryEmail("a@b", "1")),
                 run(s.removeRecoveryEmail())}) {
    EXPECT_EQ(textOf(r),
              QString("That account number wasn’t recognised. Check the 16 digits and try again."));
  }
  EXPECT_FALSE(s.busy());
  EXPECT_TRUE(http->requests().empty());
}

TEST_F(RecoveryTest, AddConfirmRemove) {
  service.addAccount(kNumber);
  keychain.put(Item::deviceNumber, kNumber);
  AccountStore& s = make();
  int busyChanges = 0;
  QObject::connect(&*store, &AccountStore::busyChanged, [&] { ++busyChanges; });

  ASSERT_TRUE(run(s.addRecoveryEmail("me@example.org")));
  // One change when the operation starts and one when it ends.
  EXPECT_EQ(busyChanges, 2);
  EXPECT_EQ(s.recoveryEmail(), std::nullopt) << "only a confirmation stores the address";
  const auto add = http->requests().back();
  EXPECT_EQ(add.body, QByteArray(R"({"email":"me@example.org","locale":")") +
                          siteLanguage().toUtf8() + R"("})");

  // The fake service takes 000000 as wrong and 123456 as right. A wrong try must neither store the
  // address nor use up the pending confirmation.
  EXPECT_EQ(textOf(run(s.confirmRecoveryEmail("me@example.org", "000000"))),
            QString("That code is incorrect or has expired."));
  EXPECT_EQ(s.recoveryEmail(), std::nullopt);
  EXPECT_EQ(http->requests().back().body, QByteArray(R"({"code":"000000"})"));

  ASSERT_TRUE(run(s.confirmRecoveryEmail("me@example.org", "123456")));
  EXPECT_EQ(s.recoveryEmail(), QString("me@example.org"));
  EXPECT_EQ(s.recoveryEmailBound(), true);
  EXPECT_EQ(keychain.text(Item::recoveryEmail), QString("me@example.org"));

  // Removal has to clear the keychain copy as well, or the next store would read the address back
  // at start.
  ASSERT_TRUE(run(s.removeRecoveryEmail()));
  EXPECT_EQ(s.recoveryEmail(), std::nullopt);
  EXPECT_EQ(s.recoveryEmailBound(), false);
  EXPECT_FALSE(keychain.text(Item::recoveryEmail));
  EXPECT_FALSE(s.busy());
  EXPECT_EQ(s.lastError(), std::nullopt) << "these operations never write the message";
}

TEST_F(RecoveryTest, RecoverByEmail) {
  service.addAccount(kNumber);
  service.accounts[kNumber].emailBound = true;
  service.accounts[kNumber].email = "me@example.org";
  AccountStore& s = make();

  // A scripted answer stands in for one request and is then used up, so the same call made again
  // reaches the normal fake service.
  service.scripted["POST v1/recover/email"].push_back(answerOf(429));
  EXPECT_EQ(textOf(run(s.startEmailRecovery("me@example.org"))),
            QString("Too many attempts. Wait a few minutes and try again."));
  ASSERT_TRUE(run(s.startEmailRecovery("me@example.org")));
  EXPECT_FALSE(http->requests().back().header("Authorization"));

  service.scripted["POST v1/recover/email/finish"].push_back(
      answerOf(503, R"({"error":"unavailable"})"));
  EXPECT_EQ(textOf(run(s.finishEmailRecovery("me@example.org", "123456"))),
            QString("Email recovery isn’t available right now. Try again later."));
  EXPECT_EQ(s.phase(), AccountPhase::signedOut);

  // The scripted 503 left the pending code untouched, so 123456 still works on the second try.
  ASSERT_TRUE(run(s.finishEmailRecovery("me@example.org", "123456")));
  EXPECT_EQ(s.phase(), AccountPhase::signedIn);
  EXPECT_EQ(phases, std::vector<AccountPhase>{AccountPhase::signedIn});
  EXPECT_EQ(s.number(), QString(kNumber));
  EXPECT_EQ(s.newAccountNumber(), QString(kNumber));
  EXPECT_EQ(s.newNumberReason(), AccountStore::NewNumberReason::recovered);
  EXPECT_EQ(s.recoveryEmail(), QString("me@example.org"));
  EXPECT_EQ(s.recoveryEmailBound(), true);
  ASSERT_EQ(service.accounts[kNumber].devices.size(), 1u);
  EXPECT_EQ(s.thisDeviceKey(), QString::fromStdString(service.accounts[kNumber].devices[0].key));
  EXPECT_FALSE(s.busy());
}

TEST_F(RecoveryTest, EachOperationClearsTheLastMessageWhenItStarts) {
  service.addAccount(kNumber);
  keychain.put(Item::deviceNumber, kNumber);
  AccountStore& s = make();
  using Operation = std::function<QCoro::Task<AccountStore::Outcome<>>()>;
  const std::pair<const char*, Operation> rows[] = {
      {"add", [&] { return s.addRecoveryEmail("me@example.org"); }},
      {"confirm with a wrong code", [&] { return s.confirmRecoveryEmail("me@example.org", "0"); }},
      {"remove", [&] { return s.removeRecoveryEmail(); }},
      {"start recovery", [&] { return s.startEmailRecovery("me@example.org"); }},
      {"finish with a wrong code", [&] { return s.finishEmailRecovery("me@example.org", "0"); }},
  };
  for (const auto& [name, operation] : rows) {
    // The message is set again for each row, since the row before has cleared it. The wrong-code
    // rows fail too, yet lastError stays empty: their failure is in the returned Outcome, which is
    // ignored here.
    s.setLastError(QStringLiteral("an earlier failure"));
    (void)run(operation());
    EXPECT_EQ(s.lastError(), std::nullopt) << name;
  }
}

// Saving the recovered number fails after the device items are gone: the number is still shown,
// and the failure reaches the screen.
TEST_F(RecoveryTest, RecoveredNumberIsNotLostWhenSavingFails) {
  service.addAccount(kNumber);
  service.accounts[kNumber].emailBound = true;
  service.accounts[kNumber].email = "me@example.org";
  keychain.put(Item::wgDevice, "old");
  // Makes the write of the saved number fail. The wgDevice item is there to show that old device
  // items are removed before that write is tried.
  keychain.failingWrites[Item::accountNumber] = -25308;
  AccountStore& s = make();
  auto r = run(s.finishEmailRecovery("me@example.org", "123456"));
  EXPECT_EQ(textOf(r), QString("Couldn’t save your account securely: this computer’s keyring is "
                               "locked or not running."));
  EXPECT_EQ(s.newAccountNumber(), QString(kNumber));
  EXPECT_EQ(s.newNumberReason(), AccountStore::NewNumberReason::recovered);
  // The failed save stops the sign-in, so number stays empty although newAccountNumber already
  // holds the recovered one.
  EXPECT_EQ(s.phase(), AccountPhase::signedOut);
  EXPECT_EQ(s.number(), std::nullopt);
  EXPECT_FALSE(keychain.text(Item::wgDevice));
  EXPECT_FALSE(s.busy());
  EXPECT_EQ(service.routes().back(), "POST v1/recover/email/finish")
      << "no device set-up or refresh";
}

}  // namespace
}  // namespace veskar
