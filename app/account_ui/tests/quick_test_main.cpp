// Runs the account module's Qt Quick tests offscreen with the Ui module set up as the application
// does, and fixtures that make screen models over a store signed in to an in-memory service.
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>
#include <memory>

#include "app/account_ui/account_screen_model.h"
#include "app/account_ui/email_recovery_model.h"
#include "app/account_ui/testing/sample_account.h"
#include "app/ui/testing/quick_test_setup.h"

Q_IMPORT_QML_PLUGIN(Veskar_UiPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_RecoveryPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_AccountPlugin)

class Fixtures : public QObject {
  Q_OBJECT

 public:
  // The account screen's model over a signed-in sample account; its copies are counted.
  Q_INVOKABLE QObject* screen() {
    auto* account = new veskar::testing::SampleAccount({}, this);
    auto* model = new veskar::AccountScreenModel(
        *account->store, clock_, [this](const QString&) { ++copies_; }, account);
    return model;
  }
  // Sets the store's failure text, as a failed operation would.
  Q_INVOKABLE void fail(QObject* screen, const QString& message) {
    auto* account = static_cast<veskar::testing::SampleAccount*>(screen->parent());
    account->store->setLastError(message);
  }
  Q_INVOKABLE QString lastError(QObject* screen) {
    auto* account = static_cast<veskar::testing::SampleAccount*>(screen->parent());
    return account->store->lastError() ? account->store->lastError()->shown() : QString();
  }
  Q_INVOKABLE int copies() const { return copies_; }

  // Recovery by e-mail while signed out; its next request is refused as unavailable.
  Q_INVOKABLE QObject* unavailableRecovery() {
    auto* account = new veskar::testing::SampleAccount({.signedIn = false}, this);
    account->service.scripted["POST v1/recover/email"].push_back(
        veskar::testing::answerOf(503, R"({"error":"unavailable"})"));
    return new veskar::EmailRecoveryModel(*account->store, clock_, account);
  }

 private:
  veskar::app::ManualAppClock clock_;
  int copies_ = 0;
};

QUICK_TEST_MAIN_WITH_SETUP(veskar_account, veskar::ui::QuickTestSetupWith<Fixtures>)

#include "quick_test_main.moc"
