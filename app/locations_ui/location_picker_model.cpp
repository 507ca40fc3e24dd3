// The location picker's model.
#include "app/locations_ui/location_picker_model.h"

#include <QVariantMap>

#include "app/home/location_picker_rules.h"
#include "app/home/location_rules.h"
#include "app/ui/l10n.h"

namespace veskar {

namespace {

// Every published change redraws the sheet.
template <class T>
std::function<void()> watch(app::Published<T>& value, std::function<void()> then) {
  auto token = value.observe([then](const T&) { then(); });
  return [&value, token] { value.unobserve(token); };
}

QVariant badgeValue(const std::optional<RelayMetrics>& metrics) {
  if (!metrics) return {};
  const latency_badge::Look look = latency_badge::look(metrics->latencyMs);
  static const char* const tints[] = {"none", "green", "yellow", "orange"};
  QVariantMap badge{
      {QStringLiteral("text"), look.latencyText},
      {QStringLiteral("bars"), look.barsValue},
      {QStringLiteral("tint"), QString::fromLatin1(tints[static_cast<int>(look.tint)])},
      {QStringLiteral("measured"), metrics->latencyMs.has_value()},
  };
  badge.insert(QStringLiteral("label"),
               metrics->latencyMs
                   ? ui::tr_text(look.accessibilitySource, {qlonglong(*metrics->latencyMs)})
                   : ui::tr_text(look.accessibilitySource));
  return badge;
}

QString kindName(picker_rows::Kind kind) {
  switch (kind) {
    case picker_rows::Kind::fastest:
      return QStringLiteral("fastest");
    case picker_rows::Kind::footer:
      return QStringLiteral("footer");
    case picker_rows::Kind::section:
      return QStringLiteral("section");
    case picker_rows::Kind::relay:
      return QStringLiteral("relay");
    case picker_rows::Kind::country:
      return QStringLiteral("country");
  }
  return {};
}

}  // namespace

LocationPickerModel::LocationPickerModel(Tunnel tunnel, LocationStore& store, LatencyProbe& probe,
                                         OnSelect onSelect, QObject* parent)
    : QObject(parent),
      tunnel_(tunnel),
      store_(store),
      probe_(probe),
      onSelect_(std::move(onSelect)) {
  auto redraw = [this] { Q_EMIT changed(); };
  unobserve_.push_back(watch(tunnel_.relays, [this] { relaysChanged(); }));
  unobserve_.push_back(watch(tunnel_.relayId, redraw));
  unobserve_.push_back(watch(store_.automatic, redraw));
  unobserve_.push_back(watch(store_.favorites, redraw));
  unobserve_.push_back(watch(store_.recents, redraw));
  unobserve_.push_back(watch(probe_.metrics, redraw));
  unobserve_.push_back(watch(probe_.isMeasuring, redraw));
}

LocationPickerModel::~LocationPickerModel() {
  if (pass_) pass_->cancel();
  for (auto& stop : unobserve_) stop();
}

void LocationPickerModel::setQuery(const QString& query) {
  if (query == query_) return;
  query_ = query;
  Q_EMIT changed();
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
  in.fastest = probe_.fastestRelay(ids);
  in.measuring = probe_.isMeasuring.get();
  in.expanded = expanded_;
  return in;
}

std::vector<picker_rows::Row> LocationPickerModel::rowValues() const {
  return picker_rows::rows(inputs());
}

QVariantList LocationPickerModel::rows() const {
  QVariantList out;
  for (const picker_rows::Row& row : rowValues()) {
    out.push_back(QVariantMap{
        {QStringLiteral("kind"), kindName(row.kind)},
        {QStringLiteral("id"), row.id},
        {QStringLiteral("flag"), row.flag},
        {QStringLiteral("title"), row.title},
        {QStringLiteral("subtitle"), row.subtitle},
        {QStringLiteral("badge"), badgeValue(row.badge)},
        {QStringLiteral("favorite"), row.favorite},
        {QStringLiteral("selected"), row.selected},
        {QStringLiteral("containsCurrent"), row.containsCurrent},
        {QStringLiteral("expanded"), row.expanded},
        {QStringLiteral("nested"), row.nested},
    });
  }
  return out;
}

QString LocationPickerModel::emptyText() const {
  return picker_rows::emptyText(inputs());
}

void LocationPickerModel::opened() {
  open_ = true;
  query_.clear();
  expanded_.clear();
  Q_EMIT changed();
  startMeasuring();
}

void LocationPickerModel::closed() {
  open_ = false;
  if (pass_) pass_->cancel();
  pass_.reset();
}

void LocationPickerModel::startMeasuring() {
  if (pass_) pass_->cancel();
  pass_.reset();
  measuredIds_ = relayIds();
  // Latency is measured on the normal route only: a running tunnel would distort it.
  if (tunnel_.snapshot.get().isOn()) return;
  LatencyProbe* probe = &probe_;
  QStringList ids = measuredIds_;
  std::map<QString, ProbeTarget> targets = tunnel_.probeTargets.get();
  pass_ = app::spawn([probe, ids, targets](app::CancelToken cancel) -> QCoro::Task<> {
    co_await probe->measure(ids, targets, cancel);
  });
}

void LocationPickerModel::relaysChanged() {
  Q_EMIT changed();
  // A new directory while the sheet is open starts a new pass over the new list.
  if (open_ && relayIds() != measuredIds_) startMeasuring();
}

void LocationPickerModel::choose(const QString& relayId) {
  if (onSelect_) onSelect_(relayId.isEmpty() ? std::nullopt : std::optional<QString>(relayId));
  Q_EMIT dismissRequested();
}

void LocationPickerModel::toggleFavorite(const QString& relayId) {
  store_.toggleFavorite(relayId);
}

void LocationPickerModel::setExpanded(const QString& countryCode, bool open) {
  const bool changedNow =
      open ? expanded_.insert(countryCode).second : expanded_.erase(countryCode) > 0;
  if (changedNow) Q_EMIT changed();
}

}  // namespace veskar
