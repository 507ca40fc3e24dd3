// The extension's published account of the tunnel, its JSON form, and the stored copy in the
// shared defaults with the state-changed notification.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/defaults.h"
#include "shared/session_usage.h"

namespace veskar {

struct TunnelSnapshot {
  enum class Phase { idle, racing, connected, reasserting, blocking, failed };

  Phase phase = Phase::idle;
  std::optional<std::string> relayId;
  std::optional<std::string> transport;  // the core's transport case name, while connected
  bool mustBlockTraffic = false;
  std::optional<std::string> detail;  // snake_case reason code
  Date updatedAt = Date::distantPast();
  std::optional<SessionUsage> sessionUsage;

  // Shared-defaults key of the stored copy.
  static constexpr const char* storageKey = "tunnel.snapshot";

  static const TunnelSnapshot& idle();
  bool isOn() const;
  bool operator==(const TunnelSnapshot&) const = default;

  static std::optional<Phase> phaseFromRawValue(std::string_view raw);
  static std::string_view rawValue(Phase phase);

  std::string encode() const;
  static std::optional<TunnelSnapshot> decode(std::span<const std::uint8_t> bytes);

  // The stored snapshot, or idle when nothing readable is stored.
  static TunnelSnapshot load();
  static TunnelSnapshot load(const Defaults& store);
  // Stores this snapshot and posts the state-changed notification.
  void publish() const;
  void publish(const Defaults& store) const;
  // Removes the stored snapshot when it equals `snapshot`; posts nothing.
  static void clearIfStale(const TunnelSnapshot& snapshot);
  static void clearIfStale(const Defaults& store, const TunnelSnapshot& snapshot);
};

}  // namespace veskar
