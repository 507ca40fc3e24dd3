// The memory watch: footprint steps on a 5 s timer and pressure events, logged only.
#include "extension/memory_gauge.h"

#include <cmath>
#include <cstdio>

namespace veskar::MemoryGauge {

// Logs the process's footprint when it reaches a new high step and when memory pressure is
// reported. `start` ties a timer to `sample` and the optional pressure source to `pressureEvent`;
// both read the footprint afresh and do nothing without a reading. The megabyte helpers only shape
// the logged number.
double megabytes(std::uint64_t bytes) {
  return std::round(static_cast<double>(bytes) / 1048576.0 * 10.0) / 10.0;
}

// 13,000,000 bytes is 12.397 MB, rounded to 12.4 and printed as "12.400000".
std::string megabytesText(std::uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", megabytes(bytes));
  return buf;
}

std::shared_ptr<Watch> Watch::start(dispatch::Queue& queue, log::Logger log,
                                    net::FootprintReader footprint,
                                    std::unique_ptr<net::MemoryPressureSource> pressure) {
  std::shared_ptr<Watch> watch(new Watch(std::move(log), std::move(footprint)));
  // The callbacks hold the watch weakly: it owns their sources, and a strong reference would form
  // a cycle that keeps it alive.
  std::weak_ptr<Watch> weak = watch;
  watch->timer_ = std::make_unique<dispatch::TimerSource>(queue, [weak] {
    if (auto w = weak.lock()) w->sample();
  });
  watch->timer_->schedule(dispatch::seconds(sampleEvery), dispatch::seconds(sampleEvery),
                          dispatch::seconds(sampleLeeway));
  if (pressure) {
    watch->pressure_ = std::move(pressure);
    watch->pressure_->start(queue.executor(), [weak](net::MemoryPressure event) {
      if (auto w = weak.lock()) w->pressureEvent(event);
    });
  }
  return watch;
}

Watch::~Watch() {
  if (timer_) timer_->cancel();
  if (pressure_) pressure_->cancel();
}

void Watch::sample() {
  const auto bytes = footprint_ ? footprint_() : std::nullopt;
  if (!bytes) return;
  const auto step = static_cast<std::int64_t>(*bytes / stepBytes);
  // The mark only rises: 12 MiB is step 2, and falling to 4 and returning logs nothing. Below 5
  // MiB is step 0, also silent.
  if (step <= highestStep_) return;
  highestStep_ = step;
  log_.info("memory: footprint " + megabytesText(*bytes) + " MB (new high)");
}

void Watch::pressureEvent(net::MemoryPressure event) {
  const auto bytes = footprint_ ? footprint_() : std::nullopt;
  if (!bytes) return;
  const char* word = event == net::MemoryPressure::critical ? "critical" : "warning";
  log_.error(std::string("memory pressure ") + word + ": footprint " + megabytesText(*bytes) +
             " MB");
}

}  // namespace veskar::MemoryGauge
