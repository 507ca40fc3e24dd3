// The Qt Quick test programs' common set-up.
#include "app/ui/testing/quick_test_setup.h"

#include <QQmlContext>
#include <QQmlEngine>

#include "app/ui/theme.h"
#include "app/ui/ui_setup.h"

namespace veskar::ui {

void QuickTestSetup::applicationAvailable() {
  prepare_application(QStringLiteral("en"));
  Theme::instance()->setAnimations(false);
}

void QuickTestSetup::qmlEngineAvailable(QQmlEngine* engine) {
  prepare_engine(*engine);
  // With a null pointer the name is left undefined, so a test that reads `fixtures` gets a
  // ReferenceError rather than null.
  if (fixtures_ != nullptr)
    engine->rootContext()->setContextProperty(QStringLiteral("fixtures"), fixtures_);
}

}  // namespace veskar::ui
