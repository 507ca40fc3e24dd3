/*
 * Drives AccountStore through the life of an account: adopting a number at start, signing in,
 * creating, switching, signing out and deleting. Three numbers are kept apart: the one in use on
 * this device, the saved one, which can also change from outside the store, and the one marked as
 * signed out, which keeps an equal saved number from being adopted. Items put in the fake keychain
 * before make decide what the store adopts at start; several methods also read later changes.
 */
#include "app/account/account_store.h"

#include <gtest/gtest.h>

#include "app/account/testing/store_fixture.h"

namespace veskar {
namespace {

using testing::answerOf;
using testing::run;
using AccountPhase = AccountStore::Phase;
using Item = SecretItem;

class AccountStoreTest : public testing::StoreFixture {};

// The device number has priority. Without one, the saved number is used unless the signed-out mark
// names the same number.
TEST_F(AccountStoreTest, StartsWithTheNumberFoundOnThisDevice) {
  struct Row {
    const char* name;
    std::optional<QByteArray> deviceNumber, accountNumber, signedOut;
    std::optional<QString> wantNumber;
  };
  // Spaces and hyphens are dropped when a saved number is read, so 1234 5678-9012 3456 becomes
  // 1234567890123456. Full stops are not, so that row ends signed out.
  const Row rows[] = {
      {"device number wins over another saved one", "1111222233334444", kNumber, kNumber,
       "1111222233334444"},
      {"saved number marked signed out", std::nullopt, kNumber, kNumber, std::nullopt},
      {"saved number with groups", std::nullopt, "1234 5678-9012 3456", std::nullopt, kNumber},
      {"saved number, other signed-out mark", std::nullopt, kNumber, kOther, kNumber},
      {"saved number with full stops", std::nullopt, "1234.5678.9012.3456", std::nullopt,
       std::nullopt},
      {"nothing saved", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Row& r : rows) {
    keychain = {};
    if (r.deviceNumber) keychain.put(Item::deviceNumber, *r.deviceNumber);
    if (r.accountNumber) keychain.put(Item::accountNumber, *r.accountNumber);
    if (r.signedOut) keychain.put(Item::signedOutNumber, *r.signedOut);
    keychain.put(Item::recoveryEmail, "me@example.org");
    AccountStore& s = make();
    EXPECT_EQ(s.number(), r.wantNumber) << r.name;
    EXPECT_EQ(s.phase(), r.wantNumber ? AccountPhase::signedIn : AccountPhase::signedOut) << r.name;
    // Adopting a saved number also writes it as the device number, so a later change of the saved
    // number doesn't move this device to another account.
    EXPECT_EQ(keychain.text(Item::deviceNumber), r.wantNumber ? r.wantNumber : std::nullopt)
        << r.name;
    EXPECT_EQ(s.recoveryEmail(), QString("me@example.org")) << r.name;
    EXPECT_TRUE(phases.empty()) << r.name;
  }
  EXPECT_TRUE(http->requests().empty());
}

TEST_F(AccountStoreTest, SavingNumbersKeepsAShortHistory) {
  AccountStore& s = make();
  const QStringList numbers = {"1000000000000001", "1000000000000002", "1000000000000003",
                               "1000000000000004", "1000000000000005", "1000000000000006",
                               "1000000000000007"};
  // Each save moves the number saved before it to the front of the history. Saving
  // 1000000000000003 again takes it out of the history and puts 1000000000000007 in front. The
  // list holds five, so 1000000000000001 has dropped off.
  for (const QString& n : numbers) ASSERT_TRUE(s.saveNumber(n));
  ASSERT_TRUE(s.saveNumber("1000000000000003"));
  EXPECT_EQ(s.previousNumbers(),
            (QStringList{"1000000000000007", "1000000000000006", "1000000000000005",
                         "1000000000000004", "1000000000000002"}));
  EXPECT_EQ(s.number(), QString("1000000000000003"));
  EXPECT_EQ(keychain.text(Item::deviceNumber), QString("1000000000000003"));

  // Saving the saved number again rewrites the number but not the unchanged history.
  keychain.log.clear();
  ASSERT_TRUE(s.saveNumber("1000000000000003"));
  // Saving a number also removes the signed-out mark; a mark left for this number would keep it
  // from being adopted at the next start.
  EXPECT_EQ(keychain.log, (std::vector<std::string>{"write com.veskar.ios.account",
                                                    "delete com.veskar.ios.signed-out-account"}));

  // A failed history write leaves everything as it was.
  keychain.failingWrites[Item::previousNumbers] = -25308;
  auto failed = s.saveNumber("1000000000000009");
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().description(),
      "Couldn’t save your account securely: this computer’s keyring is locked or not running.");
  EXPECT_EQ(s.number(), QString("1000000000000003"));
  EXPECT_EQ(s.storedNumber(), QString("1000000000000003"));
}

// Who signs out with what, and what remains of the saved number and the history.
TEST_F(AccountStoreTest, SignOutTable) {
  struct Row {
    const char* name;
    std::optional<QString> inUse;
    std::optional<QString> saved;
    bool keepSaved, keepInHistory;
    std::optional<QString> wantSaved, wantSignedOut;
    QStringList wantHistory;
  };
  const QString other = kOther;
  // With keepSaved false the saved number is deleted if it is the one being signed out of. In the
  // third row another number is saved, so it stays and is marked as signed out, which keeps the
  // next start from adopting it. The number in use enters the history when keepInHistory is true
  // and it isn't the saved one, hence kNumber in front of 1000000000000001 in that row.
  const Row rows[] = {
      {"saved number, keep", kNumber, kNumber, true, true, kNumber, kNumber, {"1000000000000001"}},
      {"saved number, delete it",
       kNumber,
       kNumber,
       false,
       true,
       std::nullopt,
       std::nullopt,
       {"1000000000000001"}},
      {"other saved number, delete asked",
       kNumber,
       other,
       false,
       true,
       other,
       other,
       {kNumber, "1000000000000001"}},
      {"other saved number, refused",
       kNumber,
       other,
       true,
       false,
       other,
       other,
       {"1000000000000001"}},
      {"nothing in use, delete",
       std::nullopt,
       kNumber,
       false,
       true,
       std::nullopt,
       std::nullopt,
       {"1000000000000001"}},
  };
  for (const Row& r : rows) {
    keychain = {};
    phases.clear();
    keychain.put(Item::previousNumbers, "1000000000000001");
    if (r.saved) keychain.put(Item::accountNumber, r.saved->toUtf8());
    if (r.inUse) keychain.put(Item::deviceNumber, r.inUse->toUtf8());
    // The contents don't matter: these items must be gone after the sign-out, so that the next
    // account doesn't inherit them.
    for (Item i : {Item::deviceCredential, Item::tokenCredential, Item::wgDevice,
                   Item::recoveryEmail, Item::dismissedSyncedNumber, Item::prefetchedTokens}) {
      keychain.put(i, "x");
    }
    AccountStore& s = make();
    if (!r.inUse) s.signOut(true, true);  // a first sign-out empties the number in use
    // Drops the phase change of that first sign-out, so that just the call under test is counted.
    phases.clear();
    s.signOut(r.keepSaved, r.keepInHistory);
    EXPECT_EQ(keychain.text(Item::accountNumber), r.wantSaved) << r.name;
    EXPECT_EQ(keychain.text(Item::signedOutNumber), r.wantSignedOut) << r.name;
    EXPECT_EQ(s.previousNumbers(), r.wantHistory) << r.name;
    for (Item i :
         {Item::deviceCredential, Item::tokenCredential, Item::wgDevice, Item::recoveryEmail,
          Item::deviceNumber, Item::dismissedSyncedNumber, Item::prefetchedTokens}) {
      EXPECT_FALSE(keychain.text(i)) << r.name << " " << SecretItems::service(i);
    }
    EXPECT_EQ(s.phase(), AccountPhase::signedOut);
    EXPECT_EQ(phases, r.inUse ? std::vector<AccountPhase>{AccountPhase::signedOut}
                              : std::vector<AccountPhase>{})
        << r.name;
  }
}

TEST_F(AccountStoreTest, SignInNormalizesRegistersAndRefreshes) {
  service.addAccount(kNumber);
  AccountStore& s = make();
  run(s.signIn("1234-5678 9012 3456"));
  EXPECT_EQ(s.phase(), AccountPhase::signedIn);
  EXPECT_EQ(phases, std::vector<AccountPhase>{AccountPhase::signedIn});
  EXPECT_EQ(s.number(), QString(kNumber));
  EXPECT_EQ(keychain.text(Item::accountNumber), QString(kNumber));
  EXPECT_FALSE(s.busy());
  EXPECT_EQ(s.lastError(), std::nullopt);
  ASSERT_TRUE(s.thisDeviceKey());
  EXPECT_EQ(s.devices(), QStringList{*s.thisDeviceKey()});
  EXPECT_EQ(keychain.text(Item::tokenCredential), QString("cred-2"));
  // The first GET v1/account checks the number before it is adopted. The device is then
  // registered, and the last three requests are the refresh, which comes last so that the device
  // list already holds this device.
  EXPECT_EQ(service.routes(),
            (std::vector<std::string>{"GET v1/account", "POST v1/devices", "GET v1/account",
                                      "GET v1/devices", "GET v1/account/email"}));
  for (const auto& r : http->requests()) {
    EXPECT_EQ(r.header("Authorization"), QByteArray("Bearer 1234567890123456"));
  }
}

TEST_F(AccountStoreTest, SignInRefusals) {
  AccountStore& s = make();
  for (const char* typed : {"123456789012345", "12345678901234567", "1234.5678.9012.3456", "abc"}) {
    run(s.signIn(typed));
    EXPECT_EQ(s.lastError(), QString("Enter all 16 digits of your account number.")) << typed;
  }
  EXPECT_TRUE(http->requests().empty());

  keychain.put(Item::previousNumbers, QByteArray(kNumber) + "\n" + kOther);
  keychain.put(Item::recoveryEmail, "keep@example.org");
  keychain.log.clear();
  // The service doesn't know kNumber, so the refused number is taken out of the history and kOther
  // stays.
  run(s.signIn(kNumber));
  EXPECT_EQ(s.lastError(),
            QString("That account number wasn’t recognised. Check the 16 digits and try again."));
  EXPECT_EQ(s.phase(), AccountPhase::signedOut);
  EXPECT_EQ(s.previousNumbers(), QStringList{kOther});
  EXPECT_EQ(keychain.log, std::vector<std::string>{"write com.veskar.ios.previous-accounts"})
      << "an unauthorized sign-in changes nothing else";

  // A server failure says nothing about the number, so the user gets another message than for a
  // refusal, and the number isn't stored.
  service.scripted["GET v1/account"].push_back(answerOf(500));
  run(s.signIn(kOther));
  EXPECT_EQ(
      s.lastError(),
      UserText(QStringLiteral("The server couldn’t complete the request (%lld). Try again later."),
               {qlonglong(500)}));
  EXPECT_FALSE(s.storedNumber());
}

TEST_F(AccountStoreTest, SignInWithAnotherNumberForgetsTheLocalRecoveryEmail) {
  service.addAccount(kNumber);
  service.addAccount(kOther);
  keychain.put(Item::recoveryEmail, "me@example.org");
  keychain.put(Item::deviceNumber, kNumber);
  // The refresh in signIn asks for the email state. Bound here, it agrees with the address in the
  // keychain, which leaves the change of number as the one reason to remove it.
  service.accounts[kNumber].emailBound = true;
  AccountStore& s = make();
  run(s.signIn(kNumber));
  EXPECT_EQ(s.recoveryEmail(), QString("me@example.org"));
  run(s.signIn(kOther));
  EXPECT_EQ(s.recoveryEmail(), std::nullopt);
  EXPECT_FALSE(keychain.text(Item::recoveryEmail));
}

TEST_F(AccountStoreTest, CreateAccount) {
  AccountStore& s = make();
  run(s.createAccount());
  ASSERT_TRUE(s.newAccountNumber());
  EXPECT_EQ(s.newAccountNumber()->size(), 16);
  EXPECT_EQ(s.newNumberReason(), AccountStore::NewNumberReason::created);
  EXPECT_EQ(s.number(), s.newAccountNumber());
  EXPECT_TRUE(s.needsOnboarding());
  EXPECT_TRUE(s.thisDeviceKey());
  EXPECT_FALSE(service.routes().empty());
  EXPECT_EQ(service.routes()[0], "POST v1/accounts");
  EXPECT_FALSE(http->requests()[0].header("Authorization"));

  // The number is shown even when device set-up fails afterwards.
  keychain = {};
  AccountStore& again = make();
  // The account exists by then, so the store stays signed in and reports the failed set-up through
  // lastError. Without the number on screen the user could lose the way back into the new account.
  service.scripted["POST v1/devices"].push_back(answerOf(500));
  run(again.createAccount());
  EXPECT_TRUE(again.newAccountNumber());
  EXPECT_EQ(again.phase(), AccountPhase::signedIn);
  EXPECT_EQ(
      again.lastError(),
      UserText(QStringLiteral("The server couldn’t complete the request (%lld). Try again later."),
               {qlonglong(500)}));

  keychain = {};
  AccountStore& bad = make();
  // Five digits aren't a valid number even with status 201: the reply is refused before the number
  // is saved.
  service.scripted["POST v1/accounts"].push_back(
      answerOf(201, R"({"account_number":"12345","device_slots":5})"));
  run(bad.createAccount());
  EXPECT_EQ(bad.lastError(), QString("The server sent an unexpected response."));
  EXPECT_EQ(bad.phase(), AccountPhase::signedOut);
  EXPECT_FALSE(keychain.text(Item::accountNumber));
}

TEST_F(AccountStoreTest, WithoutAServiceTheStoreStillAdoptsItsNumber) {
  // Adoption at start works from the keychain alone. Signing in and device set-up fail with the
  // connection message, while logOut still clears the local state.
  config.baseURL = std::nullopt;
  keychain.put(Item::accountNumber, kNumber);
  AccountStore& s = make();
  EXPECT_EQ(s.phase(), AccountPhase::signedIn);
  run(s.refresh());
  run(s.signIn(kOther));
  EXPECT_EQ(s.lastError(), QString("Couldn’t reach VESKAR. Check your connection and try again."));
  run(s.retryDeviceSetup());
  EXPECT_EQ(s.lastError(), QString("Couldn’t reach VESKAR. Check your connection and try again."));
  EXPECT_FALSE(run(s.deleteAccount()));
  run(s.logOut(true));
  EXPECT_EQ(s.phase(), AccountPhase::signedOut);
  EXPECT_TRUE(http->requests().empty());
}

// The signed-out mark and then a new number on screen each block the adoption. They are removed
// one at a time, so each refusal has a single cause.
TEST_F(AccountStoreTest, UseSavedNumber) {
  keychain.put(Item::accountNumber, kNumber);
  keychain.put(Item::signedOutNumber, kNumber);
  AccountStore& s = make();
  run(s.useSavedNumber());
  EXPECT_EQ(s.phase(), AccountPhase::signedOut) << "a number marked signed out is not used";

  keychain.remove(Item::signedOutNumber);
  s.setNewAccountNumber(QString(kOther));
  run(s.useSavedNumber());
  EXPECT_EQ(s.phase(), AccountPhase::signedOut) << "not while a new number is shown";
  s.setNewAccountNumber(std::nullopt);

  service.addAccount(kNumber);
  run(s.useSavedNumber());
  EXPECT_EQ(s.phase(), AccountPhase::signedIn);
  EXPECT_EQ(keychain.text(Item::deviceNumber), QString(kNumber));
  EXPECT_EQ(service.routes()[0], "GET v1/account");
}

TEST_F(AccountStoreTest, LogOutAndDelete) {
  service.addAccount(kNumber);
  AccountStore& s = make();
  run(s.signIn(kNumber));
  ASSERT_EQ(service.accounts[kNumber].devices.size(), 1u);
  // With false the saved number isn't kept: it leaves the keychain and doesn't enter the history,
  // and with nothing saved no signed-out mark is needed.
  run(s.logOut(false));
  EXPECT_TRUE(service.accounts[kNumber].devices.empty()) << "log-out removes this device";
  EXPECT_FALSE(keychain.text(Item::accountNumber));
  EXPECT_FALSE(keychain.text(Item::signedOutNumber));
  EXPECT_TRUE(s.previousNumbers().isEmpty());

  // The service already forgot the account: deletion counts as done.
  run(s.signIn(kNumber));
  service.accounts.clear();
  // The account being gone is the wanted end, so a 401 here removes the local data just as a
  // normal deletion would.
  service.scripted["DELETE v1/account"].push_back(answerOf(401));
  EXPECT_TRUE(run(s.deleteAccount()));
  EXPECT_EQ(s.phase(), AccountPhase::signedOut);
  EXPECT_FALSE(keychain.text(Item::accountNumber));
  EXPECT_TRUE(s.previousNumbers().isEmpty());

  // No answer: still signed in, with the message.
  service.addAccount(kNumber);
  run(s.signIn(kNumber));
  // With no answer the outcome is unknown, so the number must stay: dropping it could strand an
  // account that still exists.
  service.scripted["DELETE v1/account"].push_back(testing::noAnswer());
  EXPECT_FALSE(run(s.deleteAccount()));
  EXPECT_EQ(s.phase(), AccountPhase::signedIn);
  EXPECT_EQ(s.lastError(), QString("Couldn’t reach VESKAR. Check your connection and try again."));
}

// syncedNumber offers the saved number when it differs from the one in use. It reads the keychain
// at each call, so the items changed below take effect without a new store.
TEST_F(AccountStoreTest, SyncedAndRememberedNumbers) {
  keychain.put(Item::deviceNumber, kNumber);
  keychain.put(Item::accountNumber, kOther);
  AccountStore& s = make();
  EXPECT_EQ(s.syncedNumber(), QString(kOther));
  EXPECT_EQ(s.rememberedNumber(), QString(kOther));

  s.setNewAccountNumber(QString(kNumber));
  EXPECT_EQ(s.syncedNumber(), std::nullopt) << "not while a new number is shown";
  s.setNewAccountNumber(std::nullopt);
  // A dismissal is kept as the last four digits. kOther ends in 4321 and is hidden;
  // 1111222233330000 ends in 0000 and is offered again.
  keychain.put(Item::dismissedSyncedNumber, "4321");
  EXPECT_EQ(s.syncedNumber(), std::nullopt) << "dismissed";
  keychain.put(Item::accountNumber, "1111222233330000");
  EXPECT_EQ(s.syncedNumber(), QString("1111222233330000")) << "other last four digits";
  keychain.put(Item::signedOutNumber, "1111222233330000");
  EXPECT_EQ(s.syncedNumber(), std::nullopt) << "signed out of";
  keychain.put(Item::accountNumber, kNumber);
  EXPECT_EQ(s.syncedNumber(), std::nullopt) << "the number in use";

  // The saved number is now the one in use, so rememberedNumber turns to the history, skips
  // kNumber there as well and returns the second entry.
  keychain.put(Item::previousNumbers, QByteArray(kNumber) + "\n" + "2222333344445555");
  EXPECT_EQ(s.rememberedNumber(), QString("2222333344445555"));
}

TEST_F(AccountStoreTest, SwitchToTheSyncedNumber) {
  service.addAccount(kNumber);
  service.addAccount(kOther);
  keychain.put(Item::deviceNumber, kNumber);
  AccountStore& s = make();
  // Registers this device with kNumber, which gives the switch something to remove.
  run(s.refresh());
  ASSERT_EQ(service.accounts[kNumber].devices.size(), 1u);
  keychain.put(Item::accountNumber, kOther);
  keychain.put(Item::recoveryEmail, "old@example.org");
  // kOther starts in the history and has to leave it once it is in use; kNumber takes its place.
  keychain.put(Item::previousNumbers, kOther);

  run(s.switchToSyncedNumber());
  EXPECT_EQ(s.number(), QString(kOther));
  EXPECT_EQ(switches, 1);
  EXPECT_TRUE(service.accounts[kNumber].devices.empty()) << "left the old account";
  EXPECT_EQ(service.accounts[kOther].devices.size(), 1u) << "registered with the new one";
  EXPECT_EQ(s.previousNumbers(), QStringList{kNumber});
  EXPECT_FALSE(keychain.text(Item::recoveryEmail));
  EXPECT_EQ(s.phase(), AccountPhase::signedIn);
  EXPECT_EQ(keychain.text(Item::deviceNumber), QString(kOther));
}

TEST_F(AccountStoreTest, EveryChangeOfTheNumberInUseIsAnnounced) {
  service.addAccount(kNumber);
  service.addAccount(kOther);
  service.accounts[kOther].emailBound = true;
  service.accounts[kOther].email = "me@example.org";
  keychain.put(Item::deviceNumber, kNumber);
  AccountStore& s = make();
  // What the number was each time the store announced a change.
  std::vector<std::optional<QString>> announced;
  // The handler reads number at the moment of the signal, so the new value has to be in place
  // before the signal is sent.
  QObject::connect(&s, &AccountStore::numberChanged, [&] { announced.push_back(s.number()); });
  const auto expect = [&](const char* step, std::vector<std::optional<QString>> want) {
    EXPECT_EQ(announced, want) << step;
    announced.clear();
  };

  run(s.refresh());
  expect("a refresh keeps the number", {});
  keychain.put(Item::accountNumber, kOther);
  run(s.switchToSyncedNumber());
  expect("switched to the synced number", {QString(kOther)});
  run(s.logOut(true));
  expect("logged out", {std::nullopt});
  // logOut(true) keeps the saved number but marks it as signed out; with the mark still there
  // useSavedNumber would not adopt it.
  keychain.remove(Item::signedOutNumber);
  run(s.useSavedNumber());
  expect("adopted the saved number", {QString(kOther)});
  run(s.signIn(kNumber));
  expect("signed in with another number", {QString(kNumber)});
  run(s.signIn(kNumber));
  expect("signed in again with the same number", {});
  ASSERT_TRUE(run(s.startEmailRecovery(QStringLiteral("me@example.org"))));
  ASSERT_TRUE(run(s.finishEmailRecovery(QStringLiteral("me@example.org"),
                                        QString::fromStdString(service.pendingCode))));
  // Recovery goes from one number to the other in a single announcement; an empty value in between
  // would add a second entry.
  ASSERT_EQ(announced.size(), 1u) << "recovered";
  EXPECT_EQ(announced.front(), s.newAccountNumber());
}

}  // namespace
}  // namespace veskar
