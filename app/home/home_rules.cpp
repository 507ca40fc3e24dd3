// The home window's derived values.
#include "app/home/home_rules.h"

#include "app/home/location_picker_rules.h"

namespace veskar::home_rules {

using Phase = TunnelSnapshot::Phase;

// A connected snapshot that names no relay falls back to the chosen one. So does a failed or idle
// snapshot that still names its last relay, because isOn is checked first.
RelayInfo currentRelay(const TunnelSnapshot& shown, const std::string& chosenRelayId) {
  if (shown.isOn() && shown.relayId) return RelayInfo(QString::fromStdString(*shown.relayId));
  return RelayInfo(QString::fromStdString(chosenRelayId));
}

std::vector<RelayInfo> relayInfos(const std::vector<std::string>& relayIds) {
  std::vector<RelayInfo> infos;
  infos.reserve(relayIds.size());
  for (const std::string& id : relayIds) infos.emplace_back(QString::fromStdString(id));
  return infos;
}

QString currentLocationName(const RelayInfo& current, const std::vector<std::string>& relayIds,
                            const QLocale& locale) {
  // The whole list goes along because the name depends on the neighbours: a second relay in the
  // same city adds a number.
  return location_picker::displayName(current, relayInfos(relayIds), locale);
}

bool showsNoLocations(const std::vector<std::string>& relayIds, const TunnelSnapshot& shown) {
  // An empty list does not hide the location of a tunnel that is already on.
  return relayIds.empty() && !shown.isOn();
}

PrimaryButton primaryButton(Phase phase) {
  switch (phase) {
    case Phase::idle:
      return {QStringLiteral("Connect"), QStringLiteral("power"), true, true};
    case Phase::racing:
      return {QStringLiteral("Cancel"), QStringLiteral("xmark"), false, false};
    case Phase::connected:
    case Phase::reasserting:
    case Phase::blocking:
      return {QStringLiteral("Disconnect"), QStringLiteral("power"), false, false};
    case Phase::failed:
      // Leaves the switch for the return below, which also covers a value outside the enum.
      // Without a default case, compilers can warn when a new phase is not handled.
      break;
  }
  return {QStringLiteral("Try Again"), QStringLiteral("arrow.clockwise"), true, true};
}

QString primaryButtonTitle(Phase phase) {
  return primaryButton(phase).titleSource;
}

bool primaryButtonEnabled(bool disconnecting, bool showsNoLocations) {
  return !disconnecting && !showsNoLocations;
}

Text primaryButtonHint(bool tunnelOn, bool automatic, const QString& locationName) {
  if (tunnelOn) return {};
  if (automatic) return {QStringLiteral("Connects to the fastest location"), {}};
  // The name stays out of the key, so "Stockholm 1" and "Frankfurt" share one key with different
  // arguments.
  return {QStringLiteral("Connects to %@"), {locationName}};
}

}  // namespace veskar::home_rules
