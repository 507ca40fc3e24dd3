// Where the application's own defaults live.
#include "app/runtime/app_defaults.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace veskar::app {

std::filesystem::path AppDefaults::directory() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / "veskar";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".config" / "veskar";
  }
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::filesystem::path(pw->pw_dir) / ".config" / "veskar";
  }
  return {};
}

void AppDefaults::configure() {
  // The platform default for root is the daemon's state directory; the application is never
  // the daemon, whoever runs it.
  if (auto dir = directory(); !dir.empty()) Defaults::set_standard_directory(dir);
}

}  // namespace veskar::app
