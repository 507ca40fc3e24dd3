#include "platform/calendar.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

Date utc(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
  auto start = Calendar::utc().startOfDay(CivilDay{y, m, d});
  return *start + (hh * 3600 + mm * 60 + ss);
}

TEST(Calendar, CivilDayFollowsTheZone) {
  struct Row {
    const char* zone;
    Date at;
    CivilDay want;
  } rows[] = {
      {"UTC", utc(2024, 3, 31, 23, 59, 59), {2024, 3, 31}},
      {"Europe/Berlin", utc(2024, 3, 31, 22, 0), {2024, 4, 1}},  // 00:00 CEST
      {"America/New_York", utc(2024, 1, 1, 4, 59), {2023, 12, 31}},
      {"Asia/Tokyo", utc(2023, 12, 31, 15, 0), {2024, 1, 1}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Calendar(row.zone).civilDay(row.at), row.want) << row.zone;
  }
}

TEST(Calendar, StartOfDayOnOrdinaryAndShortDays) {
  Calendar berlin("Europe/Berlin");
  // The spring-forward day is 23 hours long but starts at midnight.
  EXPECT_EQ(berlin.startOfDay(utc(2024, 3, 31, 12)), utc(2024, 3, 30, 23));
  EXPECT_EQ(berlin.startOfDay(CivilDay{2024, 4, 1}), utc(2024, 3, 31, 22));
  // Month 13 rolls over into January.
  EXPECT_EQ(Calendar::utc().startOfDay(CivilDay{2023, 13, 1}), utc(2024, 1, 1));
}

TEST(Calendar, DayWithoutLocalMidnightStartsAtTheFirstExistingTime) {
  // Sao Paulo moved its clocks from 00:00 to 01:00 on 2018-11-04 (UTC-3 to UTC-2).
  Calendar sp("America/Sao_Paulo");
  auto start = sp.startOfDay(utc(2018, 11, 4, 15));
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, utc(2018, 11, 4, 3));  // 01:00 local
  EXPECT_EQ(sp.civilDay(*start), (CivilDay{2018, 11, 4}));
  EXPECT_EQ(sp.civilDay(*start - 1), (CivilDay{2018, 11, 3}));
  EXPECT_EQ(sp.startOfDay(CivilDay{2018, 11, 4}), start);
  // The day before plus one day lands on that first moment too.
  EXPECT_EQ(sp.addingDays(*sp.startOfDay(CivilDay{2018, 11, 3}), 1), start);
}

TEST(Calendar, AddingDaysKeepsTheWallClock) {
  Calendar berlin("Europe/Berlin");
  // 12:00 CET on 30 March plus one day is 12:00 CEST: 23 hours later.
  auto from = utc(2024, 3, 30, 11);
  EXPECT_EQ(berlin.addingDays(from, 1), utc(2024, 3, 31, 10));
  EXPECT_EQ(berlin.addingDays(utc(2024, 3, 31, 10), -1), from);
  EXPECT_EQ(Calendar::utc().addingDays(utc(2024, 3, 1, 0, 0) + 0.25, -90), utc(2023, 12, 2) + 0.25);
}

TEST(Calendar, UnrepresentableDatesGiveNothing) {
  EXPECT_FALSE(Calendar::utc().civilDay(Date::since1970(1e300)));
  EXPECT_FALSE(
      Calendar::utc().startOfDay(Date::since1970(std::numeric_limits<double>::quiet_NaN())));
}

TEST(Clock, EpochsDifferByTheReferenceOffset) {
  EXPECT_EQ(Date::since2001(0).secondsSince1970(), 978307200.0);
  EXPECT_EQ(Date::since1970(0).secondsSince2001(), -978307200.0);
  EXPECT_EQ(Calendar::utc().civilDay(Date::distantPast()), (CivilDay{0, 12, 30}));
  EXPECT_GT(now(), Date::since2001(0));
}

}  // namespace
}  // namespace veskar
