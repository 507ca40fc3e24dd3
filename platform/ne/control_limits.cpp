// Control socket limits.
#include "platform/ne/control_limits.h"

#include <map>

namespace veskar::ne::control_limits {

// The uid's own limit is looked at first, so a peer that has used up its share learns that even
// when the service is full as well.
Admission admission(std::size_t open, std::size_t openOfUid, const ControlLimits& limits) {
  if (openOfUid >= limits.connectionsPerUid) return Admission::uidFull;
  if (open >= limits.connections) return Admission::serviceFull;
  return Admission::admitted;
}

// Works on a copy from which victims are removed, so each round weighs only what would still be
// queued. A target not among the outboxes is itself the answer.
std::vector<std::uint64_t> evictions(std::span<const Outbox> outboxes, std::uint64_t target,
                                     std::size_t incoming, const ControlLimits& limits) {
  std::vector<Outbox> left(outboxes.begin(), outboxes.end());
  std::size_t total = incoming;
  bool known = false;
  uid_t targetUid = 0;
  for (auto& o : left) {
    total += o.queued;
    if (o.connection != target) continue;
    known = true;
    targetUid = o.uid;
    if (o.queued + incoming > limits.outboxPerConnection) return {target};
    o.queued += incoming;
  }
  if (!known) return {target};

  std::vector<std::uint64_t> out;
  // With a budget of 100, one uid holding 35 + 30 + 25 and the target's uid 5 + 45 incoming, the
  // total is 140: the 35 goes (105), then the 30 (75).
  while (total > limits.outboxTotal) {
    std::map<uid_t, std::size_t> held;
    for (const auto& o : left) held[o.uid] += o.queued;
    uid_t heaviest = 0;
    std::size_t most = 0;
    for (const auto& [uid, bytes] : held) {
      if (bytes > most || (bytes == most && uid == targetUid)) heaviest = uid, most = bytes;
    }
    auto victim = left.end();
    for (auto it = left.begin(); it != left.end(); ++it) {
      if (it->uid != heaviest) continue;
      bool larger = victim == left.end() || it->queued > victim->queued ||
                    (it->queued == victim->queued && it->connection == target);
      if (larger) victim = it;
    }
    out.push_back(victim->connection);
    if (victim->connection == target) return out;
    total -= victim->queued;
    left.erase(victim);
  }
  return out;
}

}  // namespace veskar::ne::control_limits
