// Opening a bus connection as a client.
#include "platform/system_bus.h"

namespace veskar {

// Connects to the default system bus or a given address, each setup step running only if the one
// before succeeded.
Result<BusHandle, int> open_system_bus(const std::string& address) {
  sd_bus* raw = nullptr;
  int rc = 0;
  if (address.empty()) {
    rc = sd_bus_open_system(&raw);
  } else {
    rc = sd_bus_new(&raw);
    if (rc >= 0) rc = sd_bus_set_address(raw, address.c_str());
    if (rc >= 0) rc = sd_bus_set_bus_client(raw, 1);
    if (rc >= 0) rc = sd_bus_start(raw);
  }
  // Takes ownership before the check, so a half-opened connection is released on failure too.
  BusHandle bus(raw);
  if (rc < 0) return err(rc);
  return bus;
}

}  // namespace veskar
