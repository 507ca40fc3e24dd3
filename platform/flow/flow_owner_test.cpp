// The audit-token stand-in: round trip, and refusal of bytes that are not one.
#include "platform/flow/flow_owner.h"

#include <gtest/gtest.h>

namespace veskar::flow {
namespace {

TEST(FlowOwner, AuditTokenRoundTripsAndTellsOwnersApart) {
  // Eight distinct bytes in the start time make a swapped or lost byte show up in the round trip.
  const FlowOwner owner{.pid = 4242,
                        .start_time = 0x1122334455667788ULL,
                        .exe_device = 2049,
                        .exe_inode = 131073,
                        .exe_path = "/usr/bin/curl"};
  // Also fails when parsing returns nothing, as an empty optional never equals an owner.
  EXPECT_EQ(FlowOwner::from_audit_token(owner.audit_token()), owner);

  // Each field alone changes the token: a reused pid or an exec is a different owner.
  const FlowOwner variants[] = {
      {4243, owner.start_time, 2049, 131073, "/usr/bin/curl"},
      {4242, owner.start_time + 1, 2049, 131073, "/usr/bin/curl"},
      {4242, owner.start_time, 2050, 131073, "/usr/bin/curl"},
      {4242, owner.start_time, 2049, 131074, "/usr/bin/curl"},
      {4242, owner.start_time, 2049, 131073, "/usr/bin/curl (deleted)"},
  };
  for (const FlowOwner& v : variants) {
    EXPECT_NE(v.audit_token(), owner.audit_token()) << v.exe_path;
  }
}

TEST(FlowOwner, MalformedTokensAreRefused) {
  const std::vector<std::uint8_t> good =
      FlowOwner{.pid = 7, .start_time = 1, .exe_device = 2, .exe_inode = 3, .exe_path = "/x"}
          .audit_token();
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // The good token is 35 bytes, 33 of header and 2 of path. Cutting 3 leaves 32, one short of the
  // header, so the size check refuses it before a field is read.
  std::vector<Row> rows = {{"empty", {}}, {"short", {good.begin(), good.end() - 3}}};
  rows.push_back({"trailing byte", good});
  // The recorded path length stays 2 while 3 bytes now follow the header.
  rows.back().bytes.push_back('y');
  rows.push_back({"other version", good});
  rows.back().bytes[0] = 2;
  rows.push_back({"pid zero", good});
  // Bytes 1 to 4 hold the pid, highest byte first, so clearing byte 4 turns 7 into 0.
  rows.back().bytes[4] = 0;
  for (const Row& row : rows) {
    EXPECT_FALSE(FlowOwner::from_audit_token(row.bytes)) << row.name;
  }
}

}  // namespace
}  // namespace veskar::flow
