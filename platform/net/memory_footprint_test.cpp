// Footprint parsing of /proc/self/status.
#include "platform/net/memory_footprint.h"

#include <gtest/gtest.h>

namespace veskar::net {
namespace {

// The tests hand short status texts to the parser and check the sum in bytes, then read the
// running process once. RssAnon and RssShmem are required, while VmSwap may be absent.
TEST(MemoryFootprintTest, SumsAnonymousSharedAndSwapped) {
  // VmRSS and RssFile are there to be ignored: 5000 + 100 + 20 = 5120 kB, which is 5242880 bytes.
  constexpr std::string_view status =
      "Name:\tveskar-tunneld\nVmRSS:\t   9000 kB\nRssAnon:\t    5000 kB\nRssFile:\t    3000 kB\n"
      "RssShmem:\t     100 kB\nVmSwap:\t      20 kB\nThreads:\t4\n";
  EXPECT_EQ(parse_memory_footprint(status), (5000u + 100u + 20u) * 1024u);
}

TEST(MemoryFootprintTest, MissingSwapCountsAsNone) {
  EXPECT_EQ(parse_memory_footprint("RssAnon:\t4 kB\nRssShmem:\t0 kB\n"), 4096u);
}

TEST(MemoryFootprintTest, MissingOrBrokenFieldsGiveNothing) {
  EXPECT_EQ(parse_memory_footprint(""), std::nullopt);
  EXPECT_EQ(parse_memory_footprint("RssAnon:\t4 kB\n"), std::nullopt);
  // A longer name that merely begins with RssAnon must not stand in for it.
  EXPECT_EQ(parse_memory_footprint("RssAnonX:\t4 kB\nRssShmem:\t1 kB\n"), std::nullopt);
  EXPECT_EQ(parse_memory_footprint("RssAnon:\tkB\nRssShmem:\t1 kB\n"), std::nullopt);
}

TEST(MemoryFootprintTest, ReadsThisProcess) {
  auto footprint = memory_footprint();
  ASSERT_TRUE(footprint.has_value());
  EXPECT_GT(*footprint, 0u);
}

}  // namespace
}  // namespace veskar::net
