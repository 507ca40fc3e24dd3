// Measurement passes over the relays and the timing of one TCP connection.
#include "app/home/latency_probe.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>
#include <nlohmann/json.hpp>
#include <set>

namespace veskar {
namespace {

using Millis = std::optional<std::int64_t>;

// A string field, or nothing when missing or of another type.
std::optional<std::string> text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::map<QString, ProbeTarget> ProbeTarget::targets(const QByteArray& relaysJson) {
  // With exceptions turned off, malformed input comes back as a discarded value, checked next.
  const auto doc = nlohmann::json::parse(relaysJson.begin(), relaysJson.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return {};
  std::map<QString, ProbeTarget> out;
  // Every relay must be well formed, or the document as a whole is refused.
  for (const auto& relay : doc) {
    if (!relay.is_object()) return {};
    const auto id = text(relay, "relayId");
    const auto endpoints = relay.find("endpoints");
    if (!id || endpoints == relay.end() || !endpoints->is_array()) return {};
    std::optional<ProbeTarget> target;
    for (const auto& endpoint : *endpoints) {
      if (!endpoint.is_object()) return {};
      const auto transport = text(endpoint, "transport");
      const auto host = text(endpoint, "host");
      const auto port = endpoint.find("port");
      if (!transport || !host || port == endpoint.end() || !port->is_number_integer()) return {};
      const auto portValue = port->get<std::int64_t>();
      // Checked before the narrowing cast below: 70000 would otherwise wrap to 4464.
      if (portValue < 0 || portValue > 65535) return {};
      std::optional<std::string> firstAddress;
      // Missing, null and empty lists are all accepted and leave firstAddress unset, so the host
      // is used instead.
      if (const auto addrs = endpoint.find("addrs"); addrs != endpoint.end() && !addrs->is_null()) {
        if (!addrs->is_array()) return {};
        for (const auto& addr : *addrs)
          if (!addr.is_string()) return {};
        if (!addrs->empty()) firstAddress = addrs->front().get<std::string>();
      }
      // The first match is kept, but the loop goes on so that later endpoints are still validated.
      if (!target && *transport == "masque_h2")
        target = ProbeTarget{QString::fromStdString(firstAddress.value_or(*host)),
                             static_cast<std::uint16_t>(portValue)};
    }
    // The last entry for a repeated id decides: it replaces the earlier target, or removes it when
    // it has no matching endpoint.
    if (target)
      out[QString::fromStdString(*id)] = *target;
    else
      out.erase(QString::fromStdString(*id));
  }
  return out;
}

LatencyProbe::LatencyProbe(app::AppClock& clock, Connect connect)
    : clock_(clock), connect_(std::move(connect)) {}

// Running workers hold a share of this flag, so they can still read it after the probe is gone and
// stop before touching its members.
LatencyProbe::~LatencyProbe() {
  *alive_ = false;
}

namespace {

// Shared by the workers of one pass; next is the index of the first id nobody has taken.
struct Pass {
  QStringList ids;
  std::map<QString, ProbeTarget> targets;
  int next = 0;
};

}  // namespace

QCoro::Task<> LatencyProbe::measure(QStringList ids, std::map<QString, ProbeTarget> targets,
                                    app::CancelToken cancel) {
  const std::set<QString> listed(ids.begin(), ids.end());
  std::map<QString, RelayMetrics> kept;
  for (const auto& [id, value] : metrics.get())
    if (listed.count(id)) kept.emplace(id, value);
  // kept is a subset, so an equal size means nothing was dropped and observers need no
  // notification.
  if (kept.size() != metrics.get().size()) metrics = kept;

  // Evaluated after the pruning above: when no entry survives, the pass is full even within the
  // minute. An age of exactly 60 s is already too old.
  const bool topUp =
      measuredAt_ && clock_.now() - *measuredAt_ < reuseSeconds && !metrics.get().empty();
  auto pass = std::make_shared<Pass>();
  for (const QString& id : ids) {
    // An entry without a latency counts as measured, so a relay that timed out is not retried
    // until the next full pass.
    if (topUp && metrics.get().count(id)) continue;
    if (auto it = targets.find(id); it != targets.end()) {
      pass->ids << id;
      pass->targets.insert(*it);
    }
  }
  // Returns before isMeasuring is touched, so observers see no flicker. A full pass with nothing
  // to connect to continues and still records its time.
  if (topUp && pass->ids.isEmpty()) co_return;

  isMeasuring = true;
  const Connect connect = connect_ ? connect_ : Connect(&LatencyProbe::timeTCPConnect);
  const std::shared_ptr<bool> alive = alive_;
  app::AppClock* clock = &clock_;
  auto worker = [this, pass, connect, alive, clock, cancel](app::CancelToken) -> QCoro::Task<> {
    while (!cancel.cancelled() && pass->next < pass->ids.size()) {
      // Taking the id and moving the index happen with no suspension between them, so two workers
      // on the main thread cannot get the same relay.
      const QString id = pass->ids[pass->next++];
      const ProbeTarget target = pass->targets.at(id);
      std::function<QCoro::Task<Millis>()> once = [connect, target, cancel] {
        return connect(target, cancel);
      };
      // Two levels of absence: the outer one means the limit ran out, the inner one that the
      // attempt failed. Both are stored below as an entry without a latency.
      const std::optional<Millis> timed =
          co_await app::withTimeLimit<Millis>(*clock, limitSeconds, once, cancel);
      // The probe may have been destroyed or the pass cancelled during the wait, so this comes
      // before any member is used.
      if (!*alive || cancel.cancelled()) co_return;
      // Read again after the wait, because other workers may have stored results meanwhile; an
      // older copy would erase them.
      auto next = metrics.get();
      next[id] = RelayMetrics{timed.value_or(std::nullopt)};
      metrics = std::move(next);
    }
  };
  std::vector<app::TaskHandle> workers;
  // 500 relays get 32 workers, each taking the next id when its connection ends; 3 relays get 3.
  const int count = std::min<int>(maxInFlight, pass->ids.size());
  for (int i = 0; i < count; ++i) workers.push_back(app::spawn(worker));
  for (const app::TaskHandle& handle : workers) {
    auto ended = handle.wait();
    co_await std::move(ended);
  }
  if (!*alive) co_return;
  // A top-up leaves the old time in place, so topping up repeatedly cannot postpone the next full
  // pass.
  if (!cancel.cancelled() && !topUp) measuredAt_ = clock_.now();
  isMeasuring = false;
}

std::optional<QString> LatencyProbe::fastestRelay(const QStringList& ids) const {
  std::optional<QString> best;
  std::int64_t bestMs = 0;
  for (const QString& id : ids) {
    auto it = metrics.get().find(id);
    if (it == metrics.get().end() || !it->second.latencyMs) continue;
    // The strict comparison keeps the earlier id on a tie: with a and b at 40 and d at 39, the
    // order a, b, d gives d, and a, b gives a.
    if (!best || *it->second.latencyMs < bestMs) {
      best = id;
      bestMs = *it->second.latencyMs;
    }
  }
  return best;
}

QCoro::Task<Millis> LatencyProbe::timeTCPConnect(ProbeTarget target, app::CancelToken cancel) {
  if (target.port == 0) co_return std::nullopt;
  struct Outcome {
    std::optional<Millis> result;
    app::Completion done;
    void resume(Millis value) {
      if (result) return;  // the first of open, failure, the timer and a cancel decides
      result = value;
      done.finish();
    }
  };
  auto outcome = std::make_shared<Outcome>();
  auto socket = std::make_unique<QTcpSocket>();
  QElapsedTimer elapsed;  // monotonic
  elapsed.start();
  QObject::connect(socket.get(), &QAbstractSocket::connected,
                   [outcome, elapsed] { outcome->resume(elapsed.elapsed()); });
  QObject::connect(socket.get(), &QAbstractSocket::errorOccurred,
                   [outcome] { outcome->resume(std::nullopt); });
  // This limit runs on real time, unlike the clock-driven one in measure. The socket is the
  // timer's context, so destroying it drops a pending timeout.
  QTimer::singleShot(static_cast<int>(limitSeconds * 1000), socket.get(),
                     [outcome] { outcome->resume(std::nullopt); });
  const auto registration = cancel.onCancel([outcome] { outcome->resume(std::nullopt); });
  // Name resolution runs off the main thread and counts against the limit.
  if (!cancel.cancelled()) socket->connectToHost(target.host, target.port);
  co_await outcome->done.wait();
  // The signals are cut first so that abort cannot reach the handlers. Abort then closes the
  // descriptor at once, without a graceful shutdown, before the caller opens its next connection.
  socket->disconnect();
  socket->abort();
  // Safe to dereference, since resume sets the result before it finishes the completion.
  co_return *outcome->result;
}

}  // namespace veskar
