// The application's standard defaults suite ($XDG_CONFIG_HOME/veskar, also when run as root) and
// the keys the application keeps there rather than in the shared app-group suite.
#pragma once

#include <filesystem>

#include "platform/defaults.h"

namespace veskar::app {

struct AppDefaults {
  static constexpr const char* secretsHeldByExtensionKey = "tunnel.secretsHeldByExtension";
  static constexpr const char* lastLaunchedBuildKey = "app.lastLaunchedBuild";
  static constexpr const char* splitTunnelKey = "splitTunnel";

  // Points the process's standard suite at the application's directory; called once at start.
  static void configure();
  // The application's directory: $XDG_CONFIG_HOME/veskar, else ~/.config/veskar.
  static std::filesystem::path directory();
  static Defaults standard() { return Defaults::standard(); }
};

}  // namespace veskar::app
