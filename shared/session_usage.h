// The running session's traffic counters as the extension reports them: a reply to a stats
// request, a field of the snapshot and the input of the usage ledger.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace veskar {

struct SessionUsage {
  std::uint64_t txBytes = 0;
  std::uint64_t rxBytes = 0;
  std::uint64_t txPackets = 0;
  std::uint64_t rxPackets = 0;

  static SessionUsage zero() { return {}; }
  // Only the byte counters count: packets without bytes are still empty.
  bool isEmpty() const { return txBytes == 0 && rxBytes == 0; }
  bool operator==(const SessionUsage&) const = default;

  std::string encode() const;
  static std::optional<SessionUsage> decode(std::span<const std::uint8_t> bytes);
  nlohmann::json toJson() const;
  static std::optional<SessionUsage> fromJson(const nlohmann::json& j);
};

}  // namespace veskar
