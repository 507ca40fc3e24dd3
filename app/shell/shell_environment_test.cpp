// One offscreen QApplication for the whole test program (the tray's menu needs widgets), with the
// look and texts of the application set up.
#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>

#include <gtest/gtest.h>

#include "app/ui/testing/gui_test_environment.h"

Q_IMPORT_QML_PLUGIN(Veskar_UiPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_RecoveryPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_AccountPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_HomePlugin)
Q_IMPORT_QML_PLUGIN(Veskar_UsagePlugin)
Q_IMPORT_QML_PLUGIN(Veskar_SettingsPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_UpdatesPlugin)

[[maybe_unused]] static auto* const environment =
    ::testing::AddGlobalTestEnvironment(new veskar::ui::GuiTestEnvironment<QApplication>());
