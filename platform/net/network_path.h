// The record of the machine's network path: whether traffic can leave, and over which interfaces,
// most preferred first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veskar::net {

enum class PathStatus { unsatisfied, satisfied, requires_connection };

// Other covers tunnels (our own device included), bridges and anything not recognised.
enum class InterfaceType { other, wifi, cellular, wired, loopback };

std::string_view path_status_name(PathStatus status);
std::string_view interface_type_name(InterfaceType type);

struct PathInterface {
  std::string name;
  std::uint32_t index = 0;
  InterfaceType type = InterfaceType::other;
  bool operator==(const PathInterface&) const = default;
};

struct NetworkPath {
  PathStatus status = PathStatus::unsatisfied;
  std::vector<PathInterface> interfaces;  // route order
  bool operator==(const NetworkPath&) const = default;
};

}  // namespace veskar::net
