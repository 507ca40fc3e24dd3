// The QML modules the main window imports, for the programs that show it (veskar and the
// walkthrough): include once, in the program's main.cpp, and link each module's plugin.
#pragma once

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Veskar_UiPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_UpdatesPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_SettingsPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_LocationsPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_RecoveryPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_AccountPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_OnboardingPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_HomePlugin)
Q_IMPORT_QML_PLUGIN(Veskar_UsagePlugin)
