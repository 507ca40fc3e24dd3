/*
 * Drives PacketTunnelProvider from start to stop against fakes and checks what the system, the
 * core, the token source and the shared container see. A test prepares the stored state, calls
 * start(), then plays the other parties by hand: it answers token requests, reports core states
 * and completes the host's settings calls. The provider's work runs on a manual queue, so after an
 * outside event a test must settle or advance the clock before it looks at results. Time-outs are
 * checked just before and exactly at their limit. The wall clock is fixed and separate from the
 * manual one.
 */
#include "extension/packet_tunnel_provider.h"

#include <gtest/gtest.h>

#include "extension/split_tunnel_runtime.h"
#include "extension/testing/provider_fakes.h"
#include "platform/dispatch/manual_clock.h"
#include "platform/net/testing/fake_path_monitor.h"
#include "shared/system_keychain_secrets.h"
#include "shared/testing/shared_container.h"
#include "shared/token_cache_backend.h"
#include "shared/tunnel_app_message.h"
#include "shared/veskar_shared.h"

namespace veskar {
namespace {

using testing::FakeCore;
using testing::FakeHost;
using testing::FakeTokens;
using Outcome = TokenSource::Outcome;
using Phase = TunnelSnapshot::Phase;

// Copies the characters without a terminating zero, so JSON text can serve as stored or sent data.
Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// The two relays differ in what a start can do without tokens. se-1 offers only masque_h2, so it
// has to wait for one; de-1 also has a wg endpoint, which can go ahead once a device is in the
// keychain.
constexpr const char* kRelays = R"([
  {"relayId":"se-1","endpoints":[{"transport":"masque_h2","host":"10.98.1.1","port":443}]},
  {"relayId":"de-1","endpoints":[{"transport":"masque_h3","host":"10.98.1.1","port":443},
                                 {"transport":"wg","host":"10.98.1.1","port":51820,
                                  "wgPublicKey":"cGs="}]}
])";
// Tests in which WireGuard must be possible write this to the keychain under the device service
// and also pick de-1.
constexpr const char* kDevice =
    R"({"privateKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","ipv4Addresses":
    ["10.96.0.2/32"],"ipv6Addresses":[],"dnsServers":[],"mtu":1280})";
// A key valid for a day after the fixed "now" below.
constexpr const char* kIssuerKeys = R"([{"key_id":"k1","not_after":1893456000}])";

// A satisfied path over interfaces given as (name, index, type, addresses); the IPv4 gateway on the
// first interface when given.
net::PathInterface iface(std::string name, std::uint32_t index, net::InterfaceType type,
                         std::vector<std::string> addresses = {}) {
  net::PathInterface i;
  i.name = std::move(name);
  i.index = index;
  i.type = type;
  // The parse result is dereferenced unchecked, so addresses must be valid literals. They are
  // given a /24 prefix here.
  for (const auto& a : addresses) i.addresses.push_back({*IpAddress::parse(a), 24});
  return i;
}
net::NetworkPath over(std::vector<net::PathInterface> interfaces, const char* gateway = nullptr) {
  auto path = net::testing::FakePathMonitor::satisfied(std::move(interfaces));
  if (gateway) path.ipv4_gateway = net::PathGateway{*IpAddress::parse(gateway), 2};
  return path;
}

// What a fake core hands over with its connected report; these values reach the host as the
// settings to apply.
NetworkSettings tunnelSettings() {
  NetworkSettings s;
  s.tunnel_remote_address = "10.98.1.1";
  s.ipv4_addresses = {"10.99.0.2/32"};
  s.ipv6_addresses = {"fd99::2/128"};
  s.dns_servers = {"10.99.0.1"};
  s.mtu = 1280;
  return s;
}

class ProviderTest : public veskar::testing::SharedContainerTest {
 protected:
  void SetUp() override {
    SharedContainerTest::SetUp();
    // The sink captures this fixture, so TearDown has to remove it before the fixture goes away.
    log::set_sink([this](const log::Record& r) { logs_.push_back(r.message); });
    queue_ = std::make_shared<dispatch::ManualQueue>(PacketTunnelProvider::queueLabel, clock_);
    keychain_ = std::make_shared<keychain::MemoryKeychain>();
    backend_ = std::make_shared<MemoryTokenCacheBackend>();
    cache_ = std::make_shared<TokenCache>(backend_);
    tokens_ = std::make_shared<FakeTokens>(*queue_);
    // Does not move when clock_ is advanced. Token expiry and the back-off's age are therefore
    // measured from this instant, 86400 s before the issuer key's not_after.
    wall_ = std::make_shared<FixedClock>(Date::since1970(1893369600));  // 2030-01-01
    host_.profileValue.protocolConfiguration.emplace();
    config()["relays"] = bytes(kRelays);
    config()["issuerKeys"] = bytes(kIssuerKeys);
    // The default relay, used when the start options name none; tests that want de-1 put a relayId
    // in the options.
    config()["relayId"] = std::string("se-1");
  }
  void TearDown() override {
    // The provider goes first, then the work still queued runs while the fakes it may refer to are
    // alive. The log sink is removed only after that, since such work can still log.
    provider_.reset();
    clock_.run_until_idle();
    log::set_sink({});
    SharedContainerTest::TearDown();
  }

  ValueDictionary& config() {
    return host_.profileValue.protocolConfiguration->providerConfiguration;
  }

  // Builds the provider on first use, so a test can still change the keychain, path or
  // configuration beforehand. After provider_.reset() the next call builds a new one over the same
  // stored state, as if the extension had been launched again.
  PacketTunnelProvider& provider() {
    if (!provider_) {
      PacketTunnelProvider::Environment env;
      env.queue = queue_;
      env.keychain = keychain_;
      env.tokenCache = cache_;
      env.tokens = tokens_;
      env.makeCore = [this](std::shared_ptr<PlatformHooks> hooks, bool killSwitch) {
        auto core = std::make_shared<FakeCore>(std::move(hooks), killSwitch);
        // Kept here as well as by the provider, so a test can count the cores made and still drive
        // one that the provider has let go.
        cores_.push_back(core);
        return core;
      };
      env.makePathMonitor = [this]() -> std::unique_ptr<net::PathMonitor> {
        auto m = std::make_unique<net::testing::FakePathMonitor>(path_);
        // The provider's side owns the monitor; this pointer is only good while that provider
        // lives.
        monitor_ = m.get();
        return m;
      };
      env.protect = [](int) { return true; };
      env.clock = wall_;
      provider_ = PacketTunnelProvider::make(host_, std::move(env));
    }
    return *provider_;
  }

  // Starts and collects the completion's error (outer optional: not yet completed).
  void start(std::optional<ValueDictionary> options) {
    provider().startTunnel(std::move(options), [this](std::optional<ne::Error> e) {
      completions_.push_back(std::move(e));
    });
    clock_.run_until_idle();
  }
  static ValueDictionary appStart() { return {{"veskar.startedBy", std::string("app")}}; }

  FakeCore& core() { return *cores_.back(); }
  void advance(double s) { clock_.advance(dispatch::seconds(s)); }
  void settle() { clock_.run_until_idle(); }
  // Applies the core's settings and answers the system's completion.
  void connect(std::optional<ne::Error> answer = std::nullopt) {
    core().report(CoreState::connected(provider().relayId(), CoreTransport::masqueH2), false,
                  tunnelSettings());
    settle();
    ASSERT_FALSE(host_.completions.empty());
    host_.completions.back()(answer);
    settle();
  }
  bool logged(std::string_view text) const {
    for (const auto& l : logs_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Deposits under key k1 as of the fixed now, so the tokens count as usable. Call it before
  // start(), which decides from the store whether to request tokens.
  void storeTokens(int n) {
    std::vector<StoredToken> t;
    for (int i = 0; i < n; ++i) t.push_back({SecretString("stored-" + std::to_string(i)), "k1"});
    cache_->deposit(std::move(t), IssuerKeyInfo::parse(bytes(kIssuerKeys)), wall_->now());
  }
  Defaults shared() { return VESKARShared::defaults(); }

  // Declared before the queue that is built on it, so it is destroyed after it.
  dispatch::ManualClock clock_;
  std::shared_ptr<dispatch::ManualQueue> queue_;
  std::shared_ptr<keychain::MemoryKeychain> keychain_;
  std::shared_ptr<MemoryTokenCacheBackend> backend_;
  std::shared_ptr<TokenCache> cache_;
  std::shared_ptr<FakeTokens> tokens_;
  std::shared_ptr<FixedClock> wall_;
  FakeHost host_;
  // Read only when the monitor is created. Once the provider exists, path changes go through
  // monitor_->set_path().
  net::NetworkPath path_;
  net::testing::FakePathMonitor* monitor_ = nullptr;
  std::vector<std::shared_ptr<FakeCore>> cores_;
  std::shared_ptr<PacketTunnelProvider> provider_;
  // One entry for each time a start completes; an empty optional inside means success. An empty
  // list means that the start is still pending.
  std::vector<std::optional<ne::Error>> completions_;
  std::vector<std::string> logs_;
};

// The description has to match exactly, so passing an empty string checks that the error carries
// no reason.
bool isVPN(const std::optional<ne::Error>& e, ne::VPNErrorCode code, std::string description) {
  return e && ne::is_vpn_error(*e, code) && e->description == description;
}

// ---- Back-off ----

TEST_F(ProviderTest, SystemStartWithinTheBackoffIsRefusedAfterAtMost15Seconds) {
  // The cases fit a wait of 5 s that doubles with each failure, and of 900 s after a refusal.
  // Three failures give 20 s; 4 s have passed, so 16 remain, and the answer comes at the 15 s cap.
  // One failure gives 5 s, less 2 is 3, which is under the cap. A refusal 901 s old has run out. A
  // since of -30 puts the failure 30 s ahead of now, and such a time is not held against the
  // start.
  struct Case {
    const char* name;
    std::int64_t failures;
    double since;
    bool refused;
    double refusedAfter;  // 0: goes ahead
  } cases[] = {
      {"3 failures, 4 s ago: waits 16 s", 3, 4, false, 15},
      {"1 failure, 2 s ago: waits 3 s", 1, 2, false, 3},
      {"refused, 10 s ago: waits 890 s", 1, 10, true, 15},
      {"refused, 901 s ago", 1, 901, true, 0},
      {"failure in the future", 4, -30, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh provider for each case, with the three stored keys written again, so no case depends
    // on what the one before left behind.
    provider_.reset();
    completions_.clear();
    cores_.clear();
    shared().set(VESKARShared::startFailuresKey, Value(c.failures));
    shared().set(VESKARShared::startFailureAtKey, Value(wall_->now().secondsSince1970() - c.since));
    shared().set(VESKARShared::startRefusedKey, Value(c.refused));
    start(std::nullopt);
    if (c.refusedAfter == 0) {
      EXPECT_EQ(cores_.size(), 1u);
      continue;
    }
    EXPECT_TRUE(cores_.empty());
    // The reason is known at once, but the completion is held back for the wait, as the next steps
    // check.
    EXPECT_EQ(provider().latest().detail, "retry_later");
    advance(c.refusedAfter - 0.5);
    EXPECT_TRUE(completions_.empty());
    advance(0.5);
    ASSERT_EQ(completions_.size(), 1u);
    EXPECT_TRUE(isVPN(completions_[0], ne::VPNErrorCode::connectionFailed, ""));
  }
}

TEST_F(ProviderTest, UserStartIgnoresTheBackoffAndAnEarlierFailureStaysVisible) {
  shared().set(VESKARShared::startFailuresKey, Value(std::int64_t{9}));
  shared().set(VESKARShared::startFailureAtKey, Value(wall_->now().secondsSince1970()));
  TunnelSnapshot failed;
  failed.phase = Phase::failed;
  failed.detail = "token_quota";
  failed.publish();
  // Nine failures with the last one just now: this start is refused. Its own retry_later must not
  // overwrite the published token_quota, which tells the user more.
  start(std::nullopt);
  EXPECT_EQ(TunnelSnapshot::load().detail, "token_quota") << "the stored failure is kept";
  EXPECT_TRUE(cores_.empty());
  // Drops the refused start while it is still waiting, so the user's start begins on a new
  // provider with the same stored failures.
  provider_.reset();
  start(appStart());
  EXPECT_EQ(cores_.size(), 1u);
}

// ---- First unlock ----

TEST_F(ProviderTest, LockedKeychainIsPolledEverySecondThenEveryFiveSeconds) {
  keychain_->setLocked(true);
  start(appStart());
  EXPECT_TRUE(logged("start: waiting for the first unlock"));
  advance(29);  // polls 1..29
  EXPECT_TRUE(cores_.empty());
  // The keychain is still locked at this poll and is unlocked right after it. The next poll is due
  // at 35 s, which is also the time the log line reports.
  advance(1);  // poll 30 at 30 s; from now on every 5 s
  keychain_->setLocked(false);
  advance(4.5);
  EXPECT_TRUE(cores_.empty()) << "the next poll is 5 s after the 30th";
  advance(0.5);
  ASSERT_EQ(cores_.size(), 1u);
  EXPECT_TRUE(logged("start: keychain readable after 35000 ms"));
}

TEST_F(ProviderTest, StopEndsTheUnlockWaitWithCode3) {
  keychain_->setLocked(true);
  start(appStart());
  bool stopped = false;
  // A stop has two completions to serve: its own, and that of the start still waiting for the
  // unlock, which must end with an error instead of hanging.
  provider().stopTunnel(ne::StopReason::userInitiated, [&] { stopped = true; });
  settle();
  EXPECT_TRUE(stopped);
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_TRUE(isVPN(completions_[0], ne::VPNErrorCode::connectionFailed, ""));
  advance(60);
  EXPECT_TRUE(cores_.empty());
}

// ---- Clear-only start ----

TEST_F(ProviderTest, ClearOnlyStartEndsWithCode2AfterEightSecondsOrOnAClearingMessage) {
  ASSERT_EQ(SystemKeychainSecrets::write(*keychain_, bytes("credential-1"),
                                         SystemKeychainSecrets::tokenCredentialService),
            keychain::kSuccess);
  // An update that carries no new secrets. Its leading 3 comes back in the receipt, which lets the
  // sender match the answer to the update.
  const TunnelSecretsUpdate clear{3, std::nullopt, std::nullopt, false};
  const ValueDictionary options{{"veskar.secrets", *clear.encoded()}};
  start(options);
  EXPECT_TRUE(cores_.empty());
  advance(7.9);
  EXPECT_TRUE(completions_.empty());
  advance(0.1);
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_TRUE(isVPN(completions_[0], ne::VPNErrorCode::configurationDisabled, ""));

  completions_.clear();
  // Second way out, on the same provider: the clearing message ends the start without the clock
  // moving, and the sender still gets its receipt.
  start(options);
  TunnelAppMessage m;
  m.secrets = clear;
  std::optional<Bytes> reply;
  provider().handleAppMessage(bytes(m.encode()), [&](std::optional<Bytes> r) { reply = r; });
  settle();
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_TRUE(isVPN(completions_[0], ne::VPNErrorCode::configurationDisabled, ""));
  ASSERT_TRUE(reply);
  EXPECT_EQ(TunnelSecretsReceipt::decode(*reply), (TunnelSecretsReceipt{3, true}));
}

// ---- Start tokens ----

TEST_F(ProviderTest, TwoStoredTokensConnectAtOnceWithoutARequest) {
  storeTokens(2);
  start(appStart());
  EXPECT_EQ(core().connects, std::vector<std::string>{"se-1"});
  EXPECT_EQ(core().pool.size(), 2u);
  EXPECT_EQ(tokens_->requests, 0);
  EXPECT_TRUE(logged("start: tokens from store (2), no token request"));
  // Up to here no request was made. Applying the settings is what triggers the refill, so stored
  // tokens are topped up only once the tunnel is usable.
  connect();
  EXPECT_EQ(tokens_->requests, 1) << "the refill comes once the settings are applied";
}

TEST_F(ProviderTest, UnansweredRequestWithAWireGuardRelayConnectsAtSixSeconds) {
  ASSERT_EQ(SystemKeychainSecrets::write(*keychain_, bytes(kDevice),
                                         SystemKeychainSecrets::wgDeviceService),
            keychain::kSuccess);
  // The device in the keychain and the wg endpoint of de-1 together give the start something to
  // try without a token, so it need not wait for the answer beyond 6 s.
  auto options = appStart();
  options["relayId"] = std::string("de-1");
  start(options);
  EXPECT_EQ(tokens_->requests, 1);
  EXPECT_EQ(tokens_->watchdogs, std::vector<bool>{true});
  advance(5.9);
  // The core already exists at this point; it is made before the tokens arrive and only its
  // connect is held back.
  EXPECT_TRUE(core().connects.empty());
  advance(0.1);
  EXPECT_EQ(core().connects, std::vector<std::string>{"de-1"});
}

TEST_F(ProviderTest, WithoutWireGuardTheStartWaitsForTheAnswerThenFailsOnASecondTransportError) {
  start(appStart());
  advance(6);
  // With se-1 the 6 s limit passes without a connect, because its one transport needs a token. The
  // start stays open until the token source answers.
  EXPECT_TRUE(core().connects.empty());
  EXPECT_TRUE(logged("start: no token yet and nothing else to race"));
  tokens_->answer(Outcome::transport());
  settle();
  EXPECT_EQ(tokens_->requests, 2) << "asked once more";
  tokens_->answer(Outcome::transport());
  settle();
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_TRUE(
      isVPN(completions_[0], ne::VPNErrorCode::connectionFailed, "control_plane_unreachable"));
  EXPECT_EQ(provider().latest().detail, "control_plane_unreachable");
  // The failure is counted in the shared container, where the back-off of the next system start
  // reads it.
  EXPECT_EQ(shared().integer(VESKARShared::startFailuresKey), 1);
}

TEST_F(ProviderTest, ALateReportOfTheCoreAFailedStartLetGoIsIgnored) {
  start(appStart());
  tokens_->answer(Outcome::transport());
  settle();
  tokens_->answer(Outcome::transport());
  settle();
  ASSERT_EQ(completions_.size(), 1u);
  ASSERT_EQ(provider().latest().phase, Phase::failed);
  const TunnelSnapshot failed = provider().latest();

  // The released core winds down and reports once more.
  auto released = cores_.back();
  // The report carries settings on purpose: had the provider listened, it would have asked the
  // host to apply them and replaced the failed snapshot.
  released->report(CoreState::idle(), false, tunnelSettings());
  settle();
  EXPECT_EQ(provider().latest(), failed);
  EXPECT_EQ(provider().settingsState(), PacketTunnelProvider::SettingsState::none);
  EXPECT_TRUE(host_.completions.empty()) << "no settings applied for it";

  // The next start's core is heard again.
  start(appStart());
  ASSERT_EQ(cores_.size(), 2u);
  core().report(CoreState::racing("se-1"));
  settle();
  EXPECT_EQ(provider().latest().phase, Phase::racing);
}

TEST_F(ProviderTest, MissingCredentialEmptiesTheStoreAndFailsAsNotProvisioned) {
  storeTokens(2);
  // Without a credential the stored tokens must not be used either, though two of them would be
  // enough to connect at once.
  tokens_->credential.reset();
  tokens_->immediate = Outcome::unavailable();
  start(appStart());
  EXPECT_TRUE(cache_->usableLabels(IssuerKeyInfo::parse(bytes(kIssuerKeys)), wall_->now()).empty());
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_TRUE(isVPN(completions_[0], ne::VPNErrorCode::connectionFailed, "not_provisioned"));
}

TEST_F(ProviderTest, SpareTokensAreBankedKeepingOneAfterSettingsFourAfterARefillNoneAtStop) {
  const auto keys = IssuerKeyInfo::parse(bytes(kIssuerKeys));
  start(appStart());
  tokens_->answer(Outcome::added(16), std::vector<std::string>(3, "t"));
  settle();
  EXPECT_EQ(core().connects.size(), 1u);
  connect();
  // Three tokens came in; one stays with the core and two go to the store.
  EXPECT_EQ(core().pool.size(), 1u) << "keep 1 after the settings";
  EXPECT_EQ(cache_->usableLabels(keys, wall_->now()).size(), 2u);
  // The refill after the settings adds 16; banking keeps 4 and fills the store to 3.
  ASSERT_EQ(tokens_->open.size(), 1u);
  tokens_->answer(Outcome::added(16), std::vector<std::string>(16, "r"));
  settle();
  // The pool held 1 and gained 16, making 17. Keeping 4 would leave 13 to bank, but the store had
  // 2 and takes only one more, so 16 remain in the pool.
  EXPECT_EQ(cache_->usableLabels(keys, wall_->now()).size(), 3u);
  EXPECT_EQ(core().pool.size(), 16u);
  // At stop nothing more fits, and what the core holds stays out of the store.
  cache_->clear();
  provider().stopTunnel(ne::StopReason::userInitiated, [] {});
  settle();
  EXPECT_EQ(cache_->usableLabels(keys, wall_->now()).size(), 3u) << "keep 0 at stop";
}

TEST_F(ProviderTest, AccountRefusalDuringAStoredSessionEndsIt) {
  storeTokens(1);
  start(appStart());
  connect();
  ASSERT_EQ(tokens_->open.size(), 1u);
  // The answer to the refill, not to a start: the stored token had already connected the session,
  // so the refusal has to end a running tunnel through the host's cancel.
  tokens_->answer(Outcome::refused("unauthorized"));
  settle();
  ASSERT_EQ(host_.cancels.size(), 1u);
  EXPECT_TRUE(isVPN(host_.cancels[0], ne::VPNErrorCode::connectionFailed, "device_not_registered"));
  EXPECT_EQ(provider().latest().phase, Phase::failed);
  EXPECT_TRUE(core().pool.empty());
  // This flag selects the long back-off, so later system starts are refused for 900 s instead of a
  // few seconds.
  EXPECT_TRUE(shared().boolean(VESKARShared::startRefusedKey));
}

// ---- Settings ----

TEST_F(ProviderTest, ConnectedIsHeldUntilTheSettingsAreApplied) {
  storeTokens(1);
  start(appStart());
  // Done by hand instead of through connect(), to look at the state between the core's report and
  // the system's answer. Saying connected earlier would announce a tunnel whose addresses and
  // routes are not in place.
  core().report(CoreState::connected("se-1", CoreTransport::masqueH2), false, tunnelSettings());
  settle();
  EXPECT_NE(provider().latest().phase, Phase::connected);
  EXPECT_TRUE(completions_.empty());
  host_.completions.back()(std::nullopt);
  settle();
  EXPECT_EQ(provider().latest().phase, Phase::connected);
  EXPECT_EQ(provider().latest().transport, "masqueH2");
  EXPECT_EQ(TunnelSnapshot::load().phase, Phase::connected);
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_FALSE(completions_[0]);
  ASSERT_TRUE(core().flow) << "the packet flow is attached";
  EXPECT_EQ(host_.flow.reads_requested(), 1u);
}

TEST_F(ProviderTest, RefusedSettingsFailTheStartWithTheCleanedDomain) {
  start(appStart());
  tokens_->answer(Outcome::added(16), {"t"});
  settle();
  // The domain loses its hyphen and underscore but keeps letters and the dot, so the reason stays
  // one short text with the code 17 at the end. It is also cut to 64 characters, as the
  // 70-character case below shows.
  connect(ne::Error{"veskar.net-rtnetlink_x", 17, "exists"});
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_TRUE(isVPN(completions_[0], ne::VPNErrorCode::connectionFailed,
                    "network_settings_refused veskar.netrtnetlinkx 17"));
  EXPECT_EQ(core().disconnects, 1);
  EXPECT_EQ(PacketTunnelProvider::settingsRefusedReason(std::string(70, 'a'), 1),
            "network_settings_refused " + std::string(64, 'a') + " 1");
}

TEST_F(ProviderTest, SettingsTimeoutWithTheKillSwitchOnBlocksAndRetries) {
  auto options = appStart();
  options["killSwitch"] = true;
  storeTokens(1);
  start(options);
  connect();
  ASSERT_TRUE(completions_.size() == 1 && !completions_[0]);
  core().report(CoreState::reasserting("se-1"), true);
  // Settings are offered a second time and the host never answers. After 10 s that counts as a
  // time-out; since the start has already succeeded and the kill switch is on, the tunnel blocks
  // instead of ending.
  core().report(CoreState::connected("se-1", CoreTransport::masqueH2), false, tunnelSettings());
  settle();
  advance(10);
  EXPECT_EQ(provider().latest().phase, Phase::blocking);
  EXPECT_EQ(provider().latest().detail, "network_settings_timeout");
  EXPECT_TRUE(provider().latest().mustBlockTraffic);
  core().calls.clear();
  advance(5);
  // The retry comes 5 s after the time-out and works by nudging the core.
  EXPECT_EQ(core().calls, std::vector<std::string>{"path_changed"});
}

TEST_F(ProviderTest, BuildsSettingsForTheSystem) {
  NetworkSettings s;
  s.tunnel_remote_address = "relay.lab";
  // Two of the four are dropped: the one without a prefix and the one with /33, which is beyond 32
  // bits. A prefix of /0 is in range and stays.
  s.ipv4_addresses = {"10.64.0.2/32", "10.0.0.1/0", "10.0.0.1", "10.0.0.1/33"};
  s.ipv6_addresses = {"fd00::2/128", "fd00::3/64"};
  s.dns_servers = {"10.64.0.1", "fd00:a17::1"};
  s.mtu = 1280;
  const auto out = PacketTunnelProvider::buildTunnelSettings(s);
  // The remote is a host name, not an address, so the loopback address takes its place.
  EXPECT_EQ(out.tunnel_remote_address, "127.0.0.1");
  ASSERT_TRUE(out.ipv4 && out.ipv6 && out.dns);
  ASSERT_EQ(out.ipv4->addresses.size(), 2u);
  EXPECT_EQ(out.ipv4->addresses[0].to_string(), "10.64.0.2/32");
  EXPECT_EQ(out.ipv4->addresses[1].to_string(), "10.0.0.1/0");
  // A /128 is widened to /120, while the /64 next to it is left alone.
  EXPECT_EQ(out.ipv6->addresses[0].to_string(), "fd00::2/120");
  EXPECT_EQ(out.ipv6->addresses[1].to_string(), "fd00::3/64");
  ASSERT_EQ(out.ipv4->included_routes.size(), 2u);
  // The second route of each family is a host route to that family's DNS server, so queries to it
  // go into the tunnel.
  EXPECT_EQ(out.ipv4->included_routes[1].to_string(), "10.64.0.1/32");
  EXPECT_EQ(out.ipv6->included_routes[1].to_string(), "fd00:a17::1/128");
  EXPECT_EQ(out.dns->servers, (std::vector<std::string>{"10.64.0.1", "fd00:a17::1"}));
  EXPECT_EQ(out.dns->match_domains, std::vector<std::string>{""});
  // Building the settings has a side effect: the first IPv6 address, without its prefix, is
  // recorded in the process-wide runtime.
  EXPECT_EQ(SplitTunnelRuntime::shared().snapshot().innerV6, "fd00::2");

  // Without IPv6 addresses there is no IPv6 part at all, yet an IPv6 DNS server is still passed
  // on.
  s.ipv6_addresses.clear();
  s.dns_servers = {"resolver.lab", "fd00:a17::1"};
  const auto v4only = PacketTunnelProvider::buildTunnelSettings(s);
  EXPECT_FALSE(v4only.ipv6);
  EXPECT_EQ(v4only.dns->servers, std::vector<std::string>{"fd00:a17::1"})
      << "host names are left out, addresses pass";
}

// ---- Core states ----

TEST_F(ProviderTest, StoredTokensThatDoNotConnectFallBackToOneRequest) {
  storeTokens(2);
  start(appStart());
  core().report(CoreState::failed("all_transports_failed"));
  settle();
  // The stored tokens are dropped rather than tried again, and the start stays open for one round
  // with fresh ones. Only when that round fails too does the error reach the system.
  EXPECT_TRUE(core().pool.empty());
  EXPECT_EQ(tokens_->requests, 1);
  EXPECT_TRUE(completions_.empty());
  tokens_->answer(Outcome::added(16), {"t1", "t2"});
  settle();
  EXPECT_EQ(core().connects.size(), 2u);
  core().report(CoreState::failed("all_transports_failed"));
  settle();
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_TRUE(isVPN(completions_[0], ne::VPNErrorCode::connectionFailed, "all_transports_failed"));
}

TEST_F(ProviderTest, NothingToTryWithoutTokensReportsTheTokenReason) {
  ASSERT_EQ(SystemKeychainSecrets::write(*keychain_, bytes(kDevice),
                                         SystemKeychainSecrets::wgDeviceService),
            keychain::kSuccess);
  auto options = appStart();
  options["relayId"] = std::string("de-1");
  start(options);
  advance(6);
  core().report(CoreState::failed("nothing_to_try"));
  settle();
  ASSERT_EQ(completions_.size(), 1u);
  // The two reasons differ on purpose: the system's error has the core's own reason, while the
  // snapshot names the cause behind it, that no token arrived.
  EXPECT_TRUE(isVPN(completions_[0], ne::VPNErrorCode::connectionFailed, "nothing_to_try"));
  EXPECT_EQ(provider().latest().detail, "control_plane_unreachable");
}

TEST_F(ProviderTest, StartRetryAsksAgainAfterAnUnreachableServiceAndConnectsOnTokens) {
  ASSERT_EQ(SystemKeychainSecrets::write(*keychain_, bytes(kDevice),
                                         SystemKeychainSecrets::wgDeviceService),
            keychain::kSuccess);
  auto options = appStart();
  options["relayId"] = std::string("de-1");
  start(options);
  // An answer of this kind lets WireGuard go at once, without waiting for the 6 s limit.
  tokens_->answer(Outcome::transport());
  settle();
  EXPECT_EQ(core().connects.size(), 1u) << "WireGuard can go without tokens";
  // The first request ended in a transport error, so the core's failure leads to a second request
  // instead of ending the start.
  core().report(CoreState::failed("nothing_to_try"));
  settle();
  EXPECT_EQ(tokens_->requests, 2);
  tokens_->answer(Outcome::added(16), {"t"});
  settle();
  EXPECT_EQ(core().connects.size(), 2u);
  EXPECT_TRUE(completions_.empty());
}

TEST_F(ProviderTest, BlockingRetriesPaceWithThePath) {
  storeTokens(1);
  path_ = over({iface("eth0", 2, net::InterfaceType::wired)});
  start(appStart());
  connect();
  core().calls.clear();
  core().report(CoreState::blocking("se-1"), true);
  settle();
  EXPECT_EQ(host_.reasserting.back(), true);
  // With a satisfied path the first retry comes after 1 s and reaches the core.
  advance(1);
  EXPECT_EQ(core().calls, std::vector<std::string>{"network_available"});
  // With an unsatisfied path the retries wait 5, 10, 20 ... s without calling the core.
  monitor_->set_path({});
  settle();
  core().calls.clear();
  core().report(CoreState::blocking("se-1"), true);
  settle();
  // The waits end at 5, 15 and 35 s. The path is unsatisfied at each of these moments, so the core
  // is left alone while the waits keep growing.
  advance(5 + 10 + 20);
  EXPECT_TRUE(core().calls.empty());
  monitor_->set_path(over({iface("eth0", 2, net::InterfaceType::wired)}));
  settle();
  EXPECT_EQ(core().calls, (std::vector<std::string>{"network_available", "path_changed"}));
  core().calls.clear();
  // Doubling once more gives 40 s. The path is satisfied by now, so the end of this wait calls the
  // core once.
  advance(40);
  EXPECT_EQ(core().calls, std::vector<std::string>{"network_available"});
  core().report(CoreState::connected("se-1", CoreTransport::masqueH2));
  settle();
  EXPECT_EQ(host_.reasserting.back(), false);
  EXPECT_EQ(provider().latest().phase, Phase::connected);
}

// The system maps reasserting cleared to "connected": a reconnect that fails goes from
// reasserting straight to the cancel.
TEST_F(ProviderTest, AFailedReconnectIsCancelledWithoutLeavingReassertingFirst) {
  storeTokens(1);
  start(appStart());
  connect();
  core().report(CoreState::reasserting("se-1"));
  settle();
  // Cleared after the reasserting report, so an intermediate false would show up as an extra event
  // before the cancel.
  host_.events.clear();
  core().report(CoreState::failed("all_transports_failed"));
  settle();
  EXPECT_EQ(host_.events, std::vector<std::string>{"cancel"});
  EXPECT_EQ(provider().latest().phase, Phase::failed);
}

TEST_F(ProviderTest, PathChangesReachTheCore) {
  using T = net::InterfaceType;
  storeTokens(1);
  // veskar0 is the tunnel's own device. Its coming, going or new addresses must not count as a
  // network change, or the tunnel would keep restarting itself.
  path_ = over({iface("wlan0", 3, T::wifi, {"192.168.1.5"}), iface("veskar0", 9, T::other)},
               "192.168.1.1");
  start(appStart());
  connect();
  // Each path follows the one before; whether the core hears of it.
  struct Step {
    const char* what;
    net::NetworkPath path;
    bool changed;
  };
  const std::vector<Step> steps = {
      {"our own device goes", over({iface("wlan0", 3, T::wifi, {"192.168.1.5"})}, "192.168.1.1"),
       false},
      {"our own device gains an address",
       over({iface("wlan0", 3, T::wifi, {"192.168.1.5"}),
             iface("veskar0", 9, T::other, {"10.9.0.2"})},
            "192.168.1.1"),
       false},
      {"another network on the same Wi-Fi",
       over({iface("wlan0", 3, T::wifi, {"10.1.0.7"}), iface("veskar0", 9, T::other, {"10.9.0.2"})},
            "10.1.0.1"),
       true},
      {"only the router changes",
       over({iface("wlan0", 3, T::wifi, {"10.1.0.7"}), iface("veskar0", 9, T::other, {"10.9.0.2"})},
            "10.1.0.254"),
       true},
      {"only the address changes",
       over({iface("wlan0", 3, T::wifi, {"10.1.0.8"}), iface("veskar0", 9, T::other, {"10.9.0.2"})},
            "10.1.0.254"),
       true},
      {"Ethernet in place of Wi-Fi", over({iface("eth0", 2, T::wired, {"10.1.0.8"})}, "10.1.0.254"),
       true},
      {"the network is lost", net::NetworkPath{}, false},
  };
  for (const auto& step : steps) {
    core().calls.clear();
    monitor_->set_path(step.path);
    settle();
    EXPECT_EQ(core().calls,
              step.changed ? std::vector<std::string>{"path_changed"} : std::vector<std::string>{})
        << step.what;
  }
}

// ---- Messages, packets, stop ----

TEST_F(ProviderTest, MessagesAnswerSnapshotOverStatsAndStatsAfterStop) {
  storeTokens(1);
  start(appStart());
  connect();
  core().stats = {100, 200, 3, 4};
  // Returns the reply, or nullopt when the provider gave none. The callback writes to a local
  // variable, so the reply has to arrive during settle().
  auto ask = [&](const char* json) {
    std::optional<Bytes> reply;
    provider().handleAppMessage(bytes(json), [&](std::optional<Bytes> r) { reply = r; });
    settle();
    return reply;
  };
  auto both = ask(R"({"snapshot":true,"stats":true})");
  ASSERT_TRUE(both);
  // Only one reply fits a message, and the snapshot wins when both are asked for.
  EXPECT_EQ(TunnelSnapshot::decode(*both)->phase, Phase::connected);
  auto stats = ask(R"({"stats":true})");
  ASSERT_TRUE(stats);
  EXPECT_EQ(SessionUsage::decode(*stats), (SessionUsage{100, 200, 3, 4}));
  EXPECT_FALSE(ask("not json"));
  ask(R"({"killSwitch":true,"relayId":"de-1"})");
  EXPECT_TRUE(core().killSwitch);
  EXPECT_EQ(core().connects.back(), "de-1");
  EXPECT_EQ(provider().relayId(), "de-1");
  // An id that is not in the relay list leaves the current relay in place.
  ask(R"({"relayId":"nowhere"})");
  EXPECT_EQ(provider().relayId(), "de-1");
  provider().stopTunnel(ne::StopReason::userInitiated, [] {});
  settle();
  // The session is over, so these are the last counters, kept from before the core was let go.
  auto after = ask(R"({"stats":true})");
  ASSERT_TRUE(after);
  EXPECT_EQ(SessionUsage::decode(*after), (SessionUsage{100, 200, 3, 4}));
}

TEST_F(ProviderTest, TeardownCompletesEverythingInOrder) {
  storeTokens(1);
  start(appStart());
  connect();
  core().stats = {10, 20, 1, 2};
  auto& flow = host_.flow;
  // The first byte's upper half is the IP version: 0x45 counts as IPv4 and 0x60 as IPv6, hence two
  // packets sent but one in outV4.
  flow.deliver(net::testing::FakePacketFlow::batch_of({{0x45, 0}, {0x60, 0}}));
  settle();
  EXPECT_EQ(core().sent.size(), 2u);
  EXPECT_EQ(provider().packetTotals().outV4, 1u);
  auto keepCore = cores_.back();
  bool done = false;
  provider().stopTunnel(ne::StopReason::userInitiated, [&] { done = true; });
  // Checked before settle(): the runtime is marked down inside the stopTunnel call itself, not in
  // the work it queues.
  EXPECT_FALSE(SplitTunnelRuntime::shared().snapshot().up) << "before the hop";
  settle();
  EXPECT_TRUE(done);
  EXPECT_EQ(keepCore->disconnects, 1);
  // The core's late packets find the flow detached.
  const Bytes late{0x45};
  const std::span<const std::uint8_t> views[] = {late};
  // The core may still hold the flow after the stop, so the flow has to stay callable and drop
  // what is written.
  keepCore->flow->write_packets(views);
  EXPECT_TRUE(flow.writes().empty());
  // Nothing runs after the stop.
  keepCore->report(CoreState::failed("timeout"));
  settle();
  EXPECT_TRUE(host_.cancels.empty());
}

TEST_F(ProviderTest, RefusedIPv6IsAnsweredLocally) {
  storeTokens(1);
  start(appStart());
  connect();
  // The runtime is shared by the whole process, so the flag is put back below before the first
  // assertion that could leave the test early.
  SplitTunnelRuntime::shared().setRefuseIPv6(true);
  // A bare IPv6 TCP SYN of 60 bytes: a 40-byte header and 20 bytes of TCP. Byte 5 is the payload
  // length 20, byte 6 the next header 6 for TCP, and the addresses are fd00::2 and 2000::1. Byte
  // 52 is offset 12 of the TCP header, where 0x50 means five words, and byte 53 holds the SYN
  // flag.
  Bytes syn(60, 0);
  syn[0] = 0x60, syn[5] = 20, syn[6] = 6, syn[8] = 0xfd, syn[23] = 2, syn[24] = 0x20, syn[39] = 1;
  syn[52] = 0x50, syn[53] = 0x02;
  host_.flow.deliver(net::testing::FakePacketFlow::batch_of({{0x45, 0}, syn, {}}));
  settle();
  SplitTunnelRuntime::shared().setRefuseIPv6(false);
  EXPECT_EQ(core().sent.size(), 2u) << "IPv4 and the empty packet still go";
  // The SYN is the packet missing from the core's two; it gets a reply written straight back to
  // the flow, so the sender need not wait for a time-out.
  ASSERT_EQ(host_.flow.writes().size(), 1u);
  EXPECT_EQ(host_.flow.writes()[0].protocols, std::vector<std::uint32_t>{30});
}

}  // namespace
}  // namespace veskar
