// Turning an app the user picked (a .desktop file or an executable) into a split-tunnelling list
// entry, after checking that its executable is what an installed package put there.
#pragma once

#include <optional>
#include <string>

#include "shared/split_tunnel_policy.h"

namespace veskar {

// Nothing when the file is not an app, or its executable fails the integrity rule (a root-owned
// regular file nobody else may change, along a path nobody else may change, belonging to an
// installed package whose recorded checksum matches). `teamID` is the package's name, nothing for
// a package of the base system.
std::optional<SplitTunnelApp> splitTunnelAppFromBundle(const std::string& path);

}  // namespace veskar
