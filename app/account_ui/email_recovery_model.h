// Recovery of a lost account number by e-mail: the address steps, which on success ask the
// onboarding stack to open a code step, and the code steps that finish the recovery. Each step's
// form belongs to its view, so a new visit starts empty.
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

 public:
  EmailRecoveryModel(AccountStore& account, app::AppClock& clock, QObject* parent = nullptr);

  // A fresh address step, empty and without a failure, owned by the caller's view (QML takes it
  // over); the view stays under the code step, so going back shows the typed address again.
  Q_INVOKABLE veskar::EmailEntryFormModel* newEmailForm();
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
};

}  // namespace veskar
