// One offscreen QApplication for the whole test program (the tray's menu needs widgets), with the
// look and texts of the application set up.
#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <gtest/gtest.h>

#include "app/ui/ui_setup.h"

Q_IMPORT_QML_PLUGIN(Veskar_UiPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_RecoveryPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_AccountPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_HomePlugin)
Q_IMPORT_QML_PLUGIN(Veskar_UsagePlugin)
Q_IMPORT_QML_PLUGIN(Veskar_SettingsPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_UpdatesPlugin)

namespace {

class ShellEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "veskar_shell_tests";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() != nullptr) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QSG_RENDER_LOOP", "basic");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    app_ = new QApplication(argc, argv);
    veskar::ui::prepare_application(QStringLiteral("en"));
  }

 private:
  QApplication* app_ = nullptr;  // lives until the process ends
};

[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new ShellEnvironment());

}  // namespace
