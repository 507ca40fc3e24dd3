// The log of the application's tunnel control and of the toggle command.
#pragma once

#include "platform/log.h"

namespace veskar {

inline const log::Logger& tunnelLog() {
  static const log::Logger logger("com.veskar.ios", "vpn-control");
  return logger;
}

}  // namespace veskar
