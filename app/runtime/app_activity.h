// The application became active (its window came to the front). The window layer follows Qt's
// application state into it; controllers listen. One per process.
#pragma once

#include <QObject>

namespace veskar::app {

class AppActivity final : public QObject {
  Q_OBJECT
 public:
  static AppActivity& instance();
  // Called by whatever knows the application came to the front.
  void noteBecameActive() { Q_EMIT becameActive(); }

 public Q_SLOTS:
  // Qt's application state changed (QGuiApplication::applicationStateChanged).
  void noteApplicationState(Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) noteBecameActive();
  }

 Q_SIGNALS:
  void becameActive();

 private:
  AppActivity() = default;
};

}  // namespace veskar::app
