// The e-mail address form: the typed address, its local check, and one send at a time with the
// failure's text shown under the field until the address is edited.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>

#include "app/account_ui/form_operation.h"
#include "app/runtime/task.h"

namespace veskar {

class EmailEntryFormModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the account screens' models")
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
  Q_PROPERTY(bool canSend READ canSend NOTIFY emailChanged)
  Q_PROPERTY(bool working READ working NOTIFY workingChanged)
  Q_PROPERTY(QString error READ error NOTIFY errorChanged)

 public:
  // `send` receives the checked, trimmed address.
  explicit EmailEntryFormModel(FormOperation send, QObject* parent = nullptr);

  QString email() const { return email_; }
  // Keeps what was typed; any edit removes the last failure's text.
  void setEmail(const QString& email);
  bool canSend() const;
  bool working() const { return working_; }
  QString error() const { return error_; }

  // Sends the checked address unless it is refused or a send runs.
  Q_INVOKABLE void submit();
  // Back to an empty address without a failure (a send that runs still ends here).
  void reset();

  // The latest send (tests wait for it).
  const app::TaskHandle& lastSend() const { return lastSend_; }

 Q_SIGNALS:
  void emailChanged();
  void workingChanged();
  void errorChanged();

 private:
  void setWorking(bool working);
  void setError(const QString& error);

  FormOperation send_;
  QString email_;
  bool working_ = false;
  QString error_;
  app::TaskHandle lastSend_;
};

}  // namespace veskar
