// Snapshot JSON form and its stored copy.
#include "shared/tunnel_snapshot.h"

#include <array>

#include "shared/darwin_notification.h"
#include "shared/json_fields.h"
#include "shared/veskar_shared.h"

namespace veskar {

using json_fields::json;

namespace {
// The order must match the Phase enum, since the index is cast to and from it: "blocking" sits at
// index 4, as Phase::blocking does. Reordering either one alone would silently swap phases in
// stored snapshots.
constexpr std::array<std::string_view, 6> kPhases = {"idle",        "racing",   "connected",
                                                     "reasserting", "blocking", "failed"};
}

// Built once on first use and alive until the program ends, so the reference may be kept.
const TunnelSnapshot& TunnelSnapshot::idle() {
  static const TunnelSnapshot snapshot{};
  return snapshot;
}

// Blocking counts as on although no traffic may pass; only idle and failed are off.
bool TunnelSnapshot::isOn() const {
  return phase == Phase::racing || phase == Phase::connected || phase == Phase::reasserting ||
         phase == Phase::blocking;
}

std::optional<TunnelSnapshot::Phase> TunnelSnapshot::phaseFromRawValue(std::string_view raw) {
  for (std::size_t i = 0; i < kPhases.size(); ++i) {
    if (kPhases[i] == raw) return static_cast<Phase>(i);
  }
  return std::nullopt;
}

std::string_view TunnelSnapshot::rawValue(Phase phase) {
  // The index is not checked, so phase must be one of the named enum values.
  return kPhases[static_cast<std::size_t>(phase)];
}

// Unset optionals are left out. Phase, mustBlockTraffic and updatedAt are always written, because
// decode refuses a snapshot without them.
std::string TunnelSnapshot::encode() const {
  json j = json::object();
  j["phase"] = rawValue(phase);
  if (relayId) j["relayId"] = *relayId;
  if (transport) j["transport"] = *transport;
  j["mustBlockTraffic"] = mustBlockTraffic;
  if (detail) j["detail"] = *detail;
  j["updatedAt"] = updatedAt.secondsSince2001();
  if (sessionUsage) j["sessionUsage"] = sessionUsage->toJson();
  return json_fields::dump(j);
}

std::optional<TunnelSnapshot> TunnelSnapshot::decode(std::span<const std::uint8_t> bytes) {
  json j = json_fields::parse(bytes);
  if (!j.is_object()) return std::nullopt;
  auto phase = json_fields::string(j, "phase");
  auto relay = json_fields::string(j, "relayId");
  auto transport = json_fields::string(j, "transport");
  auto block = json_fields::boolean(j, "mustBlockTraffic");
  auto detail = json_fields::string(j, "detail");
  auto updated = json_fields::number(j, "updatedAt");
  // Required fields must have a value. The optional ones may be missing, but a wrong type rejects
  // the snapshot instead of reading as unset.
  if (!phase.value || !block.value || !updated.value || relay.bad || transport.bad || detail.bad) {
    return std::nullopt;
  }
  auto p = phaseFromRawValue(*phase.value);
  if (!p) return std::nullopt;
  TunnelSnapshot s;
  s.phase = *p;
  s.relayId = relay.value;
  s.transport = transport.value;
  s.mustBlockTraffic = *block.value;
  s.detail = detail.value;
  s.updatedAt = Date::since2001(*updated.value);
  // Missing or null means no usage; anything else must decode, or the whole snapshot is refused.
  if (auto it = j.find("sessionUsage"); it != j.end() && !it->is_null()) {
    s.sessionUsage = SessionUsage::fromJson(*it);
    if (!s.sessionUsage) return std::nullopt;
  }
  return s;
}

TunnelSnapshot TunnelSnapshot::load() {
  return load(VESKARShared::defaults());
}

TunnelSnapshot TunnelSnapshot::load(const Defaults& store) {
  auto data = store.data(storageKey);
  if (!data) return idle();
  // Unreadable data gives the same idle value as an empty store, so a caller cannot tell the two
  // apart.
  return decode(*data).value_or(idle());
}

void TunnelSnapshot::publish() const {
  publish(VESKARShared::defaults());
}

void TunnelSnapshot::publish(const Defaults& store) const {
  std::string text = encode();
  // Stored before the notification is posted, so a listener that loads on hearing it finds this
  // snapshot.
  store.set(storageKey, Value(Bytes(text.begin(), text.end())));
  DarwinNotification::post(VESKARShared::stateChangedNotification());
}

void TunnelSnapshot::clearIfStale(const TunnelSnapshot& snapshot) {
  clearIfStale(VESKARShared::defaults(), snapshot);
}

void TunnelSnapshot::clearIfStale(const Defaults& store, const TunnelSnapshot& snapshot) {
  // The comparison covers updatedAt, so a later report with otherwise equal fields is kept.
  if (load(store) == snapshot) store.remove(storageKey);
}

}  // namespace veskar
