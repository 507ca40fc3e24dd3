// Runs the home module's Qt Quick tests offscreen with the Ui module set up as the application
// does.
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>

#include "app/ui/testing/quick_test_setup.h"

Q_IMPORT_QML_PLUGIN(Veskar_UiPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_UsagePlugin)
Q_IMPORT_QML_PLUGIN(Veskar_HomePlugin)

QUICK_TEST_MAIN_WITH_SETUP(veskar_home, veskar::ui::QuickTestSetup)
