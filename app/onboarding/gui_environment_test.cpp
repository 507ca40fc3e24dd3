// One offscreen QGuiApplication for the module's tests, set up as the application sets itself up
// (the pages need the fonts, the brand mark and the texts).
#include <QtQml/qqmlextensionplugin.h>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include "app/ui/ui_setup.h"

Q_IMPORT_QML_PLUGIN(Veskar_UiPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_RecoveryPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_AccountPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_OnboardingPlugin)

namespace {

class GuiEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "veskar_onboarding_tests";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() != nullptr) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = new QGuiApplication(argc, argv);
    veskar::ui::prepare_application(QStringLiteral("en"));
  }

 private:
  QGuiApplication* app_ = nullptr;  // lives until the process ends
};

[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new GuiEnvironment());

}  // namespace
