// The registry and this module's own views.
#include "app/ui/view_registry.h"

namespace veskar::ui {

// Adding a name again replaces the earlier view. An empty prepare is filled in here, so callers
// such as render_view can call it without a check.
void ViewRegistry::add(const QString& name, ViewDefinition definition) {
  if (!definition.prepare) {
    definition.prepare = [](const ViewContext& context) { return context.fixture.toVariantMap(); };
  }
  views_.insert(name, std::move(definition));
}

// The pointer leads into the registry's own map, so it must not outlive the registry; an unknown
// name gives null.
const ViewDefinition* ViewRegistry::find(const QString& name) const {
  const auto it = views_.constFind(name);
  return it == views_.constEnd() ? nullptr : &*it;
}

void register_ui_views(ViewRegistry& registry) {
  const auto view = [](const char* type, QSize size = {440, 700}) {
    return ViewDefinition{QStringLiteral("Veskar.Ui"), QString::fromLatin1(type), size, {}};
  };
  registry.add(QStringLiteral("home.placeholder"), view("HomePlaceholder"));
  registry.add(QStringLiteral("settings.placeholder"), view("SettingsPlaceholder"));
  registry.add(QStringLiteral("onboarding.placeholder"), view("OnboardingPlaceholder"));
  registry.add(QStringLiteral("ui.gallery"), view("VGallery", {440, 900}));
  // The gallery with a popup open: {"show": "alert" | "sheet" | "popover"} (default alert).
  ViewDefinition popup = view("VGallery", {440, 900});
  // A fixture without "show" gains it: {} becomes {"show": "alert"}, while {"show": "sheet"}
  // passes unchanged. The key has to be present for the popup view to differ from the plain
  // gallery.
  popup.prepare = [](const ViewContext& context) {
    QVariantMap properties = context.fixture.toVariantMap();
    if (!properties.contains(QStringLiteral("show"))) {
      properties.insert(QStringLiteral("show"), QStringLiteral("alert"));
    }
    return properties;
  };
  registry.add(QStringLiteral("ui.gallery.popup"), popup);
}

}  // namespace veskar::ui
