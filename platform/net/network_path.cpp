// Names of path states and interface types, for logs.
#include "platform/net/network_path.h"

namespace veskar::net {

std::string_view path_status_name(PathStatus status) {
  switch (status) {
    case PathStatus::satisfied:
      return "satisfied";
    case PathStatus::unsatisfied:
      return "unsatisfied";
    case PathStatus::requires_connection:
      return "requiresConnection";
  }
  return "unsatisfied";
}

std::string_view interface_type_name(InterfaceType type) {
  switch (type) {
    case InterfaceType::wifi:
      return "wifi";
    case InterfaceType::cellular:
      return "cellular";
    case InterfaceType::wired:
      return "wiredEthernet";
    case InterfaceType::loopback:
      return "loopback";
    case InterfaceType::other:
      return "other";
  }
  return "other";
}

}  // namespace veskar::net
