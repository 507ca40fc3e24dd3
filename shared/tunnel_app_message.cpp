// JSON form of TunnelAppMessage and the reply precedence.
#include "shared/tunnel_app_message.h"

#include "shared/json_fields.h"

namespace veskar {

using json_fields::json;

std::string TunnelAppMessage::encode() const {
  json j = json::object();
  // Tests presence, not the value: a false switch is still written, since it asks for something an
  // absent one does not.
  if (killSwitch) j["killSwitch"] = *killSwitch;
  if (stats) j["stats"] = *stats;
  if (snapshot) j["snapshot"] = *snapshot;
  if (relayId) j["relayId"] = *relayId;
  if (refillTokens) j["refillTokens"] = *refillTokens;
  if (prefetchTokens) j["prefetchTokens"] = *prefetchTokens;
  if (secrets) j["secrets"] = secrets->toJson();
  std::string text = json_fields::dump(j);
  if (secrets) {
    // The JSON tree held the Base64 of the secrets; clear it before it is released.
    auto& s = j["secrets"];
    for (const char* key : {"wgDevice", "tokenCredential"}) {
      // The lookup is guarded because an absent secret has no key, and indexing would insert a
      // null that get_ref rejects. The reference reaches the string inside the tree, so the wipe
      // acts on it and not on a copy.
      if (s.contains(key)) secure_clear(s[key].get_ref<std::string&>());
    }
  }
  return text;
}

std::optional<TunnelAppMessage> TunnelAppMessage::decode(std::span<const std::uint8_t> bytes) {
  json j = json_fields::parse(bytes);
  if (!j.is_object()) return std::nullopt;
  TunnelAppMessage m;
  // Collects failures over all fields; one ill-typed field refuses the whole message, so a caller
  // does not get a partly read one.
  bool bad = false;
  auto flag = [&](const char* key, std::optional<bool>& out) {
    auto f = json_fields::boolean(j, key);
    bad = bad || f.bad;
    out = f.value;
  };
  flag("killSwitch", m.killSwitch);
  flag("stats", m.stats);
  flag("snapshot", m.snapshot);
  flag("refillTokens", m.refillTokens);
  flag("prefetchTokens", m.prefetchTokens);
  auto relay = json_fields::string(j, "relayId");
  bad = bad || relay.bad;
  m.relayId = relay.value;
  if (auto it = j.find("secrets"); it != j.end() && !it->is_null()) {
    m.secrets = TunnelSecretsUpdate::fromJson(*it);
    // An update that fails to parse must not pass for an absent one, so it marks the message bad.
    bad = bad || !m.secrets;
  }
  if (bad) return std::nullopt;
  return m;
}

TunnelReply TunnelReplyRule::of(const std::optional<TunnelAppMessage>& message) {
  if (!message) return TunnelReply::none;
  // The order of these checks is the precedence: secrets with a snapshot request get a receipt,
  // and a snapshot request beats stats. A flag set to false counts like an absent one.
  if (message->secrets) return TunnelReply::receipt;
  if (message->snapshot.value_or(false)) return TunnelReply::snapshot;
  if (message->stats.value_or(false)) return TunnelReply::usage;
  return TunnelReply::none;
}

}  // namespace veskar
