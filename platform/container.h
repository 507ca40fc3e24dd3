// The shared container of the two programs: one directory per app group, created with group
// access for the application's users and the daemon, and opened without following symlinks.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/safe_dir.h"

namespace veskar::container {

// Where containers live unless overridden.
inline constexpr const char* kDefaultRoot = "/var/lib/veskar/group";
// Environment variable that moves the root (tests, lab runs).
inline constexpr const char* kRootVariable = "VESKAR_CONTAINER_ROOT";
// Group shared by the daemon and the users allowed to drive it.
inline constexpr const char* kGroupName = "veskar";
// setgid directory: files made inside inherit the shared group.
inline constexpr mode_t kDirectoryMode = 02770;
// Shared files: both programs read and write them through the group.
inline constexpr mode_t kFileMode = 0660;

// The root directory: set_root's value, else $VESKAR_CONTAINER_ROOT, else kDefaultRoot.
std::filesystem::path root();
// Overrides the root for this process (empty restores the default rule).
void set_root(std::filesystem::path path);

// root()/<app_group>; app_group must be a plain name.
std::optional<std::filesystem::path> path(std::string_view app_group);
// The container when it exists and is a real directory this process can use.
std::optional<SafeDir> open(std::string_view app_group);
// Creates the container (and the root) if missing, with kDirectoryMode and, when the group
// exists and we may, owned by that group. Returns the opened container.
std::optional<SafeDir> create(std::string_view app_group);

}  // namespace veskar::container
