// Screenshot views of the locations module, over sample pickers.
#include "app/locations_ui/locations_views.h"

#include <memory>
#include <vector>

#include "app/locations_ui/location_picker_fixture.h"
#include "app/ui/view_registry.h"

namespace veskar {

namespace {

// The pickers live as long as the tool.
LocationPickerFixture& sample() {
  // Holds pointers rather than the fixtures themselves, so a reference handed out earlier stays
  // valid when the vector grows.
  static std::vector<std::unique_ptr<LocationPickerFixture>> kept;
  // Each call adds a new picker, so what one view prepares does not show in another.
  return *kept.emplace_back(std::make_unique<LocationPickerFixture>(
      LocationPickerFixture::sampleRelays(), LocationPickerFixture::sampleLatencies()));
}

QVariantMap withModel(QObject* model) {
  return {{QStringLiteral("model"), QVariant::fromValue(model)}};
}

// Wraps a preparation step into a view definition. The step is captured by value because the
// builder runs after this function has returned.
ui::ViewDefinition picker(std::function<void(LocationPickerFixture&)> prepare) {
  return {QStringLiteral("Veskar.Locations"),
          QStringLiteral("LocationPickerContent"),
          {400, 860},
          [prepare](const ui::ViewContext&) {
            LocationPickerFixture& fixture = sample();
            // The state is set before the model is handed over, so the view starts from the
            // finished sample.
            prepare(fixture);
            return withModel(&fixture.model());
          }};
}

}  // namespace

void register_locations_views(ui::ViewRegistry& registry) {
  registry.add(QStringLiteral("locations.picker"), picker([](LocationPickerFixture& f) {
                 f.store().toggleFavorite(QStringLiteral("nl-ams-1"));
                 f.store().toggleFavorite(QStringLiteral("de-fra-2"));
                 f.store().select(QStringLiteral("us-nyc-1"));
                 f.store().select(QStringLiteral("se-sto-2"));
                 // The same relay as the last selection, so the store and the current relay agree.
                 f.relayId = "se-sto-2";
                 f.model().setExpanded(QStringLiteral("DE"), true);
               }));
  // Countries found by a search are shown open without being expanded here.
  registry.add(QStringLiteral("locations.search"),
               picker([](LocationPickerFixture& f) { f.model().setQuery(QStringLiteral("sto")); }));
  // A query that matches no sample relay, which makes the picker's empty text "No Results".
  registry.add(QStringLiteral("locations.noresults"), picker([](LocationPickerFixture& f) {
                 f.model().setQuery(QStringLiteral("atlantis"));
               }));
}

}  // namespace veskar
