// Builds the view in its own engine and window, lets it settle, and grabs the frame.
#include "app/ui/view_renderer.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <memory>

#include "app/ui/l10n.h"
#include "app/ui/theme.h"
#include "app/ui/ui_setup.h"

namespace veskar::ui {

Result<QImage, QString> render_view(const ViewRegistry& registry, const RenderRequest& request) {
  const ViewDefinition* definition = registry.find(request.view);
  if (definition == nullptr) return err(QStringLiteral("unknown view \"%1\"").arg(request.view));

  L10n::instance()->setLanguage(request.language);
  Theme::instance()->setDark(request.dark);
  Theme::instance()->setAnimations(false);

  QObject owner;  // fake models of the fixture; outlives the engine's objects below
  QQmlEngine engine;
  prepare_engine(engine);
  const ViewContext context{request.fixture, request.now, &owner};
  const QVariantMap properties = definition->prepare(context);

  // The wrapper mirrors the layout for right-to-left languages as the application's window does.
  QQmlComponent component(&engine);
  component.setData(QStringLiteral("import QtQuick\nimport Veskar.Ui\nimport %1\n"
                                   "%2 { LayoutMirroring.enabled: L10n.rightToLeft;"
                                   " LayoutMirroring.childrenInherit: true }\n")
                        .arg(definition->module, definition->type)
                        .toUtf8(),
                    QUrl(QStringLiteral("qrc:/veskar-screenshot/view.qml")));
  if (component.isError()) return err(component.errorString());

  const QSize size = request.size.isEmpty() ? definition->size : request.size;
  QQuickWindow window;
  window.setColor(Theme::instance()->background());
  window.resize(size);
  // The view is in its window before it completes, so that popups it opens at start find it.
  std::unique_ptr<QObject> object(component.beginCreate(engine.rootContext()));
  auto* item = qobject_cast<QQuickItem*>(object.get());
  if (item == nullptr) {
    if (object) component.completeCreate();
    return err(component.isError()
                   ? component.errorString()
                   : QStringLiteral("%1 is not a visual item").arg(definition->type));
  }
  component.setInitialProperties(item, properties);
  item->setParentItem(window.contentItem());
  item->setSize(size);
  component.completeCreate();
  if (component.isError()) return err(component.errorString());
  window.show();
  // Views settle over a few turns: popups opened at start are polished and positioned after the
  // first frame. Animations are off, so a few frames reach the final state.
  QImage image;
  for (int frame = 0; frame < 3; ++frame) {
    QCoreApplication::processEvents();
    image = window.grabWindow();
  }
  item->setParentItem(nullptr);
  object.reset();
  if (image.isNull()) return err(QStringLiteral("the window could not be grabbed"));
  return image;
}

}  // namespace veskar::ui
