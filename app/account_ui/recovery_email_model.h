// The recovery e-mail row and screen over the account store: the row's value, the current
// address with change and removal, and the add/change form with its code step.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QString>

#include "app/account/account_store.h"
#include "app/account_ui/code_entry_form_model.h"
#include "app/account_ui/email_entry_form_model.h"
#include "app/runtime/app_clock.h"
#include "app/runtime/task.h"

namespace veskar {

class RecoveryEmailModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made with the account screen's model")
  // The row's value: the isolated address, "On", "Off" (localized) or empty.
  Q_PROPERTY(QString valueText READ valueText NOTIFY storeChanged)
  Q_PROPERTY(bool showsCurrent READ showsCurrent NOTIFY stateChanged)
  // The isolated address kept on this device; empty when it was added on another device.
  Q_PROPERTY(QString currentAddress READ currentAddress NOTIFY storeChanged)
  Q_PROPERTY(bool changing READ changing NOTIFY stateChanged)
  Q_PROPERTY(bool removing READ removing NOTIFY stateChanged)
  Q_PROPERTY(QString removeError READ removeError NOTIFY stateChanged)
  Q_PROPERTY(int confirmed READ confirmed NOTIFY stateChanged)
  Q_PROPERTY(EmailEntryFormModel* emailForm READ emailForm CONSTANT)
  // The code step while a code was just sent; null otherwise.
  Q_PROPERTY(CodeEntryFormModel* codeForm READ codeForm NOTIFY codeFormChanged)

 public:
  RecoveryEmailModel(AccountStore& account, app::AppClock& clock, QObject* parent = nullptr);
  ~RecoveryEmailModel() override;

  QString valueText() const;
  bool showsCurrent() const;
  QString currentAddress() const;
  bool changing() const { return changing_; }
  bool removing() const { return removing_; }
  QString removeError() const { return removeError_; }
  int confirmed() const { return confirmed_; }
  EmailEntryFormModel* emailForm() { return &emailForm_; }
  CodeEntryFormModel* codeForm() const { return codeForm_.data(); }

  // The screen opened: its fields start over and the service's answer is asked again.
  Q_INVOKABLE void open();
  Q_INVOKABLE void startChange();
  // Back from the code step to the address form, the typed address kept.
  Q_INVOKABLE void closeCode();
  Q_INVOKABLE void remove();

  // The latest refresh or removal (tests wait for it).
  const app::TaskHandle& lastTask() const { return lastTask_; }

 Q_SIGNALS:
  void storeChanged();
  void stateChanged();
  void codeFormChanged();

 private:
  QCoro::Task<FormFailure> sendCode(QString address);
  QCoro::Task<FormFailure> sendAgain(QString address);
  QCoro::Task<FormFailure> verify(QString address, QString code);
  void setCodeFor(const std::optional<QString>& address);
  void setState(bool changing, bool removing, QString removeError);

  AccountStore& account_;
  app::AppClock& clock_;
  bool changing_ = false;
  bool removing_ = false;
  QString removeError_;
  int confirmed_ = 0;
  EmailEntryFormModel emailForm_;
  QPointer<CodeEntryFormModel> codeForm_;
  app::TaskHandle lastTask_;
};

}  // namespace veskar
