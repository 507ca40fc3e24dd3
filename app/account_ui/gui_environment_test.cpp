// One offscreen QGuiApplication for the module's tests: the self-clearing copy works on the
// application's own clipboard.
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

#include "app/ui/testing/gui_test_environment.h"

Q_IMPORT_QML_PLUGIN(Veskar_UiPlugin)

[[maybe_unused]] static auto* const environment =
    ::testing::AddGlobalTestEnvironment(new veskar::ui::GuiTestEnvironment());
