// Stops made outside the application (in the system's own VPN controls): which they are, how
// they are counted over a week, and when the application mentions them.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/clock.h"

namespace veskar::OutsideStops {

// A user stop this soon after the application's own stop belongs to the application.
inline constexpr double appStopWindow = 15;
// Outside stops further apart than this restart the count (7 days).
inline constexpr double window = 604800;
// Outside stops that make the application mention them.
inline constexpr std::int64_t noticeAfter = 2;

bool isFromOutside(bool userInitiated, std::optional<Date> appStopAt, Date now);
std::int64_t nextCount(std::int64_t previous, std::optional<Date> lastAt, Date now);
constexpr bool noticeDue(std::int64_t count, bool onDemandOn) {
  return count >= noticeAfter && onDemandOn;
}

}  // namespace veskar::OutsideStops
