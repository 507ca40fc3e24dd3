// JSON form of SessionUsage: four required unsigned counters.
#include "shared/session_usage.h"

#include "shared/json_fields.h"

namespace veskar {

using json_fields::json;

json SessionUsage::toJson() const {
  return json{{"txBytes", txBytes},
              {"rxBytes", rxBytes},
              {"txPackets", txPackets},
              {"rxPackets", rxPackets}};
}

std::optional<SessionUsage> SessionUsage::fromJson(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto tx = json_fields::u64(j, "txBytes");
  auto rx = json_fields::u64(j, "rxBytes");
  auto txp = json_fields::u64(j, "txPackets");
  auto rxp = json_fields::u64(j, "rxPackets");
  if (!tx.value || !rx.value || !txp.value || !rxp.value) return std::nullopt;
  return SessionUsage{*tx.value, *rx.value, *txp.value, *rxp.value};
}

std::string SessionUsage::encode() const {
  return json_fields::dump(toJson());
}

std::optional<SessionUsage> SessionUsage::decode(std::span<const std::uint8_t> bytes) {
  return fromJson(json_fields::parse(bytes));
}

}  // namespace veskar
