// The sample location picker.
#include "app/locations_ui/location_picker_fixture.h"

namespace veskar {

namespace {

// Completes at once without a result and opens no connection, so probing with it needs neither
// network nor waiting.
QCoro::Task<std::optional<std::int64_t>> unreachable(ProbeTarget, app::CancelToken) {
  co_return std::nullopt;
}

}  // namespace

// Fills the published values, store and probe before building the model, so its first rows are
// already complete.
LocationPickerFixture::LocationPickerFixture(const QStringList& ids,
                                             const std::map<QString, int>& latencies,
                                             LatencyProbe::Connect connect) {
  std::vector<std::string> list;
  for (const QString& id : ids) list.push_back(id.toStdString());
  relays = list;
  // The first id becomes the current relay; with an empty list relayId keeps its default.
  if (!list.empty()) relayId = list.front();
  // Preferences live in the fixture's own temporary directory, apart from the user's.
  store_ = std::make_unique<LocationStore>(Defaults::in(dir_.path().toStdString(), "locations"));
  if (!connect) connect = &unreachable;
  probe_ = std::make_unique<LatencyProbe>(clock_, std::move(connect));
  std::map<QString, RelayMetrics> metrics;
  // A negative figure becomes an entry without a value, meaning measured without result, which
  // differs from a relay with no entry.
  for (const auto& [id, ms] : latencies)
    metrics[id] = RelayMetrics{ms < 0 ? std::nullopt : std::optional<std::int64_t>(ms)};
  probe_->metrics = metrics;
  // The model refers to this object's members and its callback captures this, so the fixture must
  // stay in place while the model lives.
  model_ = std::make_unique<LocationPickerModel>(
      LocationPickerModel::Tunnel{relays, relayId, probeTargets, snapshot}, *store_, *probe_,
      [this](const std::optional<QString>& id) { chosen_.push_back(id.value_or(QString())); });
}

LocationPickerFixture::~LocationPickerFixture() = default;

QStringList LocationPickerFixture::sampleRelays() {
  // se-sto-10 is there for sorting: as text it comes before se-sto-2, by number after it.
  return {QStringLiteral("se-sto-1"), QStringLiteral("se-sto-2"), QStringLiteral("se-sto-10"),
          QStringLiteral("de-fra-1"), QStringLiteral("de-fra-2"), QStringLiteral("de-ber-1"),
          QStringLiteral("us-nyc-1"), QStringLiteral("us-lax-1"), QStringLiteral("us-sea-1"),
          QStringLiteral("sg-sgp-1"), QStringLiteral("jp-tyo-1"), QStringLiteral("nl-ams-1"),
          QStringLiteral("gb-lon-1"), QStringLiteral("ch-zrh-1")};
}

std::map<QString, int> LocationPickerFixture::sampleLatencies() {
  // us-sea-1 was measured without result, while jp-tyo-1 and ch-zrh-1 have no entry, so both cases
  // appear.
  return {{QStringLiteral("se-sto-1"), 24},  {QStringLiteral("se-sto-2"), 31},
          {QStringLiteral("se-sto-10"), 88}, {QStringLiteral("de-fra-1"), 41},
          {QStringLiteral("de-fra-2"), 44},  {QStringLiteral("de-ber-1"), 52},
          {QStringLiteral("us-nyc-1"), 118}, {QStringLiteral("us-lax-1"), 171},
          {QStringLiteral("us-sea-1"), -1},  {QStringLiteral("sg-sgp-1"), 212},
          {QStringLiteral("nl-ams-1"), 37},  {QStringLiteral("gb-lon-1"), 45}};
}

}  // namespace veskar
