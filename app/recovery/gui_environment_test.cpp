// One offscreen QGuiApplication for the module's tests, set up as the application sets itself up
// (painting needs fonts; the page needs the brand mark and the texts).
#include <QtQml/qqmlextensionplugin.h>

#include <gtest/gtest.h>

#include "app/ui/testing/gui_test_environment.h"

Q_IMPORT_QML_PLUGIN(Veskar_UiPlugin)

[[maybe_unused]] static auto* const environment =
    ::testing::AddGlobalTestEnvironment(new veskar::ui::GuiTestEnvironment());
