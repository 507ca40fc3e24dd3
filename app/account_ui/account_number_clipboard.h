// The concealed, self-clearing copy of the account number: the clipboard holds it with the
// password-manager hint, and it is cleared two minutes later, or when the application quits, as
// long as the clipboard still holds that copy (the number with the hint, nothing written since).
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <memory>

#include "app/runtime/app_clock.h"

class QMimeData;

namespace veskar {

// The clipboard as the copy sees it; the real one is the application's QClipboard.
class ClipboardPort {
 public:
  virtual ~ClipboardPort() = default;
  // Takes ownership of `data`.
  virtual void write(std::unique_ptr<QMimeData> data) = 0;
  // What the clipboard holds now (null when empty), valid until the next change.
  virtual const QMimeData* current() const = 0;
  virtual void clear() = 0;
};

// The application's QClipboard, in the clipboard mode (the X11 selection is left alone).
class SystemClipboard final : public ClipboardPort {
 public:
  void write(std::unique_ptr<QMimeData> data) override;
  const QMimeData* current() const override;
  void clear() override;
};

class AccountNumberClipboard {
 public:
  // Seconds a copy stays on the clipboard.
  static constexpr double kClearAfter = 120;
  // The hint KDE's clipboard and password-aware clipboard managers read: keep no history.
  static constexpr const char* kSecretHintFormat = "x-kde-passwordManagerHint";
  static constexpr const char* kSecretHintValue = "secret";

  AccountNumberClipboard(ClipboardPort& clipboard, app::AppClock& clock);
  // Clears a copy that is still on the clipboard: none is left behind at quit.
  ~AccountNumberClipboard();
  AccountNumberClipboard(const AccountNumberClipboard&) = delete;
  AccountNumberClipboard& operator=(const AccountNumberClipboard&) = delete;

  // Puts `number` on the clipboard and schedules its clearing. Main thread only.
  void copy(const QString& number);

  // The application's one instance (the system clipboard and clock), cleared when the
  // application quits.
  static AccountNumberClipboard& shared();

 private:
  struct State;
  ClipboardPort& clipboard_;
  app::AppClock& clock_;
  std::shared_ptr<State> state_;
};

// QML's handle on the shared copy: AccountClipboard.copy(number).
class AccountClipboard : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit AccountClipboard(QObject* parent = nullptr) : QObject(parent) {}
  Q_INVOKABLE void copy(const QString& number) { AccountNumberClipboard::shared().copy(number); }
};

}  // namespace veskar
