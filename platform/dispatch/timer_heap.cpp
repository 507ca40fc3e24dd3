// Deadlines with a leeway.
#include "platform/dispatch/timer_heap.h"

#include <algorithm>

namespace veskar::dispatch {

void TimerHeap::add(Time deadline, Duration leeway, Block fire) {
  if (leeway < Duration::zero()) leeway = Duration::zero();
  entries_.emplace(std::make_pair(deadline, next_++), Entry{deadline + leeway, std::move(fire)});
}

std::optional<Time> TimerHeap::next_wake() const {
  std::optional<Time> wake;
  for (const auto& [key, entry] : entries_) {
    // Entries are in deadline order; once a deadline lies beyond the earliest latest-moment
    // found, no later entry can bring the wake-up forward.
    if (wake && key.first > *wake) break;
    if (!wake || entry.latest < *wake) wake = entry.latest;
  }
  return wake;
}

std::vector<Block> TimerHeap::take_due(Time now) {
  std::vector<Block> due;
  auto wake = next_wake();
  if (!wake || *wake > now) return due;
  while (!entries_.empty() && entries_.begin()->first.first <= now) {
    due.push_back(std::move(entries_.begin()->second.fire));
    entries_.erase(entries_.begin());
  }
  return due;
}

}  // namespace veskar::dispatch
