// A private connection to the system bus (or to a given bus address, in tests and the lab) and
// the owning handles of sd-bus objects.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

#include "platform/result.h"

namespace veskar {

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct BusMessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusHandle = std::unique_ptr<sd_bus, BusDeleter>;
using BusMessage = std::unique_ptr<sd_bus_message, BusMessageDeleter>;

// The system bus when `address` is empty, else the bus at `address`; the negative errno when it
// cannot be reached.
Result<BusHandle, int> open_system_bus(const std::string& address);

}  // namespace veskar
