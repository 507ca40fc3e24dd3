// Deadlines with a leeway, shared by the real pools and the manual clock: a wake-up is due at the
// earliest latest-moment (deadline + leeway) of all entries, and at each wake-up every entry whose
// deadline has passed fires, so that timers with overlapping windows coalesce.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/dispatch/queue.h"

namespace veskar::dispatch {

class TimerHeap {
 public:
  void add(Time deadline, Duration leeway, Block fire);
  bool empty() const { return entries_.empty(); }
  // When the next wake-up is due (nothing when there are no entries).
  std::optional<Time> next_wake() const;
  // Removes and returns, in deadline order (then order added), every entry whose deadline is at
  // or before `now`, when a wake-up is due at `now`; nothing otherwise.
  std::vector<Block> take_due(Time now);
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    Time latest;
    Block fire;
  };
  // Keyed by deadline, then by insertion order.
  std::map<std::pair<Time, std::uint64_t>, Entry> entries_;
  std::uint64_t next_ = 0;
};

}  // namespace veskar::dispatch
