// One offscreen QGuiApplication for the whole test program, with the module's set-up done.
#include <QtQml/qqmlextensionplugin.h>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <gtest/gtest.h>

#include "app/ui/ui_setup.h"

Q_IMPORT_QML_PLUGIN(Veskar_UiPlugin)

namespace {

class GuiEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "veskar_ui_tests";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() != nullptr) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QSG_RENDER_LOOP", "basic");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    app_ = new QGuiApplication(argc, argv);
    veskar::ui::prepare_application(QStringLiteral("en"));
  }

 private:
  QGuiApplication* app_ = nullptr;  // lives until the process ends
};

[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new GuiEnvironment());

}  // namespace
