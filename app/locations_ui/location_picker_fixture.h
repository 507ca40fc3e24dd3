// A location picker over sample relays, preferences and measurements, without a tunnel service
// or network: for the screenshot tool and the Qt Quick tests.
#pragma once

#include <QStringList>
#include <QTemporaryDir>
#include <map>
#include <memory>

#include "app/home/latency_probe.h"
#include "app/home/location_store.h"
#include "app/locations_ui/location_picker_model.h"
#include "app/runtime/app_clock.h"

namespace veskar {

class LocationPickerFixture {
 public:
  // `latencies`: relay id -> milliseconds, a negative value for a relay measured without result.
  // Without `connect` every probe connection fails at once.
  LocationPickerFixture(const QStringList& relays, const std::map<QString, int>& latencies,
                        LatencyProbe::Connect connect = {});
  ~LocationPickerFixture();

  app::Published<std::vector<std::string>> relays;
  app::Published<std::string> relayId;
  app::Published<std::map<QString, ProbeTarget>> probeTargets;
  app::Published<TunnelSnapshot> snapshot;

  LocationStore& store() { return *store_; }
  LatencyProbe& probe() { return *probe_; }
  LocationPickerModel& model() { return *model_; }
  // The choices the model reported, "" for Fastest Location.
  const QStringList& chosen() const { return chosen_; }
  app::ManualAppClock& clock() { return clock_; }

  static QStringList sampleRelays();
  static std::map<QString, int> sampleLatencies();

 private:
  QStringList chosen_;
  QTemporaryDir dir_;
  app::ManualAppClock clock_;
  std::unique_ptr<LocationStore> store_;
  std::unique_ptr<LatencyProbe> probe_;
  std::unique_ptr<LocationPickerModel> model_;
};

}  // namespace veskar
