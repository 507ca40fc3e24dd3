// The identifier the system reports for a flow's program: the desktop-file id of the application
// scope the process was launched into, else the executable's file name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veskar::flow {

// The application id of a cgroup path whose last component is a desktop launcher's scope,
// "app[-<launcher>]-<id>-<random>.scope" with "-" inside the id written "\x2d"; none otherwise.
std::optional<std::string> desktop_id_of_cgroup(std::string_view cgroup_path);

// The desktop-file id when there is one, else the executable's file name (" (deleted)" dropped).
std::string app_identifier(const std::optional<std::string>& cgroup_path,
                           std::string_view exe_path);

// Whether `text` holds only characters a package name or desktop-file id may hold. Identifiers
// and team ids outside this set are never compared.
bool is_plain_identifier(std::string_view text);

}  // namespace veskar::flow
