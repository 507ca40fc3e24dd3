// Turns successive session counter readings into download/upload rates over the last minute.
#pragma once

#include <optional>
#include <vector>

#include "platform/clock.h"
#include "shared/session_usage.h"

namespace veskar {

class UsageSampler {
 public:
  static constexpr double windowSeconds = 60;

  struct Sample {
    Date date;
    double rx = 0;  // bytes per second
    double tx = 0;
    bool operator==(const Sample&) const = default;
  };

  void record(const SessionUsage& reading, Date at);
  // A new polling period: the chart starts again, the totals stay until the next reading.
  void restart();

  const SessionUsage& usage() const { return usage_; }
  const std::vector<Sample>& samples() const { return samples_; }
  double currentRx() const { return samples_.empty() ? 0 : samples_.back().rx; }
  double currentTx() const { return samples_.empty() ? 0 : samples_.back().tx; }
  double peakRate() const;
  // The chart's x range: the minute ending with the newest sample, else with `now`.
  std::pair<Date, Date> timeDomain(Date now) const;
  // The chart's y range top: at least 1 byte per second.
  double yMax() const;

 private:
  struct Reading {
    SessionUsage usage;
    Date date;
  };
  SessionUsage usage_;
  std::vector<Sample> samples_;
  std::optional<Reading> last_;
};

}  // namespace veskar
