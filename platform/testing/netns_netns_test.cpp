/*
 * Checks the namespace fixture against the real kernel: traffic across a veth pair, removal at the
 * end of a scope and after a fatal failure, and the form of generated names. The tests that create
 * namespaces skip themselves where that is impossible.
 */
#include "platform/testing/netns.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace veskar::testing {
namespace {

// The pipeline's status is grep's, and -w keeps a name from matching inside a longer word.
bool namespace_exists(const std::string& name) {
  return run_host("ip netns list | grep -qw " + name) == 0;
}

//   [ns a] 10.77.0.1/24 --veth-- 10.77.0.2/24 [ns b]
TEST(Netns, PingsAcrossVethAndCleansUp) {
  VESKAR_REQUIRE_NETNS();
  std::string name_a;
  {
    auto a = Netns::create("nsa");
    auto b = Netns::create("nsb");
    // Copied because the namespace object is gone when the name is checked again.
    name_a = a->name();
    link_veth(*a, "10.77.0.1/24", *b, "10.77.0.2/24");
    EXPECT_EQ(a->run("ping -c 1 -W 5 10.77.0.2 >/dev/null"), 0);
    EXPECT_TRUE(namespace_exists(name_a));
  }
  EXPECT_FALSE(namespace_exists(name_a));
}

// A global, since the statement given to EXPECT_FATAL_FAILURE cannot use the test's local
// variables.
std::string g_failed_name;

void make_namespace_and_fail() {
  auto ns = Netns::create("nsf");
  g_failed_name = ns->name();
  // FAIL returns from this function, which destroys ns before the caller looks for it.
  FAIL() << "deliberate failure";
}

TEST(Netns, RemovedWhenTheTestBodyFails) {
  VESKAR_REQUIRE_NETNS();
  EXPECT_FATAL_FAILURE(make_namespace_and_fail(), "deliberate failure");
  ASSERT_FALSE(g_failed_name.empty());
  EXPECT_FALSE(namespace_exists(g_failed_name));
}

TEST(Netns, NamesAreUniqueAndFitInterfaceNames) {
  std::string a = unique_name("abcdefgh");
  std::string b = unique_name("abcdefgh");
  EXPECT_NE(a, b);
  EXPECT_LE(a.size(), 15u);
}

}  // namespace
}  // namespace veskar::testing
