// Profiles and their typed form.
#include "platform/ne/profile.h"

#include <array>
#include <utility>

namespace veskar::ne {
namespace {

// Converts profiles to the generic Value form and back, and decides whether a profile asks for an
// on-demand connection. The tables pair each enum value with its name and serve both directions,
// so writing and reading cannot drift apart. Writing goes through profile_to_value and
// protocol_to_value. Reading goes through their counterparts, where an absent optional field keeps
// the struct's default and a wrong type or unknown name refuses the whole profile. A new field has
// to be added on both sides, because the profile store compares what it reads back with what it
// was given.
constexpr std::array<std::pair<ProfileKind, std::string_view>, 2> kKinds{{
    {ProfileKind::packetTunnel, "packetTunnel"},
    {ProfileKind::transparentProxy, "transparentProxy"},
}};
constexpr std::array<std::pair<OnDemandAction, std::string_view>, 4> kActions{{
    {OnDemandAction::connect, "connect"},
    {OnDemandAction::disconnect, "disconnect"},
    {OnDemandAction::evaluateConnection, "evaluateConnection"},
    {OnDemandAction::ignore, "ignore"},
}};
constexpr std::array<std::pair<InterfaceTypeMatch, std::string_view>, 4> kInterfaces{{
    {InterfaceTypeMatch::any, "any"},
    {InterfaceTypeMatch::ethernet, "ethernet"},
    {InterfaceTypeMatch::wifi, "wifi"},
    {InterfaceTypeMatch::cellular, "cellular"},
}};

// Gives an empty string for a value the table lacks. from_name would then refuse that name on
// reading, so a new enum value needs its table entry.
template <class E, std::size_t N>
std::string name_of(const std::array<std::pair<E, std::string_view>, N>& table, E e) {
  for (const auto& [value, name] : table) {
    if (value == e) return std::string(name);
  }
  return {};
}

// An absent field, a value that is not a string and an unknown name all give nullopt. A caller
// that treats an absent field differently must look for it first.
template <class E, std::size_t N>
std::optional<E> from_name(const std::array<std::pair<E, std::string_view>, N>& table,
                           const Value* v) {
  if (v == nullptr || !v->isString()) return std::nullopt;
  for (const auto& [value, name] : table) {
    if (name == *v->asString()) return value;
  }
  return std::nullopt;
}

// The pointer refers into the dictionary, so it is valid only while that dictionary lives
// unchanged.
const Value* field(const ValueDictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

// Reads an optional Bool field: absent keeps the default, a non-Bool refuses the record.
bool read_bool(const ValueDictionary& d, const char* key, bool& out) {
  const Value* v = field(d, key);
  if (v == nullptr) return true;
  if (!v->isBool()) return false;
  out = *v->asBool();
  return true;
}

// Follows read_bool: true means absent or read, and `out` is untouched when the field is absent or
// has the wrong type.
bool read_string(const ValueDictionary& d, const char* key, std::string& out) {
  const Value* v = field(d, key);
  if (v == nullptr) return true;
  if (!v->isString()) return false;
  out = *v->asString();
  return true;
}

Value protocol_to_value(const TunnelProtocol& p) {
  // Built key by key: GCC 12 warns falsely on an initializer list of Values.
  ValueDictionary d;
  d["providerBundleIdentifier"] = Value(p.providerBundleIdentifier);
  d["serverAddress"] = Value(p.serverAddress);
  d["includeAllNetworks"] = Value(p.includeAllNetworks);
  d["excludeLocalNetworks"] = Value(p.excludeLocalNetworks);
  d["enforceRoutes"] = Value(p.enforceRoutes);
  d["excludeCellularServices"] = Value(p.excludeCellularServices);
  d["excludeAPNs"] = Value(p.excludeAPNs);
  d["excludeDeviceCommunication"] = Value(p.excludeDeviceCommunication);
  d["providerConfiguration"] = Value(p.providerConfiguration);
  return d;
}

std::optional<TunnelProtocol> protocol_from_value(const Value& v) {
  const auto* d = v.asDictionary();
  if (d == nullptr) return std::nullopt;
  TunnelProtocol p;
  // The chain stops at the first field of a wrong type. Fields already read stay in `p`, which is
  // then dropped as a whole.
  bool ok = read_string(*d, "providerBundleIdentifier", p.providerBundleIdentifier) &&
            read_string(*d, "serverAddress", p.serverAddress) &&
            read_bool(*d, "includeAllNetworks", p.includeAllNetworks) &&
            read_bool(*d, "excludeLocalNetworks", p.excludeLocalNetworks) &&
            read_bool(*d, "enforceRoutes", p.enforceRoutes) &&
            read_bool(*d, "excludeCellularServices", p.excludeCellularServices) &&
            read_bool(*d, "excludeAPNs", p.excludeAPNs) &&
            read_bool(*d, "excludeDeviceCommunication", p.excludeDeviceCommunication);
  if (!ok) return std::nullopt;
  // Its contents are taken over unchecked, since they belong to the provider. Only the outer shape
  // has to be a dictionary.
  if (const Value* config = field(*d, "providerConfiguration")) {
    if (!config->isDictionary()) return std::nullopt;
    p.providerConfiguration = *config->asDictionary();
  }
  return p;
}

}  // namespace

std::string_view kind_name(ProfileKind kind) {
  for (const auto& [value, name] : kKinds) {
    if (value == kind) return name;
  }
  return {};
}

std::optional<ProfileKind> kind_from_name(std::string_view name) {
  for (const auto& [value, n] : kKinds) {
    if (n == name) return value;
  }
  return std::nullopt;
}

Value profile_to_value(const Profile& profile) {
  ValueArray rules;
  for (const auto& rule : profile.onDemandRules) {
    ValueDictionary r;
    r["action"] = Value(name_of(kActions, rule.action));
    r["interfaceTypeMatch"] = Value(name_of(kInterfaces, rule.interfaceTypeMatch));
    rules.emplace_back(std::move(r));
  }
  ValueDictionary out;
  out["identifier"] = Value(profile.identifier);
  out["kind"] = Value(std::string(kind_name(profile.kind)));
  out["localizedDescription"] = Value(profile.localizedDescription);
  out["isEnabled"] = Value(profile.isEnabled);
  out["isOnDemandEnabled"] = Value(profile.isOnDemandEnabled);
  out["onDemandRules"] = Value(std::move(rules));
  out["revision"] = Value(static_cast<std::int64_t>(profile.revision));
  // The key is left out when there is no protocol, so reading gives an empty optional again.
  // Writing a default protocol instead would make the read profile differ from the saved one.
  if (profile.protocolConfiguration) {
    out.emplace("protocolConfiguration", protocol_to_value(*profile.protocolConfiguration));
  }
  return out;
}

std::optional<Profile> profile_from_value(const Value& value) {
  const auto* d = value.asDictionary();
  if (d == nullptr) return std::nullopt;
  Profile p;
  // The kind is the one top-level field that must be present: a missing one reaches from_name as a
  // null pointer and refuses the profile.
  auto kind = from_name(kKinds, field(*d, "kind"));
  if (!kind) return std::nullopt;
  p.kind = *kind;
  bool ok = read_string(*d, "identifier", p.identifier) &&
            read_string(*d, "localizedDescription", p.localizedDescription) &&
            read_bool(*d, "isEnabled", p.isEnabled) &&
            read_bool(*d, "isOnDemandEnabled", p.isOnDemandEnabled);
  if (!ok) return std::nullopt;
  if (const Value* rules = field(*d, "onDemandRules")) {
    const auto* list = rules->asArray();
    if (list == nullptr) return std::nullopt;
    for (const auto& item : *list) {
      const auto* r = item.asDictionary();
      if (r == nullptr) return std::nullopt;
      auto action = from_name(kActions, field(*r, "action"));
      OnDemandRule rule;
      if (!action) return std::nullopt;
      rule.action = *action;
      // Presence is tested first because from_name answers nullopt for absent and for unknown
      // alike. Absent keeps `any`, while an unknown name such as "bluetooth" refuses the profile.
      if (field(*r, "interfaceTypeMatch") != nullptr) {
        auto match = from_name(kInterfaces, field(*r, "interfaceTypeMatch"));
        if (!match) return std::nullopt;
        rule.interfaceTypeMatch = *match;
      }
      p.onDemandRules.push_back(rule);
    }
  }
  if (const Value* revision = field(*d, "revision")) {
    // The revision travels as a signed integer but is unsigned in the struct. Without this check a
    // stored -1 would turn into 18446744073709551615.
    if (!revision->isInteger() || *revision->asInteger() < 0) return std::nullopt;
    p.revision = static_cast<std::uint64_t>(*revision->asInteger());
  }
  if (const Value* protocol = field(*d, "protocolConfiguration")) {
    // A protocol that is present but malformed refuses the profile instead of being read as having
    // none.
    auto parsed = protocol_from_value(*protocol);
    if (!parsed) return std::nullopt;
    p.protocolConfiguration = std::move(*parsed);
  }
  return p;
}

bool wants_on_demand_connect(const Profile& profile) {
  // Both switches must be on before the rules count at all.
  if (!profile.isEnabled || !profile.isOnDemandEnabled) return false;
  for (const auto& rule : profile.onDemandRules) {
    // The first rule that applies decides; with interface matching left to "any" that is the
    // first rule.
    if (rule.interfaceTypeMatch != InterfaceTypeMatch::any) continue;
    // Rules naming a specific interface were passed over above. With wifi/connect followed by
    // any/disconnect the second rule decides and the result is false, and with any/ignore followed
    // by any/connect the first one does, also false.
    return rule.action == OnDemandAction::connect;
  }
  // Reached when there are no rules, or when each of them names a specific interface.
  return false;
}

}  // namespace veskar::ne
