// The home window's derived values: the relay it shows and that relay's name, when the
// no-locations card replaces the location card, and the primary button's look, state and hint.
#pragma once

#include <QLocale>
#include <QString>
#include <QVariantList>
#include <string>
#include <vector>

#include "app/home/relay_info.h"
#include "shared/tunnel_snapshot.h"

namespace veskar::home_rules {

// The snapshot's relay while the tunnel is on and reports one, else the chosen relay.
RelayInfo currentRelay(const TunnelSnapshot& shown, const std::string& chosenRelayId);
std::vector<RelayInfo> relayInfos(const std::vector<std::string>& relayIds);
// The city, with the relay's number when two or more listed relays share its country and city.
QString currentLocationName(const RelayInfo& current, const std::vector<std::string>& relayIds,
                            const QLocale& locale);

bool showsNoLocations(const std::vector<std::string>& relayIds, const TunnelSnapshot& shown);

struct PrimaryButton {
  QString titleSource;
  QString symbol;
  bool prominent = false;
  bool brandTint = false;  // "BrandOrange"; the primary colour otherwise
  bool operator==(const PrimaryButton&) const = default;
};
PrimaryButton primaryButton(TunnelSnapshot::Phase phase);
QString primaryButtonTitle(TunnelSnapshot::Phase phase);
bool primaryButtonEnabled(bool disconnecting, bool showsNoLocations);

// The button's accessibility hint as a key and its arguments; empty while the tunnel is on.
struct Text {
  QString source;
  QVariantList args;
  bool operator==(const Text&) const = default;
};
Text primaryButtonHint(bool tunnelOn, bool automatic, const QString& locationName);

}  // namespace veskar::home_rules
