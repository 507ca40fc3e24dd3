// Display reconciliation table.
#include "shared/tunnel_display.h"

namespace veskar::TunnelDisplay {

namespace {

using Phase = TunnelSnapshot::Phase;

// Builds a fresh snapshot instead of editing the report, so transport and sessionUsage stay unset.
// The reported relay wins over relayId, and with neither the field stays empty.
TunnelSnapshot substitute(const TunnelSnapshot& reported, Phase phase,
                          const std::optional<std::string>& relayId,
                          std::optional<std::string> detail) {
  TunnelSnapshot s;
  s.phase = phase;
  s.relayId = reported.relayId ? reported.relayId : relayId;
  s.mustBlockTraffic = false;
  s.detail = std::move(detail);
  // Never claim to be newer than the last report.
  s.updatedAt = reported.updatedAt;
  return s;
}

}  // namespace

Result reconcile(const TunnelSnapshot& reported, std::optional<SystemVPNStatus> status,
                 std::optional<Date> startedAt, const std::optional<std::string>& relayId,
                 std::optional<Date> connectingSince, Date now) {
  const bool on = reported.isOn();
  const Phase phase = reported.phase;
  auto keep = [&] { return Result{reported, false}; };
  auto racing = [&](std::optional<std::string> detail = std::nullopt) {
    return Result{substitute(reported, Phase::racing, relayId, std::move(detail)), false};
  };

  // With no system status only a connected claim is doubted; a failed or idle report passes
  // through.
  if (!status) return phase == Phase::connected ? racing() : keep();

  switch (*status) {
    case SystemVPNStatus::invalid:
    case SystemVPNStatus::disconnected: {
      // Strictly less than: a start 2.9 s ago is within grace, one 3.0 s ago is not. A start later
      // than now gives a negative age and counts as within grace.
      bool withinGrace = startedAt && (now - *startedAt) < startGrace;
      if (withinGrace) {
        // A failure stamped at or after the start belongs to this attempt; an older one is hidden
        // behind racing.
        if (phase == Phase::failed && reported.updatedAt >= *startedAt) return keep();
        return racing();
      }
      // The one path that marks the report stale: it says on while the system says down.
      if (on) return Result{TunnelSnapshot::idle(), true};
      return keep();
    }
    case SystemVPNStatus::connecting: {
      if (phase == Phase::reasserting || phase == Phase::blocking) return keep();
      // Inclusive: 15.0 s is stalled, 14.9 s is not.
      bool stalled = connectingSince && (now - *connectingSince) >= stallAfter;
      return racing(stalled ? std::optional<std::string>(stalledDetail) : std::nullopt);
    }
    case SystemVPNStatus::connected:
      return on ? keep() : racing();
    case SystemVPNStatus::reasserting:
      if (phase == Phase::racing || phase == Phase::reasserting || phase == Phase::blocking) {
        return keep();
      }
      return Result{substitute(reported, Phase::reasserting, relayId, std::nullopt), false};
    case SystemVPNStatus::disconnecting:
      // Shows idle without marking the report stale, unlike the disconnected case.
      return on ? Result{TunnelSnapshot::idle(), false} : keep();
  }
  return keep();
}

}  // namespace veskar::TunnelDisplay
