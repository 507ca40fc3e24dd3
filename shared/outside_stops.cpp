// Outside-stop rules.
#include "shared/outside_stops.h"

#include <limits>

namespace veskar::OutsideStops {

bool isFromOutside(bool userInitiated, std::optional<Date> appStopAt, Date now) {
  if (!userInitiated) return false;
  if (!appStopAt) return true;
  double d = now - *appStopAt;
  return d > appStopWindow || d < 0;
}

std::int64_t nextCount(std::int64_t previous, std::optional<Date> lastAt, Date now) {
  if (!lastAt) return 1;
  if (now - *lastAt > window) return 1;
  if (now < *lastAt) return 1;  // the clock went back
  // A stored count cannot be trusted not to be at the limit.
  if (previous == std::numeric_limits<std::int64_t>::max()) return previous;
  return previous + 1;
}

}  // namespace veskar::OutsideStops
