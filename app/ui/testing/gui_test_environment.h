// The application object of a module's C++ tests that show or paint views: offscreen, drawn in
// software, with the application's look and English texts.
#pragma once

#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include "app/testing/qt_test_environment.h"
#include "app/ui/ui_setup.h"

namespace veskar::ui {

// QApplication for tests that also need widgets. The program imports the modules it loads
// (Q_IMPORT_QML_PLUGIN) itself.
template <typename Application = QGuiApplication>
class GuiTestEnvironment final : public veskar::testing::QtTestEnvironment<Application> {
 protected:
  void before() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QSG_RENDER_LOOP", "basic");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }
  void after() override { prepare_application(QStringLiteral("en")); }
};

}  // namespace veskar::ui
