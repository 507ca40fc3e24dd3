// The e-mailed code form: six digits submitted once as soon as they are typed, the failure's text
// kept until the next digit, and the resend button's one-minute wait.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QTimer>

#include "app/account_ui/form_operation.h"
#include "app/runtime/app_clock.h"
#include "app/runtime/task.h"

namespace veskar {

class CodeEntryFormModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the account screens' models")
  Q_PROPERTY(QString email READ email CONSTANT)
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
  Q_PROPERTY(bool canVerify READ canVerify NOTIFY codeChanged)
  Q_PROPERTY(bool working READ working NOTIFY workingChanged)
  Q_PROPERTY(QString error READ error NOTIFY errorChanged)
  // "1:00", "0:59" ... while the resend waits; empty afterwards.
  Q_PROPERTY(QString resendWait READ resendWait NOTIFY resendChanged)
  Q_PROPERTY(bool resendEnabled READ resendEnabled NOTIFY resendChanged)

 public:
  // The wait starts now: the first code was sent just before the form opens.
  CodeEntryFormModel(QString email, FormOperation verify, FormAction resend, app::AppClock& clock,
                     QObject* parent = nullptr);

  QString email() const { return email_; }
  QString code() const { return code_; }
  // Keeps the first six ASCII digits of what was typed; six digits submit at once.
  void setCode(const QString& typed);
  bool canVerify() const;
  bool working() const { return working_; }
  QString error() const { return error_; }
  QString resendWait() const;
  bool resendEnabled() const;

  Q_INVOKABLE void submit();
  // Restarts the wait, then asks for a new code.
  Q_INVOKABLE void resend();

  // The latest verification and resend (tests wait for them).
  const app::TaskHandle& lastVerify() const { return lastVerify_; }
  const app::TaskHandle& lastResend() const { return lastResend_; }

 Q_SIGNALS:
  void codeChanged();
  void workingChanged();
  void errorChanged();
  // Once a second, and when the wait or `working` changes.
  void resendChanged();

 private:
  void setWorking(bool working);
  void setError(const QString& error);

  QString email_;
  FormOperation verify_;
  FormAction resend_;
  app::AppClock& clock_;
  QString code_;
  bool working_ = false;
  QString error_;
  Date resendAt_;
  QTimer tick_;
  app::TaskHandle lastVerify_;
  app::TaskHandle lastResend_;
};

}  // namespace veskar
