// What the account gate and the onboarding pages read of the account store and ask of it: the
// gate's two conditions, the new number waiting to be acknowledged, the store's progress and
// error, the create-account confirmation and the onboarding stack's routes. Main thread only.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QUrl>

#include "app/account/account_store.h"
#include "app/onboarding/onboarding_route.h"
#include "app/ui/router.h"
#include "platform/defaults.h"

namespace veskar {

class OnboardingModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the shell over the account store")
  Q_PROPERTY(bool needsOnboarding READ needsOnboarding NOTIFY accountChanged)
  Q_PROPERTY(bool needsDeviceSlot READ needsDeviceSlot NOTIFY accountChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY accountChanged)
  Q_PROPERTY(QString lastError READ lastError NOTIFY accountChanged)
  Q_PROPERTY(QString newAccountNumber READ newAccountNumber NOTIFY accountChanged)
  Q_PROPERTY(QString groupedNewAccountNumber READ groupedNewAccountNumber NOTIFY accountChanged)
  Q_PROPERTY(QString spokenNewAccountNumber READ spokenNewAccountNumber NOTIFY accountChanged)
  // English source texts of the new-number page, by the number's reason.
  Q_PROPERTY(QString newNumberTitle READ newNumberTitle NOTIFY accountChanged)
  Q_PROPERTY(QString newNumberMessage READ newNumberMessage NOTIFY accountChanged)
  Q_PROPERTY(QString newNumberNavigationTitle READ newNumberNavigationTitle NOTIFY accountChanged)
  Q_PROPERTY(bool confirmCreate READ confirmCreate NOTIFY confirmCreateChanged)
  // The last four digits of the number saved on this device, empty without one.
  Q_PROPERTY(QString rememberedSuffix READ rememberedSuffix NOTIFY confirmCreateChanged)
  Q_PROPERTY(veskar::ui::Router* router READ router CONSTANT)
  // The VPN permission primer is still to be shown before the first connection.
  Q_PROPERTY(bool primerPending READ primerPending NOTIFY primerPendingChanged)
  Q_PROPERTY(QUrl termsOfUseURL READ termsOfUseURL CONSTANT)
  Q_PROPERTY(QUrl privacyPolicyURL READ privacyPolicyURL CONSTANT)

 public:
  explicit OnboardingModel(AccountStore& account, QObject* parent = nullptr);

  bool needsOnboarding() const;
  bool needsDeviceSlot() const;
  bool busy() const;
  QString lastError() const;
  QString newAccountNumber() const;
  QString groupedNewAccountNumber() const;
  QString spokenNewAccountNumber() const;
  QString newNumberTitle() const;
  QString newNumberMessage() const;
  QString newNumberNavigationTitle() const;
  bool confirmCreate() const { return confirmCreate_; }
  QString rememberedSuffix() const;
  ui::Router* router() { return &router_; }
  QUrl termsOfUseURL() const;
  QUrl privacyPolicyURL() const;
  AccountStore& account() { return account_; }

  // Defaults key recording that the primer was answered with "Continue".
  static constexpr const char* kPrimerAnsweredKey = "onboarding.vpnPrimerAnswered";
  // Where the primer's answer is kept; without it the primer is never pending.
  void setPrimerRecord(Defaults defaults);
  bool primerPending() const;
  // "Continue" on the primer: it is not shown again.
  Q_INVOKABLE void primerAnswered();

  // Routes over the root.
  void push(const OnboardingRoute& route);
  Q_INVOKABLE void showSignIn() { push(OnboardingRoute::signIn()); }
  Q_INVOKABLE void showRecover() { push(OnboardingRoute::recover()); }
  Q_INVOKABLE void showRecoverEmail() { push(OnboardingRoute::recoverEmail()); }
  Q_INVOKABLE void showRecoverCode(const QString& email) {
    push(OnboardingRoute::recoverCode(email));
  }
  Q_INVOKABLE void back() { router_.pop(); }

  // "Create Account": asks first when this device has a saved number, creates at once otherwise.
  Q_INVOKABLE void startCreate();
  // The confirmation's answers.
  Q_INVOKABLE void useSavedNumberChosen();
  Q_INVOKABLE void createNewAccountChosen();
  Q_INVOKABLE void cancelCreate();

  Q_INVOKABLE void createAccount();
  Q_INVOKABLE void signIn(const QString& typed);
  // Signs in with the number saved on this device, without asking the service (onboarding shown,
  // application brought to the front); nothing without such a number.
  Q_INVOKABLE void adoptSavedNumber();
  // The alert's "OK" or any other dismissal.
  Q_INVOKABLE void clearError();
  // "Later" on the devices sheet, or the sheet closed by other means.
  Q_INVOKABLE void postponeDeviceSlot();
  // "Continue" on the new-number page.
  Q_INVOKABLE void acknowledgeNewNumber();

 Q_SIGNALS:
  void accountChanged();
  void confirmCreateChanged();
  void primerPendingChanged();

 private:
  void setConfirmCreate(bool on);
  void resetToRoot();

  AccountStore& account_;
  ui::Router router_;
  bool confirmCreate_ = false;
  bool signedOut_ = account_.phase() == AccountStore::Phase::signedOut;
  std::optional<Defaults> primerRecord_;
};

}  // namespace veskar
