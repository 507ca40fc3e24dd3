// The split-tunnelling controller against the in-process tunnel service and a hand-moved clock:
// the status for each combination of choice, VPN phase and kill switch, the proxy profile it
// writes, policy messages, bounded restarts, the stored record and adding picked apps.
#include "app/split/split_tunnel_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/testing/fake_tunnel_service.h"
#include "platform/base64.h"
#include "shared/testing/shared_container.h"

namespace veskar {
namespace {

using testing::FakeTunnelService;
using Status = SplitTunnelController::Status;
using Phase = TunnelSnapshot::Phase;

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// kBrowser carries a team ID and kCurl has none, so the stored-record test sees the "teamID" key
// both written and left out.
const SplitTunnelApp kBrowser{"firefox-esr", "firefox-esr", "/usr/lib/firefox-esr/firefox-esr"};
const SplitTunnelApp kCurl{"curl", std::nullopt, "/usr/bin/curl"};

// Fixture holding one controller over a fake service and a manual clock. A test sets the phase and
// kill switch, calls make() and bind(), changes the choice, then advances the clock so that the
// requested syncs run before it checks anything.
class SplitControllerTest : public testing::SharedContainerTest {
 protected:
  void SetUp() override { SharedContainerTest::SetUp(); }
  // The controller goes first, while the service, the clock and the published values it follows
  // still exist. The table test also calls this by hand after each row.
  void TearDown() override {
    split.reset();
    SharedContainerTest::TearDown();
  }
  // Builds a controller from the standard defaults but does not bind it. The assignment destroys
  // an earlier controller only after the new one is built, so a test imitating a relaunch resets
  // split first.
  SplitTunnelController& make() {
    split = std::make_unique<SplitTunnelController>(Defaults::standard(), service, clock);
    return *split;
  }
  // Changes a copy and assigns it whole: the assignment is what notifies the bound controller, and
  // the other snapshot fields keep their values.
  void setPhase(Phase phase) {
    TunnelSnapshot next = snapshot.get();
    next.phase = phase;
    snapshot = next;
  }
  // Turns split tunnelling on with `apps` and lets the syncs run.
  void choose(bool on, std::vector<SplitTunnelApp> apps) {
    split->setApps(std::move(apps));
    split->setEnabled(on);
    // Advancing by zero runs the work that is already due without letting time pass, so a restart
    // delay cannot elapse here.
    clock.advance(0);
  }
  // Returns copies, so a profile taken from the result stays readable after the controller has
  // removed the stored one.
  std::vector<ne::Profile> proxies() const {
    std::vector<ne::Profile> found;
    for (const auto& p : service.storedProfiles()) {
      if (p.kind == ne::ProfileKind::transparentProxy) found.push_back(p);
    }
    return found;
  }
  // Empty when no proxy profile exists. The table test passes that empty identifier to the service
  // and expects an inactive status for it.
  std::string proxyId() const { return proxies().empty() ? "" : proxies().front().identifier; }
  // Counts over the whole life of the fixture, so the first start counts too: after n restarts the
  // result is n + 1.
  std::size_t startsOf(const std::string& id) const {
    std::size_t n = 0;
    for (const auto& s : service.starts) n += s.identifier == id ? 1 : 0;
    return n;
  }

  // Declared before the service, which is constructed with a reference to it; members are built in
  // declaration order.
  app::ManualAppClock clock;
  FakeTunnelService service{clock};
  // The tunnel controller's two published values the controller follows.
  app::Published<TunnelSnapshot> snapshot;
  app::Published<bool> killSwitch{false};
  std::unique_ptr<SplitTunnelController> split;
};

TEST_F(SplitControllerTest, StatusFollowsTheChoiceTheVPNAndTheKillSwitch) {
  struct Row {
    const char* name;
    bool enabled;
    std::vector<SplitTunnelApp> apps;
    bool killSwitch;
    Phase phase;
    Status status;
    bool profileExists;
    bool running;
  };
  const Row rows[] = {
      {"off", false, {kBrowser}, false, Phase::connected, Status::off, false, false},
      {"on without apps", true, {}, false, Phase::connected, Status::off, false, false},
      {"kill switch on",
       true,
       {kBrowser},
       true,
       Phase::connected,
       Status::blockedByKillSwitch,
       false,
       false},
      {"vpn reasserting",
       true,
       {kBrowser},
       false,
       Phase::reasserting,
       Status::waitingForVPN,
       false,
       false},
      {"vpn idle", true, {kBrowser}, false, Phase::idle, Status::waitingForVPN, false, false},
      {"vpn connected", true, {kBrowser}, false, Phase::connected, Status::active, true, true},
  };
  // The service is shared by all rows. Only "vpn connected" leaves a profile behind, and it must
  // stay last: a following row that waits for the VPN would stop that profile, not remove it, and
  // so find one where it expects none.
  for (const auto& row : rows) {
    SetUp();
    // A profile left over from an earlier run is removed when the proxy is not wanted.
    ne::Profile leftover;
    leftover.kind = ne::ProfileKind::transparentProxy;
    const bool hadLeftover = !row.profileExists;
    // Only the two rows ending in off get a leftover. Waiting or blocked keeps an existing
    // profile, so a leftover there would contradict the row's profileExists of false.
    if (hadLeftover && row.status == Status::off) service.addStored(leftover);
    // Set before bind(), which delivers both values at once, so the first sync already sees the
    // row's conditions.
    killSwitch = row.killSwitch;
    setPhase(row.phase);
    make().bind(snapshot, killSwitch);
    choose(row.enabled, row.apps);
    EXPECT_EQ(split->status.get(), row.status) << row.name;
    EXPECT_EQ(!proxies().empty(), row.profileExists) << row.name;
    EXPECT_EQ(isSessionActive(service.status(proxyId())), row.running) << row.name;
    TearDown();
  }
}

// Follows a single profile through start, stop by the VPN, block by the kill switch, second start
// and removal. The unchanged identifier shows that it was reused and not created again.
TEST_F(SplitControllerTest,
       TheProxyProfileCarriesThePolicyAndIsStoppedNotRemovedWhileTheVPNIsDown) {
  setPhase(Phase::connected);
  make().bind(snapshot, killSwitch);
  choose(true, {kBrowser});
  ASSERT_EQ(proxies().size(), 1u);
  const ne::Profile profile = proxies().front();
  EXPECT_EQ(profile.localizedDescription, "VESKAR Split Tunneling");
  EXPECT_TRUE(profile.isEnabled);
  ASSERT_TRUE(profile.protocolConfiguration);
  EXPECT_EQ(profile.protocolConfiguration->providerBundleIdentifier, "com.veskar.ios.tunnel");
  EXPECT_EQ(profile.protocolConfiguration->serverAddress, "VESKAR");
  const Value& stored =
      profile.protocolConfiguration->providerConfiguration.at("splitTunnelPolicy");
  ASSERT_TRUE(stored.asData());  // data, not a string
  EXPECT_EQ(
      SplitTunnelPolicy::decode(*stored.asData()),
      (SplitTunnelPolicy{
          SplitTunnelMode::exceptSelected, SplitTunnelStrategy::bypassViaPhysical, {kBrowser}}));
  EXPECT_EQ(startsOf(profile.identifier), 1u);

  setPhase(Phase::reasserting);
  clock.advance(0);
  EXPECT_EQ(split->status.get(), Status::waitingForVPN);
  EXPECT_EQ(service.status(profile.identifier), ne::Status::disconnected);
  EXPECT_EQ(proxies().size(), 1u);
  EXPECT_EQ(split->restarts(), 0);  // our own stop is not an unexpected one

  // The kill switch goes on while the VPN is still down, so at no moment may the proxy run; the
  // start count has to stay at 1.
  killSwitch = true;
  setPhase(Phase::connected);
  clock.advance(0);
  EXPECT_EQ(split->status.get(), Status::blockedByKillSwitch);
  EXPECT_EQ(startsOf(profile.identifier), 1u);
  killSwitch = false;
  clock.advance(0);
  EXPECT_EQ(split->status.get(), Status::active);
  // A second start under the same identifier: the blocked proxy had kept its profile.
  EXPECT_EQ(startsOf(profile.identifier), 2u);

  split->setEnabled(false);
  clock.advance(0);
  EXPECT_EQ(split->status.get(), Status::off);
  EXPECT_TRUE(proxies().empty());
}

TEST_F(SplitControllerTest, ARunningProxyGetsOnePolicyMessagePerChange) {
  setPhase(Phase::connected);
  make().bind(snapshot, killSwitch);
  choose(true, {kBrowser});
  const std::string id = proxyId();
  // The reply carries no bytes, and that is enough for the controller to remain active.
  service.provider = [](const FakeTunnelService::Message&) {
    return TunnelService::Reply(std::optional<Bytes>());
  };
  // Emptied so that index 0 below is the message caused by the change of apps.
  service.messages.clear();

  split->setApps({kBrowser, kCurl});
  clock.advance(0);
  ASSERT_EQ(service.messages.size(), 1u);
  EXPECT_EQ(service.messages[0].identifier, id);
  // The message is a JSON object with the single key "policy" holding the encoded policy as
  // base64, whereas the profile stores the same encoding as raw data.
  auto message = nlohmann::json::parse(service.messages[0].data);
  ASSERT_EQ(message.size(), 1u);
  auto policy = base64_decode(message.at("policy").get<std::string>());
  ASSERT_TRUE(policy);
  EXPECT_EQ(SplitTunnelPolicy::decode(*policy),
            (SplitTunnelPolicy{SplitTunnelMode::exceptSelected,
                               SplitTunnelStrategy::bypassViaPhysical,
                               {kBrowser, kCurl}}));
  EXPECT_EQ(proxies().size(), 1u);
  EXPECT_EQ(startsOf(id), 1u);

  // Saved again with the same policy: nothing to tell the proxy.
  split->save();
  clock.advance(0);
  EXPECT_EQ(service.messages.size(), 1u);
  EXPECT_EQ(split->status.get(), Status::active);
}

TEST_F(SplitControllerTest, ChangesDuringARunningSyncCauseExactlyOneMore) {
  // With the VPN idle a sync only loads the profile list, so each sync shows up as exactly one
  // "loadProxy" entry.
  setPhase(Phase::idle);
  make().bind(snapshot, killSwitch);
  clock.advance(0);
  service.calls.clear();
  service.callDuration = 1;
  split->setApps({kBrowser});
  clock.advance(0);  // the sync is now waiting for the profile list
  ASSERT_EQ(service.calls, (std::vector<std::string>{"loadProxy"}));
  // Three changes arrive while the first load is still pending. They are remembered as one further
  // run, giving two loads in total and not four; that run reads the latest values and so ends in
  // waitingForVPN.
  split->setMode(SplitTunnelMode::onlySelected);
  split->setEnabled(true);
  split->setApps({kBrowser, kCurl});
  EXPECT_TRUE(split->syncing());
  clock.advance(10);
  EXPECT_FALSE(split->syncing());
  EXPECT_EQ(service.calls, (std::vector<std::string>{"loadProxy", "loadProxy"}));
  EXPECT_EQ(split->status.get(), Status::waitingForVPN);
}

TEST_F(SplitControllerTest, AProxyThatKeepsStoppingIsRestartedAfter2_4And6SecondsThenFails) {
  setPhase(Phase::connected);
  make().bind(snapshot, killSwitch);
  choose(true, {kBrowser});
  const std::string id = proxyId();
  for (int restart = 1; restart <= 3; ++restart) {
    // The status changes on the service's side without a request from the controller, which makes
    // it an unexpected stop. The restart is counted and the applied policy forgotten at once,
    // before the delay begins.
    service.setStatus(id, ne::Status::disconnected);
    EXPECT_EQ(split->restarts(), restart);
    EXPECT_EQ(split->applied(), std::nullopt);
    const double delay = 2.0 * restart;
    // Stops half a second short to prove the delay. For restart 2 the wait is 4 s: after 3.5 s
    // there are still 2 starts, after the last 0.5 s there are 3.
    clock.advance(delay - 0.5);
    EXPECT_EQ(startsOf(id), static_cast<std::size_t>(restart)) << "early, restart " << restart;
    clock.advance(0.5);
    EXPECT_EQ(startsOf(id), static_cast<std::size_t>(restart + 1)) << "restart " << restart;
    EXPECT_EQ(split->status.get(), Status::active);
  }
  // The fourth stop exceeds the limit of 3, so the status fails immediately and no timer is left:
  // the count stays at 1 first start plus 3 restarts.
  service.setStatus(id, ne::Status::disconnected);
  EXPECT_EQ(split->status.get(), Status::failed);
  clock.advance(60);
  EXPECT_EQ(startsOf(id), 4u);

  // The VPN reconnecting starts over.
  setPhase(Phase::reasserting);
  // No clock advance separates the two phases, yet they count as a reconnect and reset the restart
  // count.
  setPhase(Phase::connected);
  clock.advance(0);
  EXPECT_EQ(split->restarts(), 0);
  EXPECT_EQ(split->status.get(), Status::active);
  EXPECT_EQ(startsOf(id), 5u);
}

TEST_F(SplitControllerTest, FailuresOfTheProfileWorkSetFailed) {
  setPhase(Phase::connected);
  make().bind(snapshot, killSwitch);
  // Each error list holds one error that a single call uses up. The first sync fails on saving,
  // the second on starting, and the third succeeds.
  service.saveErrors = {ne::vpn_error(ne::VPNErrorCode::configurationReadWriteFailed, "disk")};
  choose(true, {kBrowser});
  EXPECT_EQ(split->status.get(), Status::failed);
  EXPECT_EQ(split->applied(), std::nullopt);

  service.startErrors = {ne::vpn_error(ne::VPNErrorCode::configurationDisabled, "refused")};
  // The choice is unchanged, but no policy counts as applied after the failure, so the sync tries
  // again instead of skipping it.
  split->save();
  clock.advance(0);
  EXPECT_EQ(split->status.get(), Status::failed);

  split->save();
  clock.advance(0);
  EXPECT_EQ(split->status.get(), Status::active);
}

TEST_F(SplitControllerTest, TheChoiceIsStoredAndReadBack) {
  make();
  EXPECT_FALSE(split->enabled.get());
  EXPECT_EQ(split->mode.get(), SplitTunnelMode::exceptSelected);
  EXPECT_TRUE(split->apps.get().empty());
  split->setApps({kBrowser, kCurl});
  split->setMode(SplitTunnelMode::onlySelected);
  split->setEnabled(true);
  clock.advance(0);
  auto stored = Defaults::standard().data("splitTunnel");
  ASSERT_TRUE(stored);
  // Compares the exact text, so key order and the absence of spaces are part of the expectation.
  EXPECT_EQ(
      std::string(stored->begin(), stored->end()),
      R"({"enabled":true,"mode":"onlySelected","apps":[)"
      R"({"bundleID":"firefox-esr","teamID":"firefox-esr","bundlePath":"/usr/lib/firefox-esr/firefox-esr"},)"
      R"({"bundleID":"curl","bundlePath":"/usr/bin/curl"}]})");
  // Stands in for a relaunch: the second controller can get these values only from the defaults.
  split.reset();
  make();
  EXPECT_TRUE(split->enabled.get());
  EXPECT_EQ(split->mode.get(), SplitTunnelMode::onlySelected);
  EXPECT_EQ(split->apps.get(), (std::vector<SplitTunnelApp>{kBrowser, kCurl}));
}

TEST(SplitSavedTest, RecordsMissingAKeyOrOfTheWrongFormAreRefused) {
  // Each entry breaks one rule: a missing key, a number for a boolean, a mode in the wrong case,
  // an app without its path, or a form that is not an object. One bad app refuses the whole
  // record.
  const char* refused[] = {
      R"({"mode":"onlySelected","apps":[]})",
      R"({"enabled":true,"apps":[]})",
      R"({"enabled":true,"mode":"onlySelected"})",
      R"({"enabled":1,"mode":"onlySelected","apps":[]})",
      R"({"enabled":true,"mode":"OnlySelected","apps":[]})",
      R"({"enabled":true,"mode":"onlySelected","apps":[{"bundleID":"x"}]})",
      R"([true])",
      "not json",
  };
  for (const char* text : refused) {
    EXPECT_EQ(SplitTunnelController::Saved::decode(bytes(text)), std::nullopt) << text;
  }
  // Key order does not matter and an unknown key is ignored. The values equal the defaults of
  // Saved.
  EXPECT_EQ(SplitTunnelController::Saved::decode(
                bytes(R"({"apps":[],"extra":1,"mode":"exceptSelected","enabled":false})")),
            SplitTunnelController::Saved{});
}

TEST_F(SplitControllerTest, AddingAppsKeepsOneEntryPerPathAndCountsTheRefused) {
  make();
  // Two different paths lead to kBrowser, which lets the test pick the same app twice in one call.
  const std::map<std::string, std::optional<SplitTunnelApp>> checks = {
      {"/usr/share/applications/firefox-esr.desktop", kBrowser},
      {"/usr/lib/firefox-esr/firefox-esr", kBrowser},
      {"/usr/bin/curl", kCurl},
      {"/home/u/unsigned", std::nullopt},
  };
  split->checkBundle = [checks](const std::string& path) { return checks.at(path); };
  // Returns an empty optional if addApps has not finished in time, which equals none of the
  // expected counts.
  auto add = [this](std::vector<std::string> paths) {
    std::optional<int> refused;
    app::spawn([this, paths, &refused](app::CancelToken) -> QCoro::Task<> {
      refused = co_await split->addApps(paths);
    });
    // The checks run on their own thread; wait for them to hand back.
    for (int i = 0; i < 1000 && !refused; ++i) {
      clock.advance(0);
      // The checks run in real time, which the manual clock cannot move, so this really sleeps: at
      // most 1000 rounds of 2 ms, about 2 s.
      if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return refused;
  };
  // The second path is a duplicate, not a refusal: only the unsigned one counts, giving 1.
  EXPECT_EQ(add({"/usr/share/applications/firefox-esr.desktop", "/usr/lib/firefox-esr/firefox-esr",
                 "/home/u/unsigned"}),
            1);
  EXPECT_EQ(split->apps.get(), (std::vector<SplitTunnelApp>{kBrowser}));
  EXPECT_EQ(add({"/usr/bin/curl", "/usr/lib/firefox-esr/firefox-esr"}), 0);
  EXPECT_EQ(split->apps.get(), (std::vector<SplitTunnelApp>{kBrowser, kCurl}));
  EXPECT_EQ(add({"/home/u/unsigned"}), 1);
  EXPECT_EQ(split->apps.get(), (std::vector<SplitTunnelApp>{kBrowser, kCurl}));

  // Shares curl's path under another bundle ID. Removal goes by path, so remove(kCurl) takes both
  // entries.
  SplitTunnelApp sameCurlPath = kCurl;
  sameCurlPath.bundleID = "curl-again";
  split->setApps({kBrowser, kCurl, sameCurlPath});
  split->remove(kCurl);
  EXPECT_EQ(split->apps.get(), (std::vector<SplitTunnelApp>{kBrowser}));
}

}  // namespace
}  // namespace veskar
