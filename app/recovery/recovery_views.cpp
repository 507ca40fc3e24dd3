// Screenshot views of the recovery module.
#include "app/recovery/recovery_views.h"

#include "app/ui/view_registry.h"

namespace veskar {

// Registers two views that share one prepare function, which turns the fixture's JSON into the QML
// properties of the view.
void register_recovery_views(ui::ViewRegistry& registry) {
  const auto prepare = [](const ui::ViewContext& context) {
    QVariantMap properties = context.fixture.toVariantMap();
    // Only a missing key gets the sample; a number given by the fixture is kept as it is, even
    // when empty.
    if (!properties.contains(QStringLiteral("number"))) {
      properties.insert(QStringLiteral("number"), QStringLiteral("1234567812345678"));
    }
    return properties;
  };
  const QString module = QStringLiteral("Veskar.Recovery");
  registry.add(QStringLiteral("recovery.sheet"),
               {module, QStringLiteral("RecoverySheetContent"), {460, 640}, prepare});
  registry.add(QStringLiteral("recovery.qr"),
               {module, QStringLiteral("AccountQRPopoverContent"), {272, 330}, prepare});
}

}  // namespace veskar
