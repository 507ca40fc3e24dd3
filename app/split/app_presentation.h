// How a listed split-tunnelling app presents itself: the name and icon of its desktop entry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/split_tunnel_policy.h"

namespace veskar {

// How a listed app presents itself: its desktop entry's name and icon (a theme name or an
// absolute path; empty without one).
struct AppPresentation {
  std::string name;
  std::string icon;
  bool operator==(const AppPresentation&) const = default;
};

// The presentation that the desktop entry named by `app`'s identifier gives, when that entry
// runs the app's program; nothing otherwise (an app added as a plain program, an entry gone or
// changed to run something else).
std::optional<AppPresentation> desktopPresentation(
    const SplitTunnelApp& app, const std::vector<std::filesystem::path>& dataDirs,
    std::string_view locale);

}  // namespace veskar
