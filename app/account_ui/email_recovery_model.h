// Recovery of a lost account number by e-mail: the address form, which on success asks the
// onboarding stack to open a code step, and the code steps that finish the recovery.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>

#include "app/account/account_store.h"
#include "app/account_ui/code_entry_form_model.h"
#include "app/account_ui/email_entry_form_model.h"
#include "app/runtime/app_clock.h"

namespace veskar {

class EmailRecoveryModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the shell's model")
  // Kept across the code step: going back shows the typed address again.
  Q_PROPERTY(EmailEntryFormModel* emailForm READ emailForm CONSTANT)

 public:
  EmailRecoveryModel(AccountStore& account, app::AppClock& clock, QObject* parent = nullptr);

  EmailEntryFormModel* emailForm() { return &emailForm_; }

  // A fresh code step (its own one-minute wait) for `email`, owned by the caller's view (QML
  // takes it over).
  Q_INVOKABLE veskar::CodeEntryFormModel* newCodeForm(const QString& email);

 Q_SIGNALS:
  // The service accepted the address: the code screen for it opens.
  void codeSent(const QString& email);

 private:
  QCoro::Task<FormFailure> start(QString email);
  QCoro::Task<FormFailure> finish(QString email, QString code);

  AccountStore& account_;
  app::AppClock& clock_;
  EmailEntryFormModel emailForm_;
};

}  // namespace veskar
