// JSON form and usability rule of the split-tunnel policy.
#include "shared/split_tunnel_policy.h"

#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "shared/json_fields.h"

namespace veskar {

namespace {
using nlohmann::json;
using nlohmann::ordered_json;

// Both paths to an entry's failure matter here: bundleID and bundlePath must be present as
// strings, while a missing or null teamID gives an app without a team. A teamID of another type,
// such as 5, sets bad and rejects the entry.
std::optional<SplitTunnelApp> appFromJson(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto bundleID = json_fields::string(j, "bundleID");
  auto teamID = json_fields::string(j, "teamID");
  auto bundlePath = json_fields::string(j, "bundlePath");
  if (!bundleID.value || !bundlePath.value || teamID.bad) return std::nullopt;
  return SplitTunnelApp{*bundleID.value, teamID.value, *bundlePath.value};
}
}  // namespace

// Anything other than onlySelected prints as exceptSelected, so a third enumerator would need its
// own branch here.
std::string_view rawValue(SplitTunnelMode mode) {
  return mode == SplitTunnelMode::onlySelected ? "onlySelected" : "exceptSelected";
}

std::string_view rawValue(SplitTunnelStrategy strategy) {
  return strategy == SplitTunnelStrategy::bypassViaPhysical ? "bypassViaPhysical"
                                                            : "tunnelViaBinding";
}

std::optional<SplitTunnelMode> splitTunnelModeFrom(std::string_view raw) {
  // Matching goes through rawValue, so the parsed names cannot drift from the printed ones. A new
  // enumerator must also join this list, or its text will not parse.
  for (auto m : {SplitTunnelMode::onlySelected, SplitTunnelMode::exceptSelected})
    if (rawValue(m) == raw) return m;
  return std::nullopt;
}

std::optional<SplitTunnelStrategy> splitTunnelStrategyFrom(std::string_view raw) {
  for (auto s : {SplitTunnelStrategy::bypassViaPhysical, SplitTunnelStrategy::tunnelViaBinding})
    if (rawValue(s) == raw) return s;
  return std::nullopt;
}

Bytes SplitTunnelPolicy::encoded() const {
  // ordered_json keeps insertion order, where plain json would sort the keys, so the order of the
  // assignments below fixes the order in the output.
  ordered_json list = ordered_json::array();
  for (const auto& app : apps) {
    ordered_json a = ordered_json::object();
    a["bundleID"] = app.bundleID;
    if (app.teamID) a["teamID"] = *app.teamID;
    a["bundlePath"] = app.bundlePath;
    list.push_back(std::move(a));
  }
  ordered_json j = ordered_json::object();
  j["mode"] = std::string(rawValue(mode));
  j["strategy"] = std::string(rawValue(strategy));
  j["apps"] = std::move(list);
  // Indent -1 gives a single line without spaces. The replace handler substitutes U+FFFD for
  // invalid UTF-8, where the default handler would throw.
  std::string text = j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  return Bytes(text.begin(), text.end());
}

std::optional<SplitTunnelPolicy> SplitTunnelPolicy::decode(std::span<const std::uint8_t> bytes) {
  json j = json_fields::parse(bytes);
  // Malformed text and valid JSON of another shape, such as [], both end here.
  if (!j.is_object()) return std::nullopt;
  auto modeText = json_fields::string(j, "mode");
  auto strategyText = json_fields::string(j, "strategy");
  if (!modeText.value || !strategyText.value) return std::nullopt;
  auto mode = splitTunnelModeFrom(*modeText.value);
  auto strategy = splitTunnelStrategyFrom(*strategyText.value);
  auto apps = j.find("apps");
  if (!mode || !strategy || apps == j.end() || !apps->is_array()) return std::nullopt;
  SplitTunnelPolicy out{*mode, *strategy, {}};
  // Entries keep their array order, which policy equality depends on. Skipping a bad entry would
  // yield a policy that routes that app differently from the one sent.
  for (const auto& entry : *apps) {
    auto app = appFromJson(entry);
    if (!app) return std::nullopt;
    out.apps.push_back(std::move(*app));
  }
  return out;
}

namespace {
// Last step for both sources. A policy that decodes but asks for tunnelViaBinding gives nullopt,
// just as a missing or damaged one does.
std::optional<SplitTunnelPolicy> usable(std::optional<SplitTunnelPolicy> policy) {
  if (!policy || policy->strategy != SplitTunnelStrategy::bypassViaPhysical) return std::nullopt;
  return policy;
}
}  // namespace

std::optional<SplitTunnelPolicy> SplitTunnelPolicy::usableFromConfiguration(
    const std::optional<ValueDictionary>& providerConfiguration) {
  if (!providerConfiguration) return std::nullopt;
  auto it = providerConfiguration->find(configurationKey);
  if (it == providerConfiguration->end()) return std::nullopt;
  // The entry must hold data; the same JSON stored as a string is refused.
  const Bytes* data = it->second.asData();
  if (data == nullptr) return std::nullopt;
  return usable(decode(*data));
}

std::optional<SplitTunnelPolicy> SplitTunnelPolicy::usableFromMessageValue(const Value* value) {
  if (value == nullptr || value->asString() == nullptr) return std::nullopt;
  auto bytes = base64_decode(*value->asString());
  if (!bytes) return std::nullopt;
  return usable(decode(*bytes));
}

}  // namespace veskar

std::size_t std::hash<veskar::SplitTunnelApp>::operator()(
    const veskar::SplitTunnelApp& app) const noexcept {
  auto h = std::hash<std::string>{}(app.bundleID);
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  // The added 1 keeps a present team apart from an absent one, which mixes in 0, because equality
  // treats "" and nullopt as different. Should the sum wrap to 0, the result is a mere collision
  // that equality settles.
  mix(app.teamID ? std::hash<std::string>{}(*app.teamID) + 1 : 0);
  mix(std::hash<std::string>{}(app.bundlePath));
  return h;
}
