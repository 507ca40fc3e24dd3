// Runs the locations module's Qt Quick tests offscreen with the Ui module set up as the
// application does, and a fixture that makes pickers over sample relays.
#include <QtQml/qqmlextensionplugin.h>
#include <QQmlEngine>
#include <QtQuickTest>
#include <memory>
#include <vector>

#include "app/locations_ui/location_picker_fixture.h"
#include "app/ui/testing/quick_test_setup.h"

Q_IMPORT_QML_PLUGIN(Veskar_UiPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_LocationsPlugin)

class Fixtures : public QObject {
  Q_OBJECT

 public:
  // A picker's model over the sample relays and latencies; the latest one is the one the
  // other calls look at.
  Q_INVOKABLE QObject* picker() {
    auto& fixture = pickers_.emplace_back(std::make_unique<veskar::LocationPickerFixture>(
        veskar::LocationPickerFixture::sampleRelays(),
        veskar::LocationPickerFixture::sampleLatencies()));
    // Kept by the fixture: the engine must not collect it.
    QQmlEngine::setObjectOwnership(&fixture->model(), QQmlEngine::CppOwnership);
    return &fixture->model();
  }
  Q_INVOKABLE QStringList favorites() const { return pickers_.back()->store().favorites.get(); }
  Q_INVOKABLE QStringList chosen() const { return pickers_.back()->chosen(); }
  // A latency result for one relay, as a measurement pass delivers it.
  Q_INVOKABLE void measured(const QString& id, int ms) {
    auto& probe = pickers_.back()->probe();
    auto metrics = probe.metrics.get();
    metrics[id] = veskar::RelayMetrics{ms};
    probe.metrics = metrics;
  }

 private:
  std::vector<std::unique_ptr<veskar::LocationPickerFixture>> pickers_;
};

QUICK_TEST_MAIN_WITH_SETUP(veskar_locations, veskar::ui::QuickTestSetupWith<Fixtures>)

#include "quick_test_main.moc"
