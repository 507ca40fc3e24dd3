// Latency of each relay as the time a plain TCP connection to its HTTP/2 endpoint takes to open,
// kept per relay id for the location screens; full passes are reused for a minute.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "app/runtime/app_clock.h"
#include "app/runtime/published.h"
#include "app/runtime/task.h"

namespace veskar {

struct ProbeTarget {
  QString host;  // an address literal or a host name
  std::uint16_t port = 0;
  bool operator==(const ProbeTarget&) const = default;

  // One target per relay of a relays document: its first "masque_h2" endpoint, at the first of
  // its addresses when it lists any. Unreadable input gives no targets at all.
  static std::map<QString, ProbeTarget> targets(const QByteArray& relaysJson);
};

struct RelayMetrics {
  std::optional<std::int64_t> latencyMs;  // absent: the last attempt got no connection in time
  bool operator==(const RelayMetrics&) const = default;
};

class LatencyProbe {
 public:
  // Times one connection; ends at once with nothing when the pass is cancelled.
  using Connect =
      std::function<QCoro::Task<std::optional<std::int64_t>>(ProbeTarget, app::CancelToken)>;
  static constexpr double limitSeconds = 3.0;
  static constexpr double reuseSeconds = 60.0;
  // Connections open at once, so a long relay list cannot use up the descriptors.
  static constexpr int maxInFlight = 32;

  // Without `connect` the probe times real TCP connections.
  explicit LatencyProbe(app::AppClock& clock, Connect connect = {});
  ~LatencyProbe();
  LatencyProbe(const LatencyProbe&) = delete;
  LatencyProbe& operator=(const LatencyProbe&) = delete;

  app::Published<std::map<QString, RelayMetrics>> metrics;
  app::Published<bool> isMeasuring{false};
  // When the last uncancelled full pass ended.
  std::optional<Date> measuredAt() const { return measuredAt_; }

  // Measures `ids` (display order): all of them, or within a minute of the last full pass only
  // those never measured. Entries of ids no longer listed are dropped first. Cancelling closes the
  // connections still open and ends the pass at once, storing nothing more.
  QCoro::Task<> measure(QStringList ids, std::map<QString, ProbeTarget> targets,
                        app::CancelToken cancel = {});
  // The measured id with the lowest latency; on a tie the one listed first.
  std::optional<QString> fastestRelay(const QStringList& ids) const;

  // Milliseconds until a TCP connection to `target` is open, or nothing when it fails, takes
  // longer than the limit (name resolution included) or is cancelled. Main thread.
  static QCoro::Task<std::optional<std::int64_t>> timeTCPConnect(ProbeTarget target,
                                                                 app::CancelToken cancel = {});

 private:
  app::AppClock& clock_;
  Connect connect_;
  std::optional<Date> measuredAt_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veskar
