#include "shared/outside_stops.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

const Date kAppStop = Date::since1970(1'700'000'000);

TEST(OutsideStops, IsFromOutside) {
  struct Row {
    bool user;
    std::optional<double> after;  // seconds after the app's stop; absent: no app stop
    bool want;
  } rows[] = {
      {true, 0.0, false},    {true, 15.0, false},          {true, 15.1, true},
      {true, -1.0, true},    {true, 7.5, false},           {true, std::nullopt, true},
      {false, 100.0, false}, {false, std::nullopt, false},
  };
  for (const auto& row : rows) {
    std::optional<Date> appStop = row.after ? std::optional(kAppStop) : std::nullopt;
    Date now = kAppStop + row.after.value_or(0);
    EXPECT_EQ(OutsideStops::isFromOutside(row.user, appStop, now), row.want)
        << row.user << " " << row.after.value_or(-999);
  }
}

TEST(OutsideStops, NextCount) {
  struct Row {
    std::optional<double> sinceLast;  // absent: no previous stop
    std::int64_t want;
  } rows[] = {
      {std::nullopt, 1}, {0.0, 5}, {604800.0, 5}, {604801.0, 1}, {-1.0, 1},  // clock went back
  };
  for (const auto& row : rows) {
    std::optional<Date> last = row.sinceLast ? std::optional(kAppStop) : std::nullopt;
    EXPECT_EQ(OutsideStops::nextCount(4, last, kAppStop + row.sinceLast.value_or(0)), row.want)
        << row.sinceLast.value_or(-999);
  }
  EXPECT_FALSE(OutsideStops::noticeDue(2, false));
  EXPECT_TRUE(OutsideStops::noticeDue(2, true));
  EXPECT_FALSE(OutsideStops::noticeDue(1, true));
}

}  // namespace
}  // namespace veskar
