/*
 * Checks the shared settings from two sides: calls go through VESKARShared, while a second store
 * opened on the same suite plants or inspects the raw values underneath. The keys are spelled out
 * as literals here, so a changed key name fails a test. Most cases run on the container of the
 * SharedDefaults fixture, and one of them writes from a child process. The information value rules
 * and RedactedKey are tested without that fixture.
 */
#include "shared/veskar_shared.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/testing/child_process.h"
#include "shared/redacted_key.h"
#include "shared/testing/shared_container.h"

namespace veskar {
namespace {

using testing::ChildProcess;

TEST(VESKARShared, InformationValues) {
  struct Row {
    std::optional<Value> value;
    std::optional<std::string> want;
  } rows[] = {
      {Value("group.example"), "group.example"},
      {Value(""), std::nullopt},
      {Value("$(APP_GROUP)"), std::nullopt},
      {Value("prefix.$(TEAM).x"), std::nullopt},
      {Value(1), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(VESKARShared::usableInfoValue(row.value), row.want);
  // These hold only while the test program's own information values give nothing usable. The
  // keychain access group then stays empty, as it has no fallback.
  EXPECT_EQ(VESKARShared::appGroup(), "com.veskar.mac.shared");
  EXPECT_EQ(VESKARShared::stateChangedNotification(), "com.veskar.mac.shared.state-changed");
  EXPECT_EQ(VESKARShared::tunnelBundleId(), "com.veskar.ios.tunnel");
  EXPECT_FALSE(VESKARShared::keychainAccessGroup());
}

class SharedDefaults : public testing::SharedContainerTest {};

TEST_F(SharedDefaults, DefaultsOfAnEmptySuite) {
  auto store = VESKARShared::defaults();
  EXPECT_EQ(store.file().parent_path(), containerPath());
  EXPECT_FALSE(VESKARShared::killSwitch());
  ASSERT_TRUE(store.object("settings.killSwitch"));  // the read stored false
  EXPECT_EQ(store.object("settings.killSwitch"), Value(false));
  EXPECT_TRUE(VESKARShared::excludeLocalNetworks());
  EXPECT_TRUE(VESKARShared::signedIn());
  // Unlike killSwitch above, these two getters answer true without writing, so the keys must still
  // be absent after the reads.
  EXPECT_FALSE(store.object("settings.excludeLocalNetworks"));
  EXPECT_FALSE(store.object("account.signedIn"));
  EXPECT_EQ(VESKARShared::relayId(), "");
  EXPECT_EQ(VESKARShared::outsideStops(), 0);
  EXPECT_FALSE(VESKARShared::userStartAt());
  EXPECT_FALSE(VESKARShared::withoutHTTP3());
}

TEST_F(SharedDefaults, WrongTypesReadAsTheDefault) {
  auto store = VESKARShared::defaults();
  store.set("settings.killSwitch", Value("true"));
  EXPECT_FALSE(VESKARShared::killSwitch());
  EXPECT_EQ(store.object("settings.killSwitch"), Value(false));
  // A number is not a stored Boolean, so 0 reads as the default true and not as false.
  store.set("account.signedIn", Value(0));
  EXPECT_TRUE(VESKARShared::signedIn());
  VESKARShared::setSignedIn(false);
  EXPECT_FALSE(VESKARShared::signedIn());
  for (double stamp : {0.0, -5.0}) {
    store.set("tunnel.userStartAt", Value(stamp));
    EXPECT_FALSE(VESKARShared::userStartAt()) << stamp;
  }
  store.set("tunnel.userStartAt", Value(1700000000.5));
  EXPECT_EQ(VESKARShared::userStartAt(), Date::since1970(1700000000.5));
  VESKARShared::setRelayId("");
  EXPECT_EQ(store.object("settings.relayId"), Value(""));  // stored, not removed
}

TEST_F(SharedDefaults, Bookkeeping) {
  auto store = VESKARShared::defaults();
  // Planted directly so that noteUserStart has failure records and a refusal to clear.
  store.set("tunnel.startFailures", Value(3));
  store.set("tunnel.startFailureAt", Value(1.0));
  store.set("tunnel.startRefused", Value(true));
  EXPECT_TRUE(VESKARShared::startRefused());
  VESKARShared::noteUserStart();
  EXPECT_FALSE(VESKARShared::startRefused());
  EXPECT_FALSE(store.object("tunnel.startFailures"));
  EXPECT_FALSE(store.object("tunnel.startFailureAt"));
  ASSERT_TRUE(VESKARShared::userStartAt());
  EXPECT_LT(std::abs(*VESKARShared::userStartAt() - now()), 60);

  Date t = Date::since1970(1'700'000'000);
  VESKARShared::noteOutsideStop(t);
  // Exactly 604800 seconds after the first stop still continues the count, giving 2. The next stop
  // comes 604801 seconds after this one, so counting starts again at 1.
  VESKARShared::noteOutsideStop(t + 604800);
  EXPECT_EQ(VESKARShared::outsideStops(), 2);
  VESKARShared::noteOutsideStop(t + 2 * 604800 + 1);
  EXPECT_EQ(VESKARShared::outsideStops(), 1);
  VESKARShared::noteAppStop();
  EXPECT_EQ(VESKARShared::outsideStops(), 0);
  // An app stop resets the count but leaves the time of the last outside stop in place.
  EXPECT_EQ(store.number("tunnel.outsideStopAt"), (t + 2 * 604800 + 1).secondsSince1970());
  EXPECT_TRUE(VESKARShared::appStopAt());
}

TEST_F(SharedDefaults, ValueWrittenByOneProcessIsReadByAnother) {
  ChildProcess app([] {
    VESKARShared::setKillSwitch(true);
    VESKARShared::setRelayId("se-sto-1");
    return 0;
  });
  // Waiting for the child's exit puts its writes before the reads below.
  ASSERT_EQ(app.wait(), 0);
  EXPECT_TRUE(VESKARShared::killSwitch());
  EXPECT_EQ(VESKARShared::relayId(), "se-sto-1");
}

TEST_F(SharedDefaults, FallsBackToTheStandardSuiteWithoutContainer) {
  // With the container gone, defaults() opens the standard suite, and the setter and getter below
  // must both land there.
  std::filesystem::remove_all(containerPath());
  auto store = VESKARShared::defaults();
  EXPECT_EQ(store.file().parent_path(), dir_ / "standard");
  VESKARShared::setWithoutHTTP3(true);
  EXPECT_TRUE(VESKARShared::withoutHTTP3());
}

TEST(RedactedKey, NeverPrintsTheKey) {
  // The trailing newline is dropped, so both keys compare equal and reveal the same text.
  RedactedKey a("c2VjcmV0a2V5\n");
  RedactedKey b("c2VjcmV0a2V5");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.base64().reveal(), "c2VjcmV0a2V5");
  std::ostringstream out;
  out << a;
  EXPECT_EQ(out.str(), "RedactedKey(<redacted>)");
  EXPECT_EQ(a.description(), "RedactedKey(<redacted>)");
}

}  // namespace
}  // namespace veskar
