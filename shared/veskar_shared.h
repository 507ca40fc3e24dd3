// The identifiers the two programs agree on and every shared defaults key, each read and written
// with one type and one default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/defaults.h"
#include "platform/value.h"

namespace veskar {

struct VESKARShared {
  // Fallbacks when the information values give nothing usable.
  static constexpr const char* defaultAppGroup = "com.veskar.mac.shared";
  static constexpr const char* defaultTunnelBundleId = "com.veskar.ios.tunnel";

  // Shared defaults keys.
  static constexpr const char* relayIdKey = "settings.relayId";
  static constexpr const char* killSwitchKey = "settings.killSwitch";
  static constexpr const char* killSwitchChosenKey = "settings.killSwitchChosen";
  static constexpr const char* killSwitchOfferedKey = "settings.killSwitchOffered";
  static constexpr const char* restartPendingKey = "settings.restartPending";
  static constexpr const char* excludeLocalNetworksKey = "settings.excludeLocalNetworks";
  static constexpr const char* signedInKey = "account.signedIn";
  static constexpr const char* withoutHTTP3Key = "diagnostics.withoutHTTP3";
  static constexpr const char* startFailuresKey = "tunnel.startFailures";
  static constexpr const char* startFailureAtKey = "tunnel.startFailureAt";
  static constexpr const char* startRefusedKey = "tunnel.startRefused";
  static constexpr const char* userStartAtKey = "tunnel.userStartAt";
  static constexpr const char* appStopAtKey = "tunnel.appStopAt";
  static constexpr const char* outsideStopsKey = "tunnel.outsideStops";
  static constexpr const char* outsideStopAtKey = "tunnel.outsideStopAt";
  static constexpr const char* stoppedForUpdateKey = "tunnel.stoppedForUpdate";

  // Identifiers, computed once per process.
  static const std::string& appGroup();
  static const std::string& tunnelBundleId();
  static const std::optional<std::string>& keychainAccessGroup();
  static const std::string& stateChangedNotification();
  // An information value counts only as a non-empty string without an unexpanded "$(" variable.
  static std::optional<std::string> usableInfoValue(const std::optional<Value>& value);

  // The app-group suite, else this program's standard suite; opened afresh on every call.
  static Defaults defaults();
  // Where state-changed notifications travel: the container, else the standard suite's directory.
  static std::filesystem::path notificationDirectory();

  static std::string relayId();
  static void setRelayId(const std::string& relay);
  // Anything but a stored Boolean reads false and stores false.
  static bool killSwitch();
  static void setKillSwitch(bool on);
  static bool killSwitchChosen();
  static void setKillSwitchChosen(bool on);
  static bool killSwitchOffered();
  static void setKillSwitchOffered(bool on);
  static bool restartPending();
  static void setRestartPending(bool on);
  // Anything but a stored Boolean reads true, and nothing is written.
  static bool excludeLocalNetworks();
  static void setExcludeLocalNetworks(bool on);
  static bool signedIn();
  static void setSignedIn(bool on);
  static bool withoutHTTP3();
  static void setWithoutHTTP3(bool on);
  static bool stoppedForUpdate();
  static void setStoppedForUpdate(bool on);

  static bool startRefused();
  static void clearStartRefused();
  static std::int64_t outsideStops();
  static void clearOutsideStops();
  static std::optional<Date> userStartAt();
  static std::optional<Date> appStopAt();

  static void clearStartFailures();
  static void noteUserStart();
  static void noteAppStop();
  static void noteOutsideStop(Date now);

  // A stored timestamp (seconds since 1970) as a date; 0 or less is no date.
  static std::optional<Date> timestamp(const Defaults& store, const char* key);
};

}  // namespace veskar
