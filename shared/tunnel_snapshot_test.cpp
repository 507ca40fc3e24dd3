/*
 * Pins down how a tunnel snapshot survives leaving memory. The first tests work on the encoded
 * JSON alone: which keys appear, what decoding refuses and what it lets pass. The fixture tests
 * then go through the shared container, where publishing stores a snapshot, loading falls back to
 * idle on anything unusable, and clearing removes the snapshot only on an exact match. The last
 * test publishes in a child process and expects the parent both to be notified and to load the
 * same value.
 */
#include "shared/tunnel_snapshot.h"

#include <gtest/gtest.h>

#include "platform/testing/child_process.h"
#include "platform/testing/serial_executor.h"
#include "shared/darwin_notification.h"
#include "shared/json_fields.h"
#include "shared/testing/shared_container.h"

namespace veskar {
namespace {

using testing::ChildProcess;
using testing::SerialExecutor;
using Phase = TunnelSnapshot::Phase;

// The span borrows the characters, so the string must outlive its use. Passing the temporary from
// encode() works because it lives until the end of the full expression that also runs decode().
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The half second in updatedAt is exact in binary, so comparing with == after a JSON round trip is
// sound.
TunnelSnapshot connected() {
  TunnelSnapshot s;
  s.phase = Phase::connected;
  s.relayId = "r1";
  s.transport = "masqueH2";
  s.updatedAt = Date::since2001(90.5);
  s.sessionUsage = SessionUsage{1, 2, 3, 4};
  return s;
}

TEST(TunnelSnapshot, RequiredFieldsOnlyEncodeToThreeKeys) {
  TunnelSnapshot s;
  s.phase = Phase::failed;
  s.mustBlockTraffic = true;
  s.updatedAt = Date::since2001(0);
  auto j = json_fields::parse(s.encode());
  ASSERT_TRUE(j.is_object());
  // Optional fields that are unset must be left out altogether; writing them as null would raise
  // this count.
  EXPECT_EQ(j.size(), 3u);
  EXPECT_EQ(j["phase"], "failed");
  EXPECT_EQ(j["mustBlockTraffic"], true);
  EXPECT_EQ(j["updatedAt"].get<double>(), 0.0);
  EXPECT_FALSE(s.isOn());  // failed is off even while blocking
}

TEST(TunnelSnapshot, JsonRoundTripAndRefusals) {
  auto s = connected();
  auto j = json_fields::parse(s.encode());
  EXPECT_EQ(j["updatedAt"].get<double>(), 90.5);
  EXPECT_EQ(TunnelSnapshot::decode(bytes(s.encode())), s);
  TunnelSnapshot early;
  // 1970 lies before the 2001 reference date, so the stored number is negative and decoding has to
  // accept it.
  early.updatedAt = Date::since1970(0);
  EXPECT_LT(json_fields::parse(early.encode())["updatedAt"].get<double>(), 0);
  EXPECT_EQ(TunnelSnapshot::decode(bytes(early.encode())), early);

  // Each string breaks one rule: phase names are case-sensitive, the three required fields must be
  // present and of the right type, and an optional field that is present must still be well
  // formed.
  for (const char* bad : {
           R"({"phase":"Idle","mustBlockTraffic":false,"updatedAt":1})",
           R"({"phase":"idle","mustBlockTraffic":false})",
           R"({"phase":"idle","updatedAt":1})",
           R"({"phase":"idle","mustBlockTraffic":0,"updatedAt":1})",
           R"({"phase":"idle","mustBlockTraffic":false,"updatedAt":"1"})",
           R"({"phase":"idle","mustBlockTraffic":false,"updatedAt":1,"relayId":3})",
           R"({"phase":"idle","mustBlockTraffic":false,"updatedAt":1,"sessionUsage":{}})",
       }) {
    EXPECT_FALSE(TunnelSnapshot::decode(bytes(bad))) << bad;
  }
  // A null optional field reads as absent, and an unknown key such as x is ignored.
  auto nulls = TunnelSnapshot::decode(
      bytes(R"({"phase":"racing","mustBlockTraffic":false,"updatedAt":1,"relayId":null,"x":1})"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->relayId);
}

TEST(TunnelSnapshot, IdleIsTheDistantPast) {
  EXPECT_EQ(TunnelSnapshot::idle().phase, Phase::idle);
  EXPECT_EQ(TunnelSnapshot::idle().updatedAt, Date::distantPast());
  EXPECT_FALSE(TunnelSnapshot::idle().isOn());
  EXPECT_EQ(TunnelSnapshot::phaseFromRawValue("blocking"), Phase::blocking);
  EXPECT_FALSE(TunnelSnapshot::phaseFromRawValue("BLOCKING"));
}

class StoredSnapshot : public testing::SharedContainerTest {};

TEST_F(StoredSnapshot, LoadPublishAndClear) {
  EXPECT_EQ(TunnelSnapshot::load(), TunnelSnapshot::idle());
  auto store = VESKARShared::defaults();
  // Three ways to have nothing usable all load as idle: no value, a value that is not bytes, and
  // bytes of valid JSON whose phase is unknown.
  store.set(TunnelSnapshot::storageKey, Value("not data"));
  EXPECT_EQ(TunnelSnapshot::load(), TunnelSnapshot::idle());
  std::string unknownPhase = R"({"phase":"paused","mustBlockTraffic":false,"updatedAt":1})";
  store.set(TunnelSnapshot::storageKey, Value(Bytes(unknownPhase.begin(), unknownPhase.end())));
  EXPECT_EQ(TunnelSnapshot::load(), TunnelSnapshot::idle());

  auto s = connected();
  s.publish();
  EXPECT_EQ(TunnelSnapshot::load(), s);
  auto newer = s;
  // The whole snapshot is compared, so a copy one second newer does not match the stored one.
  newer.updatedAt = s.updatedAt + 1;
  TunnelSnapshot::clearIfStale(newer);  // differs only in updatedAt: stays
  EXPECT_EQ(TunnelSnapshot::load(), s);
  TunnelSnapshot::clearIfStale(s);
  // Checks the raw key, since load() would return idle for a stored idle snapshot as well as for a
  // missing one.
  EXPECT_FALSE(store.object(TunnelSnapshot::storageKey));
}

TEST_F(StoredSnapshot, PublishInOneProcessIsLoadedAndObservedInAnother) {
  int deliveries = 0;
  bool onMain = true;
  SerialExecutor main;  // after what its blocks write: it drains them when it stops
  DarwinObserver observer(VESKARShared::stateChangedNotification(), main.executor(), [&] {
    ++deliveries;
    onMain = onMain && std::this_thread::get_id() == main.thread_id();
  });
  // The observer must be active before the child starts, or the child's notification could be
  // posted with nobody listening.
  ASSERT_TRUE(observer.active());
  auto s = connected();
  ChildProcess extension([&] {
    s.publish();
    return 0;
  });
  ASSERT_EQ(extension.wait(), 0);
  // Waits for at least one delivery rather than exactly one, and the counters are read through the
  // executor because its thread writes them.
  ASSERT_TRUE(main.wait_until([&] { return deliveries >= 1; }));
  EXPECT_TRUE(main.locked([&] { return onMain; }));
  EXPECT_EQ(TunnelSnapshot::load(), s);
}

}  // namespace
}  // namespace veskar
