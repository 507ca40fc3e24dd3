// Rates from counter differences; a counter going down (a new session) or a clock that did not
// advance restarts the chart from that reading.
#include "app/usage/usage_sampler.h"

#include <algorithm>

namespace veskar {

void UsageSampler::record(const SessionUsage& reading, Date at) {
  if (last_) {
    double seconds = at - last_->date;
    const SessionUsage& before = last_->usage;
    if (seconds > 0 && reading.rxBytes >= before.rxBytes && reading.txBytes >= before.txBytes) {
      samples_.push_back({at, static_cast<double>(reading.rxBytes - before.rxBytes) / seconds,
                          static_cast<double>(reading.txBytes - before.txBytes) / seconds});
      Date cutoff = at - windowSeconds;
      std::erase_if(samples_, [&](const Sample& s) { return s.date < cutoff; });
    } else {
      samples_.clear();
    }
  }
  last_ = Reading{reading, at};
  usage_ = reading;
}

void UsageSampler::restart() {
  last_.reset();
  samples_.clear();
}

double UsageSampler::peakRate() const {
  double peak = 0;
  for (const auto& s : samples_) peak = std::max({peak, s.rx, s.tx});
  return peak;
}

std::pair<Date, Date> UsageSampler::timeDomain(Date now) const {
  Date end = samples_.empty() ? now : samples_.back().date;
  return {end - windowSeconds, end};
}

double UsageSampler::yMax() const {
  return std::max(1.0, peakRate());
}

}  // namespace veskar
