// The account screens' models against the lab account service over TLS on loopback, through
// the real account store: the recovery e-mail added and confirmed with the code from the lab's
// outbox, recovery by e-mail, a device removed, log-out and deletion.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "app/account/account_store.h"
#include "app/account/qt_http_client.h"
#include "app/account/testing/account_test_support.h"
#include "app/account/testing/lab_account_client.h"
#include "app/account/testing/scripted_store.h"
#include "app/account_ui/account_screen_model.h"
#include "app/account_ui/email_recovery_model.h"
#include "lab/account/account_service.h"
#include "platform/testing/temp_dir.h"

namespace veskar {
namespace {

using testing::run;
using AccountPhase = AccountStore::Phase;

const QString kEmail = QStringLiteral("ann@example.se");

class AccountScreensLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureCoreApplication();
    auto lab = testing::startLabAccount(dir / "state", 2);
    ASSERT_TRUE(lab.ok()) << lab.error();
    service = std::move(lab->service);
    http = lab->client.http;
    config = lab->client.config;
  }

  std::unique_ptr<AccountStore> makeStore(testing::ScriptedStore& keychain, const char* name) {
    return std::make_unique<AccountStore>(config, http, keychain, Defaults::in(dir.path(), name));
  }

  QString lastCode() const {
    std::ifstream in(service->book().outbox_path());
    std::string line, code;
    while (std::getline(in, line)) code = nlohmann::json::parse(line).at("code");
    return QString::fromStdString(code);
  }

  static void wait(const app::TaskHandle& task) { run(task.wait()); }

  testing::TempDir dir;
  std::unique_ptr<lab::AccountService> service;
  std::shared_ptr<QtHttpClient> http;
  AccountConfig config;
  app::ManualAppClock clock;
  testing::ScriptedStore keychain;
  std::unique_ptr<AccountStore> store;
};

TEST_F(AccountScreensLabTest, RecoveryEmailThenRecoveryThenDeletion) {
  const std::string number = service->book().create_account().number;
  store = makeStore(keychain, "standard");
  run(store->signIn(QString::fromStdString(number)));
  ASSERT_EQ(store->phase(), AccountPhase::signedIn);
  int closes = 0;
  AccountScreenModel screen(*store, clock, [](const QString&) {});
  QObject::connect(&screen, &AccountScreenModel::closeRequested, [&] { ++closes; });
  RecoveryEmailModel& email = *screen.recoveryEmail();

  // Add: the form sends the trimmed address and the code step opens.
  email.open();
  wait(email.lastTask());
  EXPECT_EQ(email.valueText(), QStringLiteral("Off"));
  EXPECT_FALSE(email.showsCurrent());
  email.emailForm()->setEmail(QStringLiteral(" ann@example.se "));
  email.emailForm()->submit();
  wait(email.emailForm()->lastSend());
  EXPECT_EQ(email.emailForm()->error(), QString());
  ASSERT_TRUE(email.codeForm());
  EXPECT_EQ(email.codeForm()->email(), kEmail);
  const QString code = lastCode();

  // Confirm: the code step closes and the address is current.
  email.codeForm()->setCode(code);
  wait(email.codeForm()->lastVerify());
  app::drainMainLoop();
  EXPECT_FALSE(email.codeForm());
  EXPECT_TRUE(email.showsCurrent());
  EXPECT_EQ(email.confirmed(), 1);
  EXPECT_EQ(email.currentAddress(), QStringLiteral("\u2066ann@example.se\u2069"));
  EXPECT_EQ(email.valueText(), email.currentAddress());

  // Log out keeping the saved number: the screen asks to close.
  screen.logOut(true);
  wait(screen.lastTask());
  EXPECT_EQ(store->phase(), AccountPhase::signedOut);
  EXPECT_EQ(closes, 1);

  // Recover by e-mail: the address step announces the code step, which finishes the recovery.
  EmailRecoveryModel recovery(*store, clock);
  QString sentTo;
  QObject::connect(&recovery, &EmailRecoveryModel::codeSent,
                   [&](const QString& to) { sentTo = to; });
  std::unique_ptr<EmailEntryFormModel> addressStep(recovery.newEmailForm());
  addressStep->setEmail(kEmail);
  addressStep->submit();
  wait(addressStep->lastSend());
  ASSERT_EQ(sentTo, kEmail);
  std::unique_ptr<CodeEntryFormModel> codeStep(recovery.newCodeForm(sentTo));
  EXPECT_EQ(codeStep->resendWait(), QStringLiteral("1:00"));
  codeStep->setCode(lastCode());
  wait(codeStep->lastVerify());
  EXPECT_EQ(codeStep->error(), QString());
  EXPECT_EQ(store->phase(), AccountPhase::signedIn);
  EXPECT_EQ(store->newNumberReason(), AccountStore::NewNumberReason::recovered);
  EXPECT_TRUE(store->newAccountNumber());
  store->setNewAccountNumber(std::nullopt);

  // Delete: done, signed out, and the screen asks to close again.
  screen.deleteAccount();
  wait(screen.lastTask());
  EXPECT_EQ(store->phase(), AccountPhase::signedOut);
  EXPECT_EQ(closes, 2);
  EXPECT_FALSE(screen.hasNumber());
}

TEST_F(AccountScreensLabTest, DeviceLimitThenRemovalFreesASlotForThisDevice) {
  const std::string number = service->book().create_account().number;
  // Two other devices take both slots.
  testing::ScriptedStore otherKeys[2];
  std::unique_ptr<AccountStore> others[2];
  for (int i = 0; i < 2; ++i) {
    others[i] = makeStore(otherKeys[i], i == 0 ? "first" : "second");
    run(others[i]->signIn(QString::fromStdString(number)));
    ASSERT_TRUE(others[i]->thisDeviceKey());
  }
  store = makeStore(keychain, "standard");
  run(store->signIn(QString::fromStdString(number)));
  ASSERT_TRUE(store->needsDeviceSlot());

  AccountScreenModel screen(*store, clock, [](const QString&) {});
  DevicesModel& devices = *screen.devices();
  devices.refresh();
  wait(devices.lastTask());
  EXPECT_TRUE(devices.needsDeviceSlot());
  ASSERT_EQ(devices.rows().size(), 2);
  EXPECT_EQ(devices.header(), QStringLiteral("2 of 2 devices"));
  EXPECT_EQ(screen.devicesValue(), QStringLiteral("2 of 2"));

  const QString removed = *others[0]->thisDeviceKey();
  devices.requestRemoval(removed);
  EXPECT_EQ(devices.pendingRemoval(), removed);
  devices.confirmRemoval();
  EXPECT_EQ(devices.pendingRemoval(), QString());
  wait(devices.lastTask());
  app::drainMainLoop();

  // The freed slot went to this device; the notice is gone.
  EXPECT_FALSE(devices.needsDeviceSlot());
  ASSERT_TRUE(store->thisDeviceKey());
  const QVariantList rows = devices.rows();
  ASSERT_EQ(rows.size(), 2);
  int mine = 0;
  for (const QVariant& row : rows) {
    const QVariantMap map = row.toMap();
    EXPECT_NE(map.value(QStringLiteral("key")).toString(), removed);
    if (map.value(QStringLiteral("thisDevice")).toBool()) ++mine;
  }
  EXPECT_EQ(mine, 1);

  // Confirming with nothing pending does nothing.
  devices.confirmRemoval();
  EXPECT_EQ(store->devices().size(), 2);
}

}  // namespace
}  // namespace veskar
