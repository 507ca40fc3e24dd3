// Shared identifiers and defaults accessors.
#include "shared/veskar_shared.h"

#include "platform/container.h"
#include "platform/info.h"
#include "shared/outside_stops.h"

namespace veskar {

// Accepts only a non-empty string without "$(", the start of a build variable that was never
// expanded; otherwise callers use their default.
std::optional<std::string> VESKARShared::usableInfoValue(const std::optional<Value>& value) {
  if (!value || !value->asString()) return std::nullopt;
  const std::string& text = *value->asString();
  if (text.empty() || text.find("$(") != std::string::npos) return std::nullopt;
  return text;
}

// Resolved once, on first use, so the reference stays valid and the value stays the same while the
// process runs.
const std::string& VESKARShared::appGroup() {
  static const std::string group =
      usableInfoValue(info::value("VESKARAppGroup")).value_or(defaultAppGroup);
  return group;
}

const std::string& VESKARShared::tunnelBundleId() {
  static const std::string id =
      usableInfoValue(info::value("VESKARTunnelBundleId")).value_or(defaultTunnelBundleId);
  return id;
}

// Unlike the two identifiers above there is no default: callers get nullopt when no usable value
// is configured.
const std::optional<std::string>& VESKARShared::keychainAccessGroup() {
  static const std::optional<std::string> group =
      usableInfoValue(info::value("VESKARKeychainGroup"));
  return group;
}

// Derived from the group name, so programs configured with the same group post and observe the
// same notification.
const std::string& VESKARShared::stateChangedNotification() {
  static const std::string name = appGroup() + ".state-changed";
  return name;
}

// Opens the store afresh on each call. Without the group's suite, settings go to the program's
// standard defaults.
Defaults VESKARShared::defaults() {
  if (auto suite = Defaults::appGroup(appGroup())) return std::move(*suite);
  return Defaults::standard();
}

// Falls back to the folder holding the standard defaults file. The path is empty when there is no
// such file, and callers have to expect that.
std::filesystem::path VESKARShared::notificationDirectory() {
  if (auto dir = container::open(appGroup())) return dir->path();
  auto file = Defaults::standard().file();
  return file.empty() ? std::filesystem::path() : file.parent_path();
}

namespace {
void store(const char* key, Value v) {
  VESKARShared::defaults().set(key, std::move(v));
}
bool plain_bool(const char* key) {
  return VESKARShared::defaults().boolean(key);
}
// A missing value and one that is not a boolean both read as true, so only a stored false turns
// the setting off.
bool bool_or_true(const char* key) {
  auto v = VESKARShared::defaults().object(key);
  if (!v || !v->asBool()) return true;
  return *v->asBool();
}
}  // namespace

std::string VESKARShared::relayId() {
  return defaults().string(relayIdKey).value_or("");
}
void VESKARShared::setRelayId(const std::string& relay) {
  store(relayIdKey, Value(relay));
}

// Reading can also write: when no boolean is stored, false is saved, so the key holds an explicit
// value from then on.
bool VESKARShared::killSwitch() {
  auto suite = defaults();
  auto v = suite.object(killSwitchKey);
  if (v && v->asBool()) return *v->asBool();
  suite.set(killSwitchKey, Value(false));
  return false;
}
void VESKARShared::setKillSwitch(bool on) {
  store(killSwitchKey, Value(on));
}
bool VESKARShared::killSwitchChosen() {
  return plain_bool(killSwitchChosenKey);
}
void VESKARShared::setKillSwitchChosen(bool on) {
  store(killSwitchChosenKey, Value(on));
}
bool VESKARShared::killSwitchOffered() {
  return plain_bool(killSwitchOfferedKey);
}
void VESKARShared::setKillSwitchOffered(bool on) {
  store(killSwitchOfferedKey, Value(on));
}
bool VESKARShared::restartPending() {
  return plain_bool(restartPendingKey);
}
void VESKARShared::setRestartPending(bool on) {
  store(restartPendingKey, Value(on));
}
// Local networks are excluded until false is stored.
bool VESKARShared::excludeLocalNetworks() {
  return bool_or_true(excludeLocalNetworksKey);
}
void VESKARShared::setExcludeLocalNetworks(bool on) {
  store(excludeLocalNetworksKey, Value(on));
}
// Reads as signed in until setSignedIn(false) has been stored.
bool VESKARShared::signedIn() {
  return bool_or_true(signedInKey);
}
void VESKARShared::setSignedIn(bool on) {
  store(signedInKey, Value(on));
}
bool VESKARShared::withoutHTTP3() {
  return plain_bool(withoutHTTP3Key);
}
void VESKARShared::setWithoutHTTP3(bool on) {
  store(withoutHTTP3Key, Value(on));
}
bool VESKARShared::stoppedForUpdate() {
  return plain_bool(stoppedForUpdateKey);
}
void VESKARShared::setStoppedForUpdate(bool on) {
  store(stoppedForUpdateKey, Value(on));
}

bool VESKARShared::startRefused() {
  return plain_bool(startRefusedKey);
}
// Removes the key instead of storing false, leaving the same state as if no start had been
// refused.
void VESKARShared::clearStartRefused() {
  defaults().remove(startRefusedKey);
}
std::int64_t VESKARShared::outsideStops() {
  return defaults().integer(outsideStopsKey);
}
void VESKARShared::clearOutsideStops() {
  defaults().remove(outsideStopsKey);
}

// Zero, negative and NaN values all mean that no time is recorded, so the exact start of 1970
// cannot be expressed.
std::optional<Date> VESKARShared::timestamp(const Defaults& store, const char* key) {
  double seconds = store.number(key);
  if (!(seconds > 0)) return std::nullopt;
  return Date::since1970(seconds);
}

std::optional<Date> VESKARShared::userStartAt() {
  return timestamp(defaults(), userStartAtKey);
}
std::optional<Date> VESKARShared::appStopAt() {
  return timestamp(defaults(), appStopAtKey);
}

// The refusal flag goes together with the failure count and time, so no refusal is left standing
// without the failures behind it.
void VESKARShared::clearStartFailures() {
  auto suite = defaults();
  suite.remove(startFailuresKey);
  suite.remove(startFailureAtKey);
  suite.remove(startRefusedKey);
}

// A start by the user wipes earlier failures before its own time is stored.
void VESKARShared::noteUserStart() {
  clearStartFailures();
  store(userStartAtKey, Value(now().secondsSince1970()));
}

// A stop made by the app resets the count of outside stops, so that count covers only those since
// the app last stopped the tunnel. The time of the last outside stop is kept.
void VESKARShared::noteAppStop() {
  auto suite = defaults();
  suite.set(appStopAtKey, Value(now().secondsSince1970()));
  suite.remove(outsideStopsKey);
}

void VESKARShared::noteOutsideStop(Date at) {
  auto suite = defaults();
  // The previous time and count must be read before either is overwritten, because the next count
  // depends on both and on the new time.
  auto last = timestamp(suite, outsideStopAtKey);
  auto previous = suite.integer(outsideStopsKey);
  suite.set(outsideStopsKey, Value(OutsideStops::nextCount(previous, last, at)));
  // Stores the caller's time rather than the current one, so the next call compares the moments of
  // the stops themselves.
  suite.set(outsideStopAtKey, Value(at.secondsSince1970()));
}

}  // namespace veskar
