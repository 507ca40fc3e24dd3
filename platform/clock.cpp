// Reads the real-time clock.
#include "platform/clock.h"

#include <time.h>

namespace veskar {

Date now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return Date::since1970(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
}

}  // namespace veskar
