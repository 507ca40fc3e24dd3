// The control socket's limits as rules: which connect is admitted, and which connection gives way
// when queued answers would pass a connection's limit or the budget of all.
#include "platform/ne/control_limits.h"

#include <gtest/gtest.h>

namespace veskar::ne::control_limits {
namespace {

TEST(ControlLimitsTest, AdmissionCountsTheUidAndEveryone) {
  ControlLimits limits;
  limits.connections = 10;
  limits.connectionsPerUid = 3;
  struct Row {
    std::size_t open, openOfUid;
    Admission expected;
  } rows[] = {
      {0, 0, Admission::admitted},     {9, 2, Admission::admitted}, {9, 3, Admission::uidFull},
      {10, 0, Admission::serviceFull}, {10, 3, Admission::uidFull},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(admission(row.open, row.openOfUid, limits), row.expected)
        << row.open << " open, " << row.openOfUid << " of the uid";
  }
}

TEST(ControlLimitsTest, TheUidHoldingMostGivesUpItsFullestConnection) {
  ControlLimits limits;
  limits.outboxPerConnection = 60;
  limits.outboxTotal = 100;
  // Connections 1-3 of uid 1000 do not read; 4 of uid 1001 is the one asking in most rows.
  const std::vector<Outbox> hoarders = {{1, 1000, 30}, {2, 1000, 35}, {3, 1000, 25}, {4, 1001, 5}};
  struct Row {
    const char* name;
    std::vector<Outbox> outboxes;
    std::uint64_t target;
    std::size_t incoming;
    std::vector<std::uint64_t> expected;
  } rows[] = {
      {"fits", hoarders, 4, 1, {}},
      {"exactly the budget", hoarders, 4, 5, {}},
      {"over the budget: the fullest of the heaviest uid", hoarders, 4, 10, {2}},
      {"far over: two of the heaviest uid", hoarders, 4, 45, {2, 1}},
      {"over its own limit", hoarders, 4, 56, {4}},
      {"the asker is the fullest of the heaviest uid", hoarders, 2, 10, {2}},
      {"equal uids: the asker's gives way", {{1, 1000, 55}, {2, 1001, 45}}, 2, 10, {2}},
      {"equal connections of one uid: the asker first",
       {{1, 1000, 40}, {2, 1000, 40}, {3, 1000, 20}},
       3,
       20,
       {3}},
      {"an unknown connection has no room", hoarders, 9, 1, {9}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(evictions(row.outboxes, row.target, row.incoming, limits), row.expected) << row.name;
  }
}

}  // namespace
}  // namespace veskar::ne::control_limits
