// What the location picker sheet shows and does: its rows from the relays, the location
// preferences and the latency probe, the search and opened countries, favourites, the choice
// reported to the presenter, and the latency pass while the sheet is open. Main thread only.
#pragma once

#include <QAbstractItemModel>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <set>

#include "app/home/latency_probe.h"
#include "app/home/location_store.h"
#include "app/locations_ui/picker_list_model.h"
#include "app/locations_ui/picker_rows.h"
#include "app/runtime/task.h"
#include "app/tunnel/tunnel_controller.h"

namespace veskar {

class LocationPickerModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
  Q_PROPERTY(bool searching READ searching NOTIFY changed)
  Q_PROPERTY(bool measuring READ measuring NOTIFY changed)
  // The list's rows, following every change row by row.
  Q_PROPERTY(QAbstractItemModel* rows READ rows CONSTANT)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)

 public:
  // The presenter's handler of a choice: a relay id, or none for "Fastest Location".
  using OnSelect = std::function<void(const std::optional<QString>&)>;

  // What the picker reads of the tunnel control.
  struct Tunnel {
    app::Published<std::vector<std::string>>& relays;
    app::Published<std::string>& relayId;
    app::Published<std::map<QString, ProbeTarget>>& probeTargets;
    app::Published<TunnelSnapshot>& snapshot;
    static Tunnel of(TunnelController& controller) {
      return {controller.relays, controller.relayId, controller.probeTargets, controller.snapshot};
    }
  };

  LocationPickerModel(Tunnel tunnel, LocationStore& store, LatencyProbe& probe, OnSelect onSelect,
                      QObject* parent = nullptr);
  ~LocationPickerModel() override;

  QString query() const { return query_; }
  void setQuery(const QString& query);
  bool searching() const;
  bool measuring() const { return probe_.isMeasuring.get(); }
  QAbstractItemModel* rows() { return &list_; }
  QString emptyText() const;
  std::vector<picker_rows::Row> rowValues() const;

  // The sheet opened: a fresh search and closed countries, and a latency pass unless the tunnel
  // is on. Closing cancels the pass.
  Q_INVOKABLE void opened();
  Q_INVOKABLE void closed();
  // A relay, or with an empty id "Fastest Location"; the sheet is then asked to close.
  Q_INVOKABLE void choose(const QString& relayId);
  Q_INVOKABLE void toggleFavorite(const QString& relayId);
  Q_INVOKABLE void setExpanded(const QString& countryCode, bool open);

 Q_SIGNALS:
  void changed();
  void dismissRequested();

 private:
  picker_rows::Inputs inputs() const;
  QStringList relayIds() const;
  void startMeasuring();
  void relaysChanged();
  // Brings the list up to date, then announces the other properties.
  void publish();

  Tunnel tunnel_;
  LocationStore& store_;
  LatencyProbe& probe_;
  OnSelect onSelect_;
  QString query_;
  std::set<QString> expanded_;
  bool open_ = false;
  QStringList measuredIds_;
  std::optional<app::TaskHandle> pass_;
  std::vector<std::function<void()>> unobserve_;
  PickerListModel list_;
};

}  // namespace veskar
