// The account screen over the account store: the number hidden or revealed and its copy, the
// devices value, log-out and deletion, the store's failure; with the devices and recovery e-mail
// models of the screens it opens.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <functional>

#include "app/account/account_store.h"
#include "app/account_ui/devices_model.h"
#include "app/account_ui/recovery_email_model.h"
#include "app/runtime/app_clock.h"
#include "app/runtime/task.h"

namespace veskar {

class AccountScreenModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the shell's model")
  Q_PROPERTY(bool hasNumber READ hasNumber NOTIFY numberChanged)
  // The 16 digits, for the QR code and the recovery sheet.
  Q_PROPERTY(QString number READ number NOTIFY numberChanged)
  // Grouped when revealed, else bullets and the last four digits.
  Q_PROPERTY(QString numberText READ numberText NOTIFY numberChanged)
  Q_PROPERTY(bool revealed READ revealed NOTIFY numberChanged)
  Q_PROPERTY(bool copied READ copied NOTIFY copiedChanged)
  // "–" until the account's information arrived, else "%lld of %lld" filled.
  Q_PROPERTY(QString devicesValue READ devicesValue NOTIFY storeChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY storeChanged)
  Q_PROPERTY(QString lastError READ lastError NOTIFY storeChanged)
  Q_PROPERTY(DevicesModel* devices READ devices CONSTANT)
  Q_PROPERTY(RecoveryEmailModel* recoveryEmail READ recoveryEmail CONSTANT)

 public:
  using Copy = std::function<void(const QString&)>;

  AccountScreenModel(AccountStore& account, app::AppClock& clock, Copy copy,
                     QObject* parent = nullptr);

  bool hasNumber() const;
  QString number() const;
  QString numberText() const;
  bool revealed() const { return revealed_; }
  bool copied() const { return copied_; }
  QString devicesValue() const;
  bool busy() const { return account_.busy(); }
  QString lastError() const;
  DevicesModel* devices() { return &devices_; }
  RecoveryEmailModel* recoveryEmail() { return &recoveryEmail_; }

  // The screen is shown: the account is refreshed.
  Q_INVOKABLE void open();
  // The screen went away: the next one starts hidden, with nothing copied.
  Q_INVOKABLE void close();
  Q_INVOKABLE void toggleReveal();
  // The screen went away or its window stopped being active.
  Q_INVOKABLE void hideNumber();
  Q_INVOKABLE void copyNumber();
  Q_INVOKABLE void logOut(bool keepSavedNumber);
  Q_INVOKABLE void deleteAccount();
  Q_INVOKABLE void clearError();

  // The latest operation started here (tests wait for it).
  const app::TaskHandle& lastTask() const { return lastTask_; }

 Q_SIGNALS:
  void numberChanged();
  void copiedChanged();
  void storeChanged();
  // Logged out or deleted: the sheet closes.
  void closeRequested();

 private:
  void setRevealed(bool revealed);

  AccountStore& account_;
  Copy copy_;
  bool revealed_ = false;
  bool copied_ = false;
  DevicesModel devices_;
  RecoveryEmailModel recoveryEmail_;
  app::TaskHandle lastTask_;
};

}  // namespace veskar
