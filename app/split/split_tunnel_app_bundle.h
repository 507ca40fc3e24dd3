// Turning an app the user picked (a .desktop file or an executable) into a split-tunnelling list
// entry, after checking that its executable is what an installed package put there.
#pragma once

#include <optional>
#include <string>

#include "shared/split_tunnel_policy.h"

namespace veskar {
namespace flow {
class CodeSigning;
}

// Nothing when the file is not an app, or its executable fails the integrity rule (a root-owned
// regular file nobody else may change, along a path nobody else may change, belonging to an
// installed package whose recorded checksum matches). `teamID` is the package's name, nothing for
// a package of the base system. `bundleID` is the desktop-file id (the file name without
// ".desktop") or the executable's name; `bundlePath` the executable's path, links resolved.
std::optional<SplitTunnelApp> splitTunnelAppFromBundle(const std::string& path);

// The same check against a given package database and file system view.
std::optional<SplitTunnelApp> splitTunnelAppChecked(const std::string& path,
                                                    flow::CodeSigning& signing);

// The program a desktop entry runs: the first word of its Exec key in the [Desktop Entry] group,
// unquoted; searched in PATH when it has no slash. None when there is none.
std::optional<std::string> desktopEntryProgram(const std::string& desktopFile);

}  // namespace veskar
