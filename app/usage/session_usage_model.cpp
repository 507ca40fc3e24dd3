// Polling is one task at a time: a change of whether to poll cancels the running one and, when
// polling goes on, starts a new one with an empty chart.
#include "app/usage/session_usage_model.h"

#include <QGuiApplication>
#include <QPointF>

#include "app/tunnel/tunnel_controller.h"
#include "app/usage/byte_count_format.h"

namespace veskar {

// Decides from two inputs, the tunnel's snapshot and the active flag, whether a polling task
// should run. Both setters store their value and call update(), which cancels or starts the task;
// run() then reads, records into the sampler and sleeps in a loop. The getters compute their
// values from the snapshot and the sampler on each call, and changed() tells the views to ask
// again.
SessionUsageModel::SessionUsageModel(Reader read, app::AppClock& clock, QObject* parent)
    : QObject(parent), read_(std::move(read)), clock_(clock) {}

// The reader keeps a reference to the controller and the destructor unsubscribes through it, so
// the controller must outlive this model.
SessionUsageModel::SessionUsageModel(TunnelController& tunnel, app::AppClock& clock,
                                     QObject* parent)
    : SessionUsageModel([&tunnel] { return tunnel.sessionUsage(); }, clock, parent) {
  tunnel_ = &tunnel;
  observer_ = tunnel.snapshot.observe(
      [this](const TunnelSnapshot&) { setSnapshot(tunnel_->snapshot.get()); });
  // Readings stop while the application is in the background.
  if (qGuiApp != nullptr) {
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { setActive(state == Qt::ApplicationActive); });
    active_ = QGuiApplication::applicationState() == Qt::ApplicationActive;
  }
  // Comes after active_ has its real value, so that this call doesn't start polling for an
  // application in the background.
  setSnapshot(tunnel.snapshot.get());
}

// The flag goes down before the cancel, so a coroutine that resumes from here on leaves without
// touching the model's members.
SessionUsageModel::~SessionUsageModel() {
  *alive_ = false;
  if (poll_) poll_->cancel();
  if (tunnel_) tunnel_->snapshot.unobserve(observer_);
}

void SessionUsageModel::setSnapshot(const TunnelSnapshot& snapshot) {
  snapshot_ = snapshot;
  update();
  Q_EMIT changed();
}

void SessionUsageModel::setActive(bool active) {
  active_ = active;
  update();
}

void SessionUsageModel::update() {
  // A new snapshot that leaves the answer unchanged keeps the running task and its chart.
  if (shouldPoll() == polling()) return;
  if (poll_) {
    poll_->cancel();
    poll_.reset();
  }
  if (!shouldPoll()) return;
  sampler_.restart();
  Q_EMIT changed();
  // The coroutine holds its own share of the flag, which therefore stays readable after the model
  // is destroyed.
  auto alive = alive_;
  poll_ = app::spawn([this, alive](app::CancelToken token) { return run(token, alive); });
}

QCoro::Task<> SessionUsageModel::run(app::CancelToken token, std::shared_ptr<bool> alive) {
  while (!token.cancelled()) {
    auto request = read_();
    std::optional<SessionUsage> reading = co_await std::move(request);
    // The model may have been destroyed during the wait, so this check precedes any use of a
    // member.
    if (!*alive) co_return;
    // A reading that arrives after cancellation still counts: it is the newest there is.
    if (reading) record(*reading, clock_.now());
    if (token.cancelled()) co_return;
    co_await clock_.sleep(1);
    if (!*alive) co_return;
  }
}

void SessionUsageModel::record(const SessionUsage& reading, Date at) {
  sampler_.record(reading, at);
  Q_EMIT changed();
}

QString SessionUsageModel::mode() const {
  if (snapshot_.isOn()) return QStringLiteral("live");
  if (snapshot_.sessionUsage && !snapshot_.sessionUsage->isEmpty()) return QStringLiteral("last");
  return {};
}

// Once the tunnel is off, the totals come from the snapshot if it carries any, otherwise from the
// sampler; the rates come from the sampler in either case.
const SessionUsage& SessionUsageModel::shown() const {
  if (!snapshot_.isOn() && snapshot_.sessionUsage) return *snapshot_.sessionUsage;
  return sampler_.usage();
}

QString SessionUsageModel::downloadTotal() const {
  return byte_count_format::amount(shown().rxBytes);
}
QString SessionUsageModel::uploadTotal() const {
  return byte_count_format::amount(shown().txBytes);
}
QString SessionUsageModel::downloadRate() const {
  return byte_count_format::rate(sampler_.currentRx());
}
QString SessionUsageModel::uploadRate() const {
  return byte_count_format::rate(sampler_.currentTx());
}

// Scales each sample to the chart: 15 s into a 60 s span at half of the top rate gives (0.25,
// 0.5). Both directions divide by the same top, so their curves can be compared.
QVariantList SessionUsageModel::points(bool download) const {
  QVariantList out;
  auto [start, end] = sampler_.timeDomain(clock_.now());
  double span = end - start;
  double top = sampler_.yMax();
  for (const auto& s : sampler_.samples()) {
    out.push_back(QPointF((s.date - start) / span, (download ? s.rx : s.tx) / top));
  }
  return out;
}

}  // namespace veskar
