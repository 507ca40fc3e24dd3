// The extension's watch on its own memory: a log line at each new 5 MiB step of the footprint
// and at each memory-pressure event. It changes nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer_source.h"
#include "platform/log.h"
#include "platform/net/memory_footprint.h"
#include "platform/net/memory_pressure.h"

namespace veskar::MemoryGauge {

inline constexpr std::uint64_t stepBytes = 5 * 1024 * 1024;
inline constexpr double sampleEvery = 5;
inline constexpr double sampleLeeway = 1;

// Bytes to MB with one decimal, halves away from zero.
double megabytes(std::uint64_t bytes);
// "%f"-style text of megabytes().
std::string megabytesText(std::uint64_t bytes);

class Watch : public std::enable_shared_from_this<Watch> {
 public:
  // Starts sampling on `queue` and listening to `pressure` (which may be null) at once.
  static std::shared_ptr<Watch> start(dispatch::Queue& queue, log::Logger log,
                                      net::FootprintReader footprint,
                                      std::unique_ptr<net::MemoryPressureSource> pressure);
  // Cancels both sources.
  ~Watch();

  void sample();
  void pressureEvent(net::MemoryPressure event);

 private:
  Watch(log::Logger log, net::FootprintReader footprint)
      : log_(std::move(log)), footprint_(std::move(footprint)) {}

  log::Logger log_;
  net::FootprintReader footprint_;
  std::unique_ptr<dispatch::TimerSource> timer_;
  std::unique_ptr<net::MemoryPressureSource> pressure_;
  std::int64_t highestStep_ = 0;
};

}  // namespace veskar::MemoryGauge
