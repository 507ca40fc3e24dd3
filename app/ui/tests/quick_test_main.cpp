// Runs the module's Qt Quick tests offscreen with the module imported and set up as the
// application does.
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>

#include "app/ui/testing/quick_test_setup.h"

Q_IMPORT_QML_PLUGIN(Veskar_UiPlugin)

QUICK_TEST_MAIN_WITH_SETUP(veskar_ui, veskar::ui::QuickTestSetup)
