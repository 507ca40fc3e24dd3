// The location picker's model.
#include "app/locations_ui/location_picker_model.h"

#include "app/home/location_picker_rules.h"

namespace veskar {

namespace {

// Every published change redraws the sheet.
template <class T>
std::function<void()> watch(app::Published<T>& value, std::function<void()> then) {
  auto token = value.observe([then](const T&) { then(); });
  // The returned function refers to the published value itself, so it must be called while that
  // value still exists.
  return [&value, token] { value.unobserve(token); };
}

}  // namespace

LocationPickerModel::LocationPickerModel(Tunnel tunnel, LocationStore& store, LatencyProbe& probe,
                                         OnSelect onSelect, QObject* parent)
    : QObject(parent),
      tunnel_(tunnel),
      store_(store),
      probe_(probe),
      onSelect_(std::move(onSelect)),
      list_(this) {
  auto redraw = [this] { publish(); };
  // Relays have their own handler because a new list may also need a new latency pass. The
  // snapshot and probe targets are not watched; they are read when a pass starts.
  unobserve_.push_back(watch(tunnel_.relays, [this] { relaysChanged(); }));
  unobserve_.push_back(watch(tunnel_.relayId, redraw));
  unobserve_.push_back(watch(store_.automatic, redraw));
  unobserve_.push_back(watch(store_.favorites, redraw));
  unobserve_.push_back(watch(store_.recents, redraw));
  unobserve_.push_back(watch(probe_.metrics, redraw));
  unobserve_.push_back(watch(probe_.isMeasuring, redraw));
  // Fills the list directly, without changed(), as nothing can be connected to the signal yet.
  list_.update(rowValues());
}

// The observers capture this, so they have to be removed here. Tunnel values, store and probe must
// therefore outlive the model.
LocationPickerModel::~LocationPickerModel() {
  if (pass_) pass_->cancel();
  for (auto& stop : unobserve_) stop();
}

void LocationPickerModel::setQuery(const QString& query) {
  // Setting the same text again causes no redraw and no signal.
  if (query == query_) return;
  query_ = query;
  publish();
}

bool LocationPickerModel::searching() const {
  return location_picker::isSearching(query_);
}

QStringList LocationPickerModel::relayIds() const {
  QStringList ids;
  for (const std::string& id : tunnel_.relays.get()) ids.push_back(QString::fromStdString(id));
  return ids;
}

picker_rows::Inputs LocationPickerModel::inputs() const {
  picker_rows::Inputs in;
  const QStringList ids = relayIds();
  for (const QString& id : ids) in.relays.emplace_back(id);
  in.current = QString::fromStdString(tunnel_.relayId.get());
  in.query = query_;
  in.automatic = store_.automatic.get();
  in.favorites = store_.favorites.get();
  in.recents = store_.recents.get();
  in.metrics = probe_.metrics.get();
  // Chosen among the current relays only, so a leftover measurement of a removed relay is not
  // offered.
  in.fastest = probe_.fastestRelay(ids);
  in.measuring = probe_.isMeasuring.get();
  in.expanded = expanded_;
  return in;
}

std::vector<picker_rows::Row> LocationPickerModel::rowValues() const {
  return picker_rows::rows(inputs());
}

void LocationPickerModel::publish() {
  // The rows come first so that a handler of changed() finds them in step with the other
  // properties.
  list_.update(rowValues());
  Q_EMIT changed();
}

QString LocationPickerModel::emptyText() const {
  return picker_rows::emptyText(inputs());
}

void LocationPickerModel::opened() {
  open_ = true;
  // Cleared directly rather than through setQuery(), so opening causes a single redraw for search
  // and countries together.
  query_.clear();
  expanded_.clear();
  publish();
  startMeasuring();
}

void LocationPickerModel::closed() {
  // From here on a new relay list redraws the rows but starts no pass.
  open_ = false;
  if (pass_) pass_->cancel();
  pass_.reset();
}

void LocationPickerModel::startMeasuring() {
  if (pass_) pass_->cancel();
  pass_.reset();
  // Recorded even when the tunnel is on and no pass follows, so relaysChanged() reacts only to a
  // list that really differs.
  measuredIds_ = relayIds();
  // Latency is measured on the normal route only: a running tunnel would distort it.
  if (tunnel_.snapshot.get().isOn()) return;
  // The task gets the probe and copies of its input, not this, so it does not touch the model if
  // it is still winding down after a cancel.
  LatencyProbe* probe = &probe_;
  QStringList ids = measuredIds_;
  std::map<QString, ProbeTarget> targets = tunnel_.probeTargets.get();
  pass_ = app::spawn([probe, ids, targets](app::CancelToken cancel) -> QCoro::Task<> {
    co_await probe->measure(ids, targets, cancel);
  });
}

void LocationPickerModel::relaysChanged() {
  publish();
  // A new directory while the sheet is open starts a new pass over the new list.
  if (open_ && relayIds() != measuredIds_) startMeasuring();
}

void LocationPickerModel::choose(const QString& relayId) {
  // The presenter handles the choice before the sheet is asked to close.
  if (onSelect_) onSelect_(relayId.isEmpty() ? std::nullopt : std::optional<QString>(relayId));
  Q_EMIT dismissRequested();
}

void LocationPickerModel::toggleFavorite(const QString& relayId) {
  // No redraw is needed here, as the observer on the store's favourites does it.
  store_.toggleFavorite(relayId);
}

void LocationPickerModel::setExpanded(const QString& countryCode, bool open) {
  // True only if the set really changed: opening a country twice inserts it once, and the second
  // call redraws nothing.
  const bool changedNow =
      open ? expanded_.insert(countryCode).second : expanded_.erase(countryCode) > 0;
  if (changedNow) publish();
}

}  // namespace veskar
