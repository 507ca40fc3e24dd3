// What the account gate and the onboarding pages read of the account store and ask of it: the
// gate's two conditions, the new number waiting to be acknowledged, the store's progress and
// error, and the onboarding stack's routes. Main thread only.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>

#include "app/account/account_store.h"
#include "app/ui/router.h"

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
  Q_PROPERTY(bool recovered READ recovered NOTIFY accountChanged)
  Q_PROPERTY(veskar::ui::Router* router READ router CONSTANT)

 public:
  explicit OnboardingModel(AccountStore& account, QObject* parent = nullptr);

  bool needsOnboarding() const;
  bool needsDeviceSlot() const;
  bool busy() const;
  QString lastError() const;
  QString newAccountNumber() const;
  bool recovered() const;
  ui::Router* router() { return &router_; }
  AccountStore& account() { return account_; }

  Q_INVOKABLE void createAccount();
  Q_INVOKABLE void signIn(const QString& typed);
  Q_INVOKABLE void clearError();
  // "Later" on the devices sheet, or the sheet closed by other means.
  Q_INVOKABLE void postponeDeviceSlot();
  // "Continue" on the new-account page.
  Q_INVOKABLE void acknowledgeNewNumber();

 Q_SIGNALS:
  void accountChanged();

 private:
  AccountStore& account_;
  ui::Router router_;
};

}  // namespace veskar
