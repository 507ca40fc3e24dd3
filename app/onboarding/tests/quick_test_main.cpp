// Runs the onboarding module's Qt Quick tests offscreen with the Ui module set up as the
// application does, and fixtures that make onboarding models over an in-memory account service.
#include <QtQml/qqmlextensionplugin.h>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QtQuickTest>

#include "app/account_ui/testing/sample_account.h"
#include "app/onboarding/onboarding_model.h"
#include "app/ui/testing/quick_test_setup.h"

Q_IMPORT_QML_PLUGIN(Veskar_UiPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_RecoveryPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_AccountPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_OnboardingPlugin)

class Fixtures : public QObject {
  Q_OBJECT

 public:
  // An onboarding model over a store signed out of a sample account the service knows.
  Q_INVOKABLE QObject* onboarding() {
    auto* account = new veskar::testing::SampleAccount({.signedIn = false}, this);
    return new veskar::OnboardingModel(*account->store, account);
  }
  Q_INVOKABLE void signIn(QObject* model) {
    veskar::testing::run(store(model).signIn(QString::fromLatin1(Sample::kNumber)));
  }
  Q_INVOKABLE void logOut(QObject* model) { veskar::testing::run(store(model).logOut(true)); }
  Q_INVOKABLE void createAccount(QObject* model) {
    veskar::testing::run(store(model).createAccount());
  }
  Q_INVOKABLE void recoverAccount(QObject* model) {
    const QString email = QStringLiteral("me@example.org");
    auto& account = sample(model).service.accounts[Sample::kNumber];
    account.emailBound = true;
    account.email = email.toStdString();
    auto& s = store(model);
    (void)veskar::testing::run(s.startEmailRecovery(email));
    (void)veskar::testing::run(
        s.finishEmailRecovery(email, QString::fromStdString(sample(model).service.pendingCode)));
  }

  // The clipboard: text, an image only, or nothing.
  Q_INVOKABLE void setClipboardText(const QString& text) {
    QGuiApplication::clipboard()->setText(text);
  }
  Q_INVOKABLE void setClipboardImage() {
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    QGuiApplication::clipboard()->setImage(image);
  }
  Q_INVOKABLE void clearClipboard() { QGuiApplication::clipboard()->clear(); }

 private:
  using Sample = veskar::testing::SampleAccount;
  static Sample& sample(QObject* model) { return *static_cast<Sample*>(model->parent()); }
  static veskar::AccountStore& store(QObject* model) { return *sample(model).store; }
};

QUICK_TEST_MAIN_WITH_SETUP(veskar_onboarding, veskar::ui::QuickTestSetupWith<Fixtures>)

#include "quick_test_main.moc"
