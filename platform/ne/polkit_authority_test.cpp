// The polkit question against python3-dbusmock's polkitd template on a private bus: what polkit
// answers decides, the subject sent is the process the kernel names, and no answer refuses.
#include "platform/ne/polkit_authority.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "platform/testing/polkit_double.h"

namespace veskar::ne {
namespace {

// This process's start time, read here the plain way.
std::uint64_t own_start_time() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Skipping two characters from the last ")" passes it and the space after it, so the text starts
  // at field 3, the state.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  // The counter is the number of the field being read: 3 to 21 are thrown away, and the next
  // extraction takes field 22.
  for (int i = 3; i < 22; ++i) fields >> field;
  std::uint64_t ticks = 0;
  fields >> ticks;
  return ticks;
}

TEST(PolkitSubjectTest, NamesTheProcessOnlyForItsOwnUser) {
  auto self = polkit_subject(::getpid(), ::getuid());
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, (PolkitSubject{::getpid(), own_start_time(), ::getuid()}));
  // The process exists but its real uid differs from the one asked for, so this covers the owner
  // check and not a missing /proc entry.
  EXPECT_EQ(polkit_subject(::getpid(), ::getuid() + 1), std::nullopt);
  EXPECT_EQ(polkit_subject(0, ::getuid()), std::nullopt);
  EXPECT_EQ(polkit_subject(-1, ::getuid()), std::nullopt);
}

TEST(PolkitAuthorityTest, PolkitsAnswerDecidesAndTheSubjectIsTheKernelsProcess) {
  veskar::testing::PolkitDouble polkit;
  if (!polkit.ready()) GTEST_SKIP() << "no dbus-daemon or python3-dbusmock";
  PolkitAuthority authority({polkit.address(), std::chrono::milliseconds(5000)});
  const auto self = polkit_subject(::getpid(), ::getuid());
  ASSERT_TRUE(self);

  EXPECT_FALSE(authority.authorized(*self, kControlAction));
  ASSERT_TRUE(polkit.allow({kControlAction}));
  EXPECT_TRUE(authority.authorized(*self, kControlAction));
  // Allowing one action must not carry over to another, which shows that the action name really
  // reaches polkit.
  EXPECT_FALSE(authority.authorized(*self, "org.example.other"));

  const auto questions = polkit.questions();
  // Each authorized call sends exactly one question, so index 1 is the one that was allowed.
  ASSERT_EQ(questions.size(), 3u);
  const auto& q = questions[1];
  EXPECT_EQ(q.kind, "unix-process");
  // The keys carry the D-Bus type next to the name, so a value sent with the wrong integer type
  // fails here even if its number is right.
  EXPECT_EQ(q.details, (std::map<std::string, std::int64_t>{
                           {"pid:u", ::getpid()},
                           {"start-time:t", static_cast<std::int64_t>(self->startTime)},
                           {"uid:i", static_cast<std::int64_t>(::getuid())}}));
  EXPECT_EQ(q.action, kControlAction);
  EXPECT_EQ(q.flags, 0u) << "the service never asks polkit to start a dialog";
}

TEST(PolkitAuthorityTest, NoAnswerOrNoBusRefuses) {
  veskar::testing::PolkitDouble polkit;
  if (!polkit.ready()) GTEST_SKIP() << "no dbus-daemon or python3-dbusmock";
  const auto self = polkit_subject(::getpid(), ::getuid());
  ASSERT_TRUE(self);
  ASSERT_TRUE(polkit.allow({kControlAction}));
  // The action is allowed before the double stops answering, so the refusal below can only come
  // from the timeout. 300 ms keeps that wait short.
  ASSERT_TRUE(polkit.hang(true));
  PolkitAuthority hanging({polkit.address(), std::chrono::milliseconds(300)});
  EXPECT_FALSE(hanging.authorized(*self, kControlAction));

  // No socket exists at this path, so opening the bus fails and no question is written.
  PolkitAuthority nowhere({"unix:path=/nonexistent/veskar-test-bus", std::chrono::seconds(1)});
  EXPECT_FALSE(nowhere.authorized(*self, kControlAction));
}

}  // namespace
}  // namespace veskar::ne
