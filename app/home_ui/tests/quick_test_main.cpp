// Runs the home module's Qt Quick tests offscreen with the Ui module set up as the application
// does.
#include <QtQml/qqmlextensionplugin.h>
#include <QQmlEngine>
#include <QtQuickTest>

#include "app/ui/theme.h"
#include "app/ui/ui_setup.h"

Q_IMPORT_QML_PLUGIN(Veskar_UiPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_UsagePlugin)
Q_IMPORT_QML_PLUGIN(Veskar_HomePlugin)

class Setup : public QObject {
  Q_OBJECT

 public Q_SLOTS:
  void applicationAvailable() {
    veskar::ui::prepare_application(QStringLiteral("en"));
    veskar::ui::Theme::instance()->setAnimations(false);
  }
  void qmlEngineAvailable(QQmlEngine* engine) { veskar::ui::prepare_engine(*engine); }
};

QUICK_TEST_MAIN_WITH_SETUP(veskar_home, Setup)

#include "quick_test_main.moc"
