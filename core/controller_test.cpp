/*
 * Runs a CoreController against scripted fake transports and a recording host, and checks the
 * order, content and thread of what the host is told. A test scripts the fakes, builds a
 * controller with make(), sets relays, device or tokens, and then calls connect(). Failures found
 * before a race starts are reported inside that call; later results come from a runtime thread, so
 * tests wait for a state or log line for up to kWait. Each fixture ends by waiting for released
 * controllers, since their callbacks use its members.
 */
#include "core/controller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/testing/fake_transport.h"
#include "core/testing/recording_host.h"
#include "core/token_header.h"

namespace veskar {
namespace {

using namespace std::chrono_literals;
using testing::ConnectScript;
using testing::FakeTransports;
using testing::HostCall;
using testing::RecordingFlow;
using testing::RecordingHooks;

// Generous: CI runs on two cores, possibly under a sanitizer.
constexpr auto kWait = 20s;

// The port is 443 for every endpoint. With no addrs the host has to be an address literal if a
// test wants the attempt to open, since nothing else gives the resolver an answer.
RelayEndpoint ep(CoreTransport t, std::string host, std::vector<std::string> addrs = {}) {
  return RelayEndpoint{t, std::move(host), 443, std::nullopt, std::nullopt, std::move(addrs)};
}

// Relay "r" with one endpoint of each served kind.
RelayConfig full_relay(std::string id = "r") {
  // The two MASQUE endpoints share a host name but publish different addresses, so a test can tell
  // from the resolved address which entry supplied it.
  return RelayConfig{std::move(id),
                     {ep(CoreTransport::wg, "198.51.100.1"),
                      ep(CoreTransport::masqueH3, "relay.example", {"203.0.113.5"}),
                      ep(CoreTransport::masqueH2, "relay.example", {"203.0.113.6"})}};
}

// The key text has white space around it, so tests that reach connected over WireGuard also need
// that form to be accepted. The addresses, DNS server and 1380 come back in the settings expected
// after a WireGuard win.
WgDevice device() {
  return WgDevice{WgPrivateKey(" a2V5LWtleS1rZXkta2V5LWtleS1rZXkta2V5LWtleQ= \n"),
                  {"10.64.1.2/32"},
                  {"fd00:a17::1:2/128"},
                  {"10.64.0.1"},
                  1380};
}

// The key id is the one part that differs between tokens, which lets a test see which of them was
// spent. value() relies on the encoding having succeeded.
std::string token(std::string key_id) {
  return auth::encode_header(AccessToken{TokenClass::standard, std::move(key_id), "n", "m", "s"})
      .value();
}

// Polls `condition` until it holds or `kWait` passes.
template <class F>
bool eventually(F condition) {
  // The condition is tested before the clock, so it runs at least once, and a change during the
  // last sleep still counts even if that sleep went past the deadline.
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The 60 s delay is longer than both the race and kWait, so such an attempt ends by being
// abandoned, not by its own result.
ConnectScript never_opens() {
  return ConnectScript{60s, std::nullopt, {}, 1};
}
// Fails without delay, so a race can move on or end at once instead of waiting for its timeout.
ConnectScript fails() {
  return ConnectScript{0ms, TransportError{TransportError::Unreachable, {}}, {}, 1};
}

class ControllerTest : public ::testing::Test {
 protected:
  // Every controller of the test is gone by now; its runtime must be too, so that no late
  // callback reaches the next test and no worker outlives the process.
  void TearDown() override { EXPECT_TRUE(wait_for_released_controllers(kWait)); }

  // The transports are taken from fakes at this moment, so a test that replaces fakes must do so
  // before calling make().
  std::shared_ptr<CoreController> make(bool kill_switch = false) {
    CoreOptions options;
    options.transports = fakes.factory();
    // The lambda reads runtime_fault when the controller asks, not when it is made, and it holds a
    // plain pointer to the fixture. The fixture therefore has to outlive the controller's runtime,
    // which the wait in TearDown provides.
    options.runtime_fault = [this]() -> std::optional<std::string> {
      if (runtime_fault.empty()) return std::nullopt;
      return runtime_fault;
    };
    return CoreController::create(hooks, kill_switch, std::move(options));
  }

  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  FakeTransports fakes;
  std::string runtime_fault;
};

TEST_F(ControllerTest, FreshController) {
  auto core = make();
  EXPECT_EQ(core->current_state(), CoreState::idle());
  EXPECT_FALSE(core->must_block_traffic());
  EXPECT_EQ(core->access_token_count(), 0u);
  EXPECT_EQ(core->session_stats(), SessionStats{});
  // These are the defaults for a tunnel that brings its own addresses when no DNS servers were
  // set; MasqueSettingsFilterDnsByFamily sees the first one again.
  EXPECT_EQ(edge_dns_servers(), (std::vector<std::string>{"100.64.0.1", "fd00:a17::1"}));
}

// Reason codes reached without a race task run inside the caller's connect().
TEST_F(ControllerTest, ControllerReasonsArriveInsideTheConnectCall) {
  struct Case {
    const char* reason;
    std::vector<RelayConfig> relays;
    std::string fault;
  };
  // An empty table also lacks "r", so the first case shows that no_relays takes precedence over
  // unknown_relay. The third case lists "r", which leaves the runtime as the one thing that can
  // fail.
  const Case cases[] = {
      {"no_relays", {}, ""},
      {"unknown_relay", {full_relay("other")}, ""},
      {"runtime_unavailable", {full_relay()}, "Resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    // The recorder is shared by all passes; without clearing it, the calls of the previous case
    // would break the count of three reports below.
    hooks->clear();
    runtime_fault = c.fault;
    auto core = make();
    core->set_relays(c.relays);
    core->connect("r");
    std::vector<HostCall> calls = hooks->calls();
    std::vector<HostCall> reports;
    for (const auto& call : calls) {
      // Log lines are left out of the counted reports, but their thread is still checked, so they
      // too must come from inside connect().
      if (call.kind != HostCall::Kind::log) reports.push_back(call);
      EXPECT_EQ(call.thread, std::this_thread::get_id()) << c.reason;
    }
    ASSERT_EQ(reports.size(), 3u) << c.reason;
    EXPECT_EQ(reports[0].state, CoreState::racing("r"));
    EXPECT_EQ(reports[1].kind, HostCall::Kind::settings);
    EXPECT_FALSE(reports[1].settings.has_value());
    EXPECT_EQ(reports[2].state, CoreState::failed(c.reason));
    EXPECT_FALSE(reports[2].must_block);
    if (!c.fault.empty()) {
      EXPECT_EQ(hooks->log_lines().front(), "runtime: " + c.fault);
    }
  }
}

TEST_F(ControllerTest, RaceReasonCodes) {
  struct Case {
    const char* reason;
    std::vector<RelayEndpoint> endpoints;
    ConnectScript wg;
    bool protect_ok;
  };
  // The device is set in every pass, so nothing_to_try comes from the missing token in the first
  // case and from the endpoint kind in the second, not from a missing WireGuard key.
  const Case cases[] = {
      // No token: the MASQUE kinds cannot be tried.
      {"nothing_to_try",
       {ep(CoreTransport::masqueH3, "h"), ep(CoreTransport::masqueH2, "h")},
       {},
       true},
      {"nothing_to_try", {ep(CoreTransport::wgObfs, "h")}, {}, true},
      {"all_transports_failed", {ep(CoreTransport::wg, "198.51.100.1")}, fails(), true},
      {"socket_protect_failed", {ep(CoreTransport::wg, "198.51.100.1")}, {}, false},
  };
  for (const auto& c : cases) {
    hooks->clear();
    // Fresh fakes keep tunnels()[0] tied to the current case, and they are put in place before
    // make() takes its factory from them.
    fakes = FakeTransports{};
    fakes.wg->script(c.wg);
    hooks->set_protect_answer(c.protect_ok);
    auto core = make();
    core->set_relays({RelayConfig{"r", c.endpoints}});
    core->set_wg_device(device());
    core->connect("r");
    ASSERT_TRUE(hooks->wait_state(CoreState::failed(c.reason), kWait)) << c.reason;
    if (std::string(c.reason) == "socket_protect_failed") {
      // The fake creates a tunnel even though the host refuses to protect the socket, so the
      // failed race must also destroy that tunnel and not just report the reason.
      ASSERT_FALSE(fakes.wg->tunnels().empty());
      EXPECT_TRUE(fakes.wg->tunnels()[0]->wait_destroyed(kWait));
    }
  }
}

TEST_F(ControllerTest, AttemptsAreStaggeredAndTheRaceTimesOut) {
  fakes.wg->script(never_opens());
  fakes.h3->script(never_opens());
  fakes.h2->script(never_opens());
  auto core = make();
  core->set_relays({full_relay()});
  core->set_wg_device(device());
  core->add_access_tokens({token("1111111111111111")});
  const auto start = std::chrono::steady_clock::now();
  core->connect("r");
  ASSERT_TRUE(hooks->wait_state(CoreState::failed("timeout"), kWait));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 6s);
  EXPECT_LT(elapsed, 12s);

  // Also checks that each transport was tried exactly once: a timed-out attempt must not be
  // retried within the race. at(0) throws if there was no attempt, where plain indexing would be
  // undefined.
  auto at = [&](const std::shared_ptr<testing::FakeTransport>& t) {
    EXPECT_EQ(t->connects().size(), 1u);
    return t->connects().at(0).at;
  };
  const auto t0 = at(fakes.wg), t1 = at(fakes.h3), t2 = at(fakes.h2);
  // Lower bounds from before the connect: a loaded machine may note the first attempt late, never
  // a staggered one early.
  EXPECT_LT(t0 - start, 250ms);
  // Attempts at 0, 300 and 800 ms pass, for example: 300 is at least 290 and 800 at least 790. The
  // upper bounds are wider because a busy machine can delay an attempt but must not bring it
  // forward.
  EXPECT_GE(t1 - start, 290ms);
  EXPECT_LT(t1 - t0, 800ms);
  EXPECT_GE(t2 - start, 790ms);
  EXPECT_LT(t2 - t0, 1500ms);
  // Every abandoned attempt closed its sockets: none is left running.
  EXPECT_TRUE(eventually(
      [&] { return fakes.wg->abandoned() + fakes.h3->abandoned() + fakes.h2->abandoned() == 3; }));
  // The resolver answers the relay's host from the last endpoint that publishes it.
  EXPECT_EQ(fakes.h3->connects()[0].resolved,
            (SocketAddress{*IpAddress::parse("203.0.113.6"), 443}));
}

TEST_F(ControllerTest, ConnectedSettingsComeBeforeTheStateWithNoLockHeld) {
  auto core = make();
  std::vector<std::string> seen_inside;
  // A callback made under a controller lock would deadlock here.
  hooks->on_state([&](const CoreState& s) {
    // Reading the state from inside the callback shows that the controller stores the new state
    // before it tells the host. If it reported first, seen_inside would hold the previous state
    // each time.
    seen_inside.push_back(std::string(to_string(core->current_state().state)));
    (void)core->must_block_traffic();
    (void)core->access_token_count();
    if (s.state == CoreState::Case::connected) (void)core->take_access_tokens(1);
  });
  core->set_relays({full_relay()});
  core->set_wg_device(device());
  core->set_dns_servers({"192.0.2.53"});  // not used for a tunnel without its own addresses
  core->connect("r");
  ASSERT_TRUE(hooks->wait_state(CoreState::connected("r", CoreTransport::wg), kWait));

  std::vector<HostCall> reports;
  for (const auto& call : hooks->calls()) {
    if (call.kind == HostCall::Kind::settings || call.kind == HostCall::Kind::state) {
      reports.push_back(call);
    }
  }
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].state, CoreState::racing("r"));
  ASSERT_EQ(reports[1].kind, HostCall::Kind::settings);
  // The fake tunnel has no addresses of its own, so everything after the remote address comes from
  // device(), including the DNS server, in place of the one set above.
  EXPECT_EQ(reports[1].settings,
            (NetworkSettings{
                "198.51.100.1", {"10.64.1.2/32"}, {"fd00:a17::1:2/128"}, {"10.64.0.1"}, 1380}));
  EXPECT_EQ(reports[2].state, CoreState::connected("r", CoreTransport::wg));
  // The same thread for both calls fits the settings and the state being parts of the handling of
  // one input, the race result.
  EXPECT_EQ(reports[1].thread, reports[2].thread);
  EXPECT_EQ(seen_inside, (std::vector<std::string>{"racing", "connected"}));
  // The socket hook reached the host.
  const auto calls = hooks->calls();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                          [](const HostCall& c) { return c.kind == HostCall::Kind::protect; }));
}

TEST_F(ControllerTest, ConnectFromInsideStateChangedRunsAfterTheCurrentInput) {
  auto core = make();
  bool once = false;
  hooks->on_state([&](const CoreState& s) {
    if (s == CoreState::racing("a") && !once) {
      once = true;
      // The outer connect() is still draining the queue, so this call just adds "b" and returns.
      // Handling it on the spot would report racing "b" before "a" had failed and break the order
      // expected below.
      core->connect("b");
    }
  });
  core->connect("a");  // empty relay table: everything happens inside this call
  EXPECT_EQ(hooks->states(),
            (std::vector<CoreState>{CoreState::racing("a"), CoreState::failed("no_relays"),
                                    CoreState::racing("b"), CoreState::failed("no_relays")}));
}

TEST_F(ControllerTest, AnEventDuringAnotherThreadsDrainIsOnlyQueued) {
  auto core = make();
  std::mutex mutex;
  std::condition_variable cv;
  bool inside = false, go = false;
  // Hold the worker inside the callback of the won race.
  hooks->on_state([&](const CoreState& s) {
    if (s.state != CoreState::Case::connected) return;
    std::unique_lock lock(mutex);
    inside = true;
    cv.notify_all();
    // The bounded wait turns a blocking connect("s") into a failed check instead of a hang: the
    // worker would let go after kWait, "connected" would be recorded, and the count of one state
    // below would no longer hold.
    cv.wait_for(lock, kWait, [&] { return go; });
  });
  // The win comes well after connect() returned, so the worker drains it.
  fakes.wg->script(ConnectScript{300ms, std::nullopt, {}, 1});
  core->set_relays({full_relay(), full_relay("s")});
  core->set_wg_device(device());
  core->connect("r");
  {
    // Waiting for inside makes sure the worker is in the middle of its drain before the next event
    // is sent; otherwise this thread might drain that event itself.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return inside; }));
  }
  core->connect("s");                     // returns while the worker is still draining
  EXPECT_EQ(hooks->states().size(), 1u);  // racing "r"; "connected" is recorded after its hook
  {
    // The flag is set under the mutex so that the worker cannot test it, miss the notification and
    // then go to sleep.
    std::lock_guard lock(mutex);
    go = true;
  }
  cv.notify_all();
  // Choosing another relay while connected is reported as reasserting, not as racing.
  ASSERT_TRUE(hooks->wait_state(CoreState::reasserting("s"), kWait));
  for (const auto& c : hooks->calls()) {
    if (c.kind == HostCall::Kind::state && c.state == CoreState::reasserting("s")) {
      // The event was queued by this thread but must be reported by the worker, which takes it
      // from the queue once its current callback returns.
      EXPECT_NE(c.thread, std::this_thread::get_id());
    }
  }
  // The hook refers to this test's locals: let its last call finish first.
  ASSERT_TRUE(hooks->wait_state(CoreState::connected("s", CoreTransport::wg), kWait));
  hooks->on_state(nullptr);
}

TEST_F(ControllerTest, ResultsOfAnOlderGenerationAreDroppedUnseen) {
  // Keeps the first race open, so no genuine result of generation 1 can arrive and mix with the
  // ones submitted by hand below.
  fakes.wg->script(never_opens());
  auto core = make();
  core->set_relays({full_relay()});
  core->set_wg_device(device());
  core->connect("r");  // race generation 1
  core->disconnect();  // generation 2
  ASSERT_TRUE(hooks->wait_state(CoreState::idle(), kWait));
  // Reports and log lines only: a late socket hook call of the aborted attempt may still come.
  auto reports = [&] {
    std::size_t n = 0;
    for (const auto& c : hooks->calls()) n += c.kind != HostCall::Kind::protect;
    return n;
  };
  const std::size_t calls_before = reports();

  auto control = std::make_shared<testing::FakeTunnelControl>();
  // This context is never run; it only supplies the executor the fake tunnel needs. The wait for
  // the tunnel's destruction below also makes sure the tunnel does not outlive it.
  asio::io_context io;
  auto stale =
      std::make_unique<testing::FakeTunnel>(control, testing::TunnelShape{}, io.get_executor());
  CoreController::Inner::submit_from_task(
      core, RaceFinished{RaceWin{"", std::move(stale), TransportKind::wg}, 1});
  CoreController::Inner::submit_from_task(core, SessionEnded{"tunnel recv: x", 1});
  CoreController::Inner::submit_from_task(core, MigrationFinished{1, false});
  // A dropped win still owns a tunnel, so ignoring the result must release it. The test waits
  // because tunnels are destroyed on the runtime thread, not necessarily inside
  // submit_from_task().
  EXPECT_TRUE(control->wait_destroyed(kWait));
  // Had a stale result been accepted, it would have shown here: a lost session logs a line, and a
  // won race pushes settings and reports a state.
  EXPECT_EQ(reports(), calls_before);
  EXPECT_EQ(core->current_state(), CoreState::idle());
}

TEST_F(ControllerTest, ConnectingAgainToTheRacedRelayIsSilent) {
  // The 300 ms delay keeps the first race undecided until the second connect() arrives.
  fakes.wg->script(ConnectScript{300ms, std::nullopt, {}, 1});
  auto core = make();
  core->set_relays({full_relay()});
  core->set_wg_device(device());
  core->connect("r");
  core->connect("r");
  ASSERT_TRUE(hooks->wait_state(CoreState::connected("r", CoreTransport::wg), kWait));
  EXPECT_EQ(hooks->states(),
            (std::vector<CoreState>{CoreState::racing("r"),
                                    CoreState::connected("r", CoreTransport::wg)}));
  // The second connect() does cancel the first race and start another, but the state stays racing
  // "r", so the log line is the one trace the host gets.
  EXPECT_EQ(hooks->log_lines(), std::vector<std::string>{"race cancelled"});
}

TEST_F(ControllerTest, TokensAreSpentOldestFirstEvenWhenWireGuardWins) {
  const std::string t1 = token("1111111111111111"), t2 = token("2222222222222222");
  // Holding HTTP/3 back leaves WireGuard to win, so the token is spent by a race whose winner had
  // no use for it.
  fakes.h3->script(never_opens());
  auto core = make();
  core->set_relays({full_relay()});
  core->set_wg_device(device());
  core->add_access_tokens({t1, "undecodable", t2});
  EXPECT_EQ(core->access_token_count(), 3u);
  core->connect("r");
  ASSERT_TRUE(hooks->wait_state(CoreState::connected("r", CoreTransport::wg), kWait));
  // The race took t1, the oldest, which leaves "undecodable" and t2. Adding does not check a
  // token, so the bad one is counted until it is taken: asking for five returns t2 alone and still
  // empties the pool.
  EXPECT_EQ(core->access_token_count(), 2u);
  auto taken = core->take_access_tokens(5);
  ASSERT_EQ(taken.size(), 1u);  // "undecodable" is dropped silently
  EXPECT_EQ(taken[0].header_value.reveal(), t2);
  EXPECT_EQ(taken[0].key_id, "2222222222222222");
  EXPECT_EQ(core->access_token_count(), 0u);
}

TEST_F(ControllerTest, MasqueSettingsFilterDnsByFamily) {
  testing::TunnelShape v4_only{{{*IpAddress::parse("10.70.0.9"), 32}}, std::nullopt, nullptr};
  fakes.h3->script(ConnectScript{0ms, std::nullopt, v4_only, 1});
  for (bool custom : {false, true}) {
    hooks->clear();
    auto core = make();
    core->set_relays(
        {RelayConfig{"r", {ep(CoreTransport::masqueH3, "relay.example", {"203.0.113.5"})}}});
    core->add_access_tokens({token("1111111111111111")});
    if (custom) core->set_dns_servers({"192.0.2.53", "2001:db8::53", "dns.example"});
    core->connect("r");
    ASSERT_TRUE(hooks->wait_state(CoreState::connected("r", CoreTransport::masqueH3), kWait));
    std::optional<NetworkSettings> settings;
    // Later calls overwrite earlier ones, so what remains is the last settings pushed.
    for (const auto& c : hooks->calls()) {
      if (c.kind == HostCall::Kind::settings) settings = c.settings;
    }
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(
        *settings,
        (NetworkSettings{
            "203.0.113.5", {"10.70.0.9/32"}, {}, {custom ? "192.0.2.53" : "100.64.0.1"}, 1280}));
  }
}

TEST_F(ControllerTest, RaceWonAfterRelaysWereEmptiedPushesBlockingSettings) {
  fakes.wg->script(ConnectScript{200ms, std::nullopt, {}, 1});
  auto core = make();
  core->set_relays({full_relay()});
  core->set_wg_device(device());
  core->connect("r");
  // Emptying the table does not stop the running race, which still wins after its 200 ms delay.
  // The host is then told connected, but with the blocking settings in place of those from
  // device().
  core->set_relays({});
  ASSERT_TRUE(hooks->wait_state(CoreState::connected("r", CoreTransport::wg), kWait));
  std::optional<NetworkSettings> settings;
  for (const auto& c : hooks->calls()) {
    if (c.kind == HostCall::Kind::settings) settings = c.settings;
  }
  EXPECT_EQ(settings, blocking_settings());
}

TEST_F(ControllerTest, KillSwitchChangesWhileRacing) {
  fakes.wg->script(never_opens());
  auto core = make();
  core->set_relays({full_relay()});
  core->set_wg_device(device());
  core->connect("r");
  EXPECT_FALSE(core->must_block_traffic());
  // Switching on takes effect in the middle of the race, while switching off does not. That is why
  // kill_switch(), the setting, and must_block_traffic(), the rule in force, disagree a few lines
  // below until disconnect().
  core->set_kill_switch(true);
  EXPECT_TRUE(core->must_block_traffic());
  core->set_kill_switch(false);
  EXPECT_FALSE(core->kill_switch());
  EXPECT_TRUE(core->must_block_traffic());  // until the next connect from idle or failed
  core->disconnect();
  EXPECT_FALSE(core->must_block_traffic());
  core->set_kill_switch(true);
  EXPECT_TRUE(core->kill_switch());
}

TEST_F(ControllerTest, LostSessionReconnects) {
  auto core = make();
  core->set_relays({full_relay()});
  core->set_wg_device(device());
  core->connect("r");
  ASSERT_TRUE(hooks->wait_state(CoreState::connected("r", CoreTransport::wg), kWait));
  auto tunnel = fakes.wg->wait_tunnel(0, kWait);
  ASSERT_TRUE(tunnel);
  // The read error ends the session; its text gains the prefix "tunnel recv: " and then "tunnel
  // lost: " on its way to the log.
  tunnel->fail_recv(TransportError{TransportError::Unreachable, {}});
  ASSERT_TRUE(hooks->wait_log("tunnel lost: tunnel recv: network unreachable or blocked", kWait));
  ASSERT_TRUE(hooks->wait_state(CoreState::reasserting("r"), kWait));
  // The four states are racing, connected, reasserting and connected; counting them tells the
  // second connected from the first.
  ASSERT_TRUE(hooks->wait_states(4, kWait));
  EXPECT_EQ(hooks->states().back(), CoreState::connected("r", CoreTransport::wg));
  EXPECT_TRUE(tunnel->wait_destroyed(kWait));
}

TEST_F(ControllerTest, PacketFlowQueueHolds1024AndKeepsOrder) {
  auto core = make();
  auto flow = std::make_shared<RecordingFlow>();
  core->send_packets({Bytes{0x45}});  // nothing attached: dropped
  core->attach_packet_flow(flow);
  std::vector<Bytes> batch;
  for (int i = 0; i < 1500; ++i) {
    // The index is stored high byte first, so packet 300 ends in 0x01 0x2c. The largest, 1499,
    // ends in 0x05 0xdb, so the marker 0xff 0xff sent later cannot be mistaken for one of these.
    batch.push_back(Bytes{0x45, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
  }
  core->send_packets(std::move(batch));

  core->set_relays({full_relay()});
  core->set_wg_device(device());
  core->connect("r");
  auto tunnel = fakes.wg->wait_tunnel(0, kWait);
  ASSERT_TRUE(tunnel);
  // The first 1024 packets are kept and the other 476 are dropped, not the oldest ones. The marker
  // has to wait until the queue has drained, since a full queue would drop it as well.
  ASSERT_TRUE(tunnel->wait_sent(1024, kWait));
  core->send_packets({Bytes{0x45, 0xff, 0xff}});  // a marker after the queued ones
  ASSERT_TRUE(tunnel->wait_sent(1025, kWait));
  auto sent = tunnel->sent();
  ASSERT_EQ(sent.size(), 1025u);
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(sent[i],
              (Bytes{0x45, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}));
  }
  EXPECT_EQ(sent[1024], (Bytes{0x45, 0xff, 0xff}));

  // Tunnel to flow, one packet per call; an empty recv is ignored.
  tunnel->inject(Bytes{0x60, 1, 2});
  tunnel->inject(Bytes{});
  tunnel->inject(Bytes{0x45, 3});
  ASSERT_TRUE(flow->wait_packets(2, kWait));
  EXPECT_EQ(flow->packets(), (std::vector<Bytes>{{0x60, 1, 2}, {0x45, 3}}));
  auto stats = core->session_stats();
  EXPECT_EQ(stats.tx_packets, 1025u);
  // Neither the packet sent before a flow was attached nor the 476 dropped ones count. On the
  // receive side the two packets give 3 + 2 = 5 bytes, and the empty one adds nothing.
  EXPECT_EQ(stats.tx_bytes, 1025u * 3);
  EXPECT_EQ(stats.rx_packets, 2u);
  EXPECT_EQ(stats.rx_bytes, 5u);

  // Disconnecting tears down, then removes the settings and reports idle; the device is
  // detached, so later host packets go nowhere.
  hooks->clear();
  core->disconnect();
  // Read without waiting, because disconnect() makes all three calls before it returns.
  std::vector<HostCall> calls = hooks->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].line, "tunnel torn down");
  EXPECT_EQ(calls[1].kind, HostCall::Kind::settings);
  EXPECT_FALSE(calls[1].settings.has_value());
  EXPECT_EQ(calls[2].state, CoreState::idle());
  EXPECT_FALSE(calls[2].must_block);
  core->send_packets({Bytes{0x45}});
  // Waiting for the tunnel to be gone first means a late forward of the packet above would already
  // show in the count that follows.
  EXPECT_TRUE(tunnel->wait_destroyed(kWait));
  EXPECT_EQ(tunnel->sent().size(), 1025u);
}

TEST_F(ControllerTest, TunnelWithoutAddressesAndNoDeviceGetsNoSettings) {
  auto core = make();
  core->set_relays({RelayConfig{"r", {ep(CoreTransport::masqueH2, "192.0.2.80")}}});
  core->add_access_tokens({token("1111111111111111")});
  core->connect("r");
  ASSERT_TRUE(hooks->wait_state(CoreState::connected("r", CoreTransport::masqueH2), kWait));
  const auto calls = hooks->calls();
  auto settings = std::find_if(calls.begin(), calls.end(), [](const HostCall& c) {
    return c.kind == HostCall::Kind::settings;
  });
  // The settings call is still made, but without a value; leaving it out altogether would fail
  // here.
  ASSERT_NE(settings, calls.end());
  EXPECT_FALSE(settings->settings.has_value());
}

TEST_F(ControllerTest, AttachTunFdRefusesBadDescriptors) {
  auto core = make();
  auto bad = core->attach_tun_fd(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), (CoreError{CoreError::InvalidFd, "Bad file descriptor (os error 9)"}));

  // Covers a number that was a real descriptor and has since been closed, which must give the same
  // error as -1.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  auto closed = core->attach_tun_fd(fds[0]);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), (CoreError{CoreError::InvalidFd, "Bad file descriptor (os error 9)"}));
}

TEST_F(ControllerTest, DescriptorDeviceFramesPacketsWithTheirFamily) {
  int sv[2];
  // SOCK_SEQPACKET keeps message boundaries, so each recv() returns exactly one frame and each
  // send() arrives as one, as on a tunnel device.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  auto core = make();
  ASSERT_TRUE(core->attach_tun_fd(sv[0]).ok());
  core->set_relays({full_relay()});
  core->set_wg_device(device());
  core->connect("r");
  auto tunnel = fakes.wg->wait_tunnel(0, kWait);
  ASSERT_TRUE(tunnel);

  tunnel->inject(Bytes{0x60, 0xaa});
  tunnel->inject(Bytes{0x45, 0xbb});
  std::uint8_t frame[64];
  ASSERT_EQ(::recv(sv[1], frame, sizeof frame, 0), 6);
  // The upper half of the packet's first byte selects the family: 6 gives 30 and 4 gives 2. It
  // goes out as four bytes, high byte first, so a packet of 2 bytes makes a frame of 6.
  EXPECT_EQ(Bytes(frame, frame + 6), (Bytes{0, 0, 0, 30, 0x60, 0xaa}));
  ASSERT_EQ(::recv(sv[1], frame, sizeof frame, 0), 6);
  EXPECT_EQ(Bytes(frame, frame + 6), (Bytes{0, 0, 0, 2, 0x45, 0xbb}));

  // Device to tunnel: the header is stripped; a frame of up to 4 bytes is an empty packet.
  const std::uint8_t up[] = {0, 0, 0, 2, 0x45, 0x01, 0x02};
  ASSERT_EQ(::send(sv[1], up, sizeof up, 0), 7);
  const std::uint8_t short_frame[] = {0, 0};
  ASSERT_EQ(::send(sv[1], short_frame, sizeof short_frame, 0), 2);
  ASSERT_TRUE(tunnel->wait_sent(2, kWait));
  EXPECT_EQ(tunnel->sent(), (std::vector<Bytes>{{0x45, 0x01, 0x02}, {}}));

  // The peer closing its end is a read failure: the session drops the device and goes on.
  ::close(sv[1]);
  ASSERT_TRUE(hooks->wait_log("device read failed, detaching: unexpected end of file", kWait));
  EXPECT_EQ(core->current_state(), CoreState::connected("r", CoreTransport::wg));
}

// The controller is a member here so that connect_h3() can set it up for the test body, and the
// test keeps the migrator to script it and count its calls after the connection is made.
class MigrationTest : public ControllerTest {
 protected:
  void TearDown() override {
    // Unlike a local, a member outlives the test body. It must be released before the base class
    // waits for released controllers, or that wait could not succeed.
    core.reset();
    ControllerTest::TearDown();
  }
  void connect_h3() {
    migrator = std::make_shared<testing::FakeMigrator>();
    testing::TunnelShape shape{{{*IpAddress::parse("10.70.0.9"), 32}}, std::nullopt, migrator};
    fakes.h3->script(ConnectScript{0ms, std::nullopt, shape, 1});
    core = make();
    core->set_relays(
        {RelayConfig{"r", {ep(CoreTransport::masqueH3, "relay.example", {"203.0.113.5"})}}});
    // Each race spends a token, so the second one is there for the reconnect that follows a failed
    // migration.
    core->add_access_tokens({token("1111111111111111"), token("2222222222222222")});
    core->connect("r");
    ASSERT_TRUE(hooks->wait_state(CoreState::connected("r", CoreTransport::masqueH3), kWait));
  }
  std::shared_ptr<testing::FakeMigrator> migrator;
  std::shared_ptr<CoreController> core;
};

TEST_F(MigrationTest, SuccessKeepsTheTunnelAndReportsNothing) {
  connect_h3();
  migrator->script({10ms, std::nullopt});
  const std::size_t states = hooks->states().size();
  core->path_changed();
  // A successful move changes no state, so the log line is the sign to wait for before comparing
  // the counts.
  ASSERT_TRUE(hooks->wait_log("tunnel moved to the new network path", kWait));
  EXPECT_EQ(hooks->states().size(), states);
  EXPECT_FALSE(fakes.h3->tunnels()[0]->destroyed());
}

TEST_F(MigrationTest, WindowIsNotExtendedByLaterPathChanges) {
  connect_h3();
  // The migration itself cannot finish in time, so the end of the window is what makes it fail.
  migrator->script({60s, std::nullopt});
  const auto start = std::chrono::steady_clock::now();
  core->path_changed();
  std::this_thread::sleep_for(1300ms);  // a second change late in the window
  core->path_changed();
  ASSERT_TRUE(hooks->wait_log("tunnel migration failed; reconnecting", kWait));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 1500ms);
  EXPECT_LT(elapsed, 2700ms);  // a fresh window would end at 2.8 s
  // The second path change does start another migration attempt; it just does not move the
  // deadline set by the first one.
  EXPECT_EQ(migrator->calls(), 2);
  ASSERT_TRUE(hooks->wait_state(CoreState::reasserting("r"), kWait));
}

// Connected over HTTP/3 to a tunnel that offers no migrator: the path change is carried out as a
// migration that cannot happen, so the tunnel is lost at once, silently, and the next race no
// longer puts HTTP/3 first.
TEST_F(MigrationTest, PathChangeWithoutMigratorReconnects) {
  // With WireGuard and HTTP/2 failing at once, HTTP/3 wins wherever it stands in the order, so the
  // order has to be read from the attempt times.
  fakes.wg->script(fails());
  fakes.h2->script(fails());
  testing::TunnelShape no_migrator{{{*IpAddress::parse("10.70.0.9"), 32}}, std::nullopt, nullptr};
  fakes.h3->script(ConnectScript{0ms, std::nullopt, no_migrator, 1});
  core = make();
  core->set_relays({full_relay()});
  core->set_wg_device(device());
  core->add_access_tokens({token("1111111111111111"), token("2222222222222222")});
  core->connect("r");
  ASSERT_TRUE(hooks->wait_state(CoreState::connected("r", CoreTransport::masqueH3), kWait));
  // WireGuard was also tried once in the first race, so entry 1 of its connects belongs to the
  // reconnect.
  ASSERT_EQ(fakes.wg->connects().size(), 1u);

  core->path_changed();
  ASSERT_TRUE(hooks->wait_state(CoreState::reasserting("r"), kWait));
  ASSERT_TRUE(fakes.h3->tunnels()[0]->wait_destroyed(kWait));
  // Polled because the attempts start on the worker after reasserting is reported. Once HTTP/3 has
  // its second attempt, the earlier WireGuard one is recorded too and can be checked directly.
  ASSERT_TRUE(eventually([&] { return fakes.h3->connects().size() == 2; }));
  ASSERT_EQ(fakes.wg->connects().size(), 2u);
  EXPECT_LT(fakes.wg->connects()[1].at, fakes.h3->connects()[1].at);
  for (const auto& line : hooks->log_lines()) {
    EXPECT_NE(line, "tunnel migration failed; reconnecting");
    EXPECT_NE(line, "tunnel moved to the new network path");
  }
}

}  // namespace
}  // namespace veskar
