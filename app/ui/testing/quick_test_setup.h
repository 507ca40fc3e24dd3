// What every module's Qt Quick test program does before its tests: the application's set-up with
// animations off, and the module's fixtures object (if any) given to QML as `fixtures`.
#pragma once

#include <QObject>

class QQmlEngine;

namespace veskar::ui {

// The set-up object of QUICK_TEST_MAIN_WITH_SETUP for a module without fixtures.
class QuickTestSetup : public QObject {
  Q_OBJECT

 public:
  // `fixtures` is not owned and must outlive the engine.
  explicit QuickTestSetup(QObject* fixtures = nullptr) : fixtures_(fixtures) {}

 public Q_SLOTS:
  void applicationAvailable();
  void qmlEngineAvailable(QQmlEngine* engine);

 private:
  QObject* fixtures_;
};

// The same, owning the module's `Fixtures` (a QObject whose invokables the tests call).
template <typename Fixtures>
class QuickTestSetupWith : public QuickTestSetup {
 public:
  QuickTestSetupWith() : QuickTestSetup(&fixtures_) {}

 private:
  Fixtures fixtures_;
};

}  // namespace veskar::ui
