/*
 * Checks how relay documents become probe targets, how passes are run, reused and cancelled, and
 * how the fastest relay is picked. Two kinds of connection are used: real sockets on loopback,
 * which need the Qt event loop and real time, and scripted coroutines that finish when the manual
 * clock is advanced. Tests on the manual clock spawn a pass, advance the clock, then drain the
 * main loop before looking at the results. Several end by advancing past the time limit so that
 * timers left from finished connections run out while the probe and clock still exist.
 */
#include "app/home/latency_probe.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "platform/unique_fd.h"

namespace veskar {
namespace {

using app::ManualAppClock;
using Millis = std::optional<std::int64_t>;

// A loopback TCP port: listening (connections complete in the backlog) or bound and closed.
struct LoopbackPort {
  // The port in the address is zero, so the kernel picks a free one at bind and getsockname reads
  // it back. Without listening, the descriptor is closed when the constructor ends and connections
  // to that port are refused.
  explicit LoopbackPort(bool listening) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    if (listening) {
      // Nobody calls accept, so the backlog must hold every connection a test makes; the largest
      // makes 500.
      EXPECT_EQ(::listen(fd.get(), 1024), 0);
      listener = std::move(fd);
    }
  }
  ProbeTarget target() const { return {QStringLiteral("127.0.0.1"), port}; }
  std::uint16_t port = 0;
  UniqueFd listener;
};

// Descriptors the process holds.
int openDescriptors() {
  // The count includes the two dot entries and the directory's own descriptor, three extra each
  // time, which cancel out when two counts are compared.
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++count;
    ::closedir(dir);
  }
  return count;
}

// Runs the main loop until `body` ends.
void run(std::function<QCoro::Task<>()> body) {
  // Real sockets report through Qt events, so the loop below processes them until the task is
  // done, waking at least about every 50 ms.
  auto handle = app::spawn([body](app::CancelToken) { return body(); });
  while (!handle.done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

TEST(ProbeTarget, FromRelaysDocument) {
  struct Row {
    const char* json;
    std::map<QString, ProbeTarget> expected;
  };
  // In the first row se-sto-1 passes over its wg endpoint and takes the first listed address of
  // its first masque_h2 one. An empty or missing address list falls back to the host, and de-fra-1
  // gets no target because the transport must match exactly, including case. The second row
  // repeats an id and the later entry wins. In the third, a bad port on relay b also costs relay a
  // its target.
  const Row rows[] = {
      {R"([{"relayId":"se-sto-1","wgPublicKey":"k","endpoints":[
           {"transport":"wg","host":"10.0.0.9","port":51820},
           {"transport":"masque_h2","host":"sto.example","port":443,"addrs":["192.0.2.1","192.0.2.2"]},
           {"transport":"masque_h2","host":"192.0.2.3","port":8443}]},
          {"relayId":"us-nyc-1","endpoints":[{"transport":"masque_h2","host":"nyc.example","port":443,"addrs":[]}]},
          {"relayId":"us-lax-1","endpoints":[{"transport":"masque_h2","host":"lax.example","port":444}]},
          {"relayId":"de-fra-1","endpoints":[{"transport":"masque_h3","host":"h","port":1},
                                             {"transport":"MASQUE_H2","host":"h","port":2}]}])",
       {{"se-sto-1", {"192.0.2.1", 443}},
        {"us-nyc-1", {"nyc.example", 443}},
        {"us-lax-1", {"lax.example", 444}}}},
      {R"([{"relayId":"a","endpoints":[{"transport":"masque_h2","host":"h","port":1}]},
          {"relayId":"a","endpoints":[{"transport":"masque_h2","host":"later","port":2}]}])",
       {{"a", {"later", 2}}}},
      {R"([{"relayId":"a","endpoints":[{"transport":"masque_h2","host":"h","port":1}]},
          {"relayId":"b","endpoints":[{"transport":"wg","host":"h","port":70000}]}])",
       {}},
      {R"([{"relayId":"a","endpoints":[{"transport":"masque_h2","host":"h"}]}])", {}},
      {R"([{"relayId":"a","endpoints":[{"transport":"masque_h2","host":"h","port":"443"}]}])", {}},
      {R"({"relays":[]})", {}},
      {"not json", {}},
  };
  for (const Row& r : rows)
    EXPECT_EQ(ProbeTarget::targets(QByteArray(r.json)), r.expected) << r.json;
}

TEST(LatencyProbe, RealConnectionsOnLoopback) {
  ManualAppClock clock;
  LatencyProbe probe(clock);
  LoopbackPort open(true), closed(false);
  const QStringList ids = {"open", "closed", "untargeted"};
  const std::map<QString, ProbeTarget> targets = {{"open", open.target()},
                                                  {"closed", closed.target()}};
  run([&]() -> QCoro::Task<> { co_await probe.measure(ids, targets); });
  ASSERT_EQ(probe.metrics.get().size(), 2u) << "a relay without a target is never measured";
  EXPECT_TRUE(probe.metrics.get().at("open").latencyMs.has_value());
  // A refused connection leaves an entry without a latency, unlike the untargeted relay, which has
  // no entry.
  EXPECT_EQ(probe.metrics.get().at("closed"), RelayMetrics{});
  EXPECT_FALSE(probe.isMeasuring.get());
  // The manual clock stood still during the real connections, so the recorded end equals the
  // current time.
  EXPECT_EQ(probe.measuredAt(), clock.now());
  EXPECT_EQ(probe.fastestRelay({"closed", "open"}), "open");
  clock.advance(LatencyProbe::limitSeconds);  // the unused time limits run out
}

TEST(LatencyProbe, ManyRelaysStayWithinAFewDescriptors) {
  ManualAppClock clock;
  LatencyProbe probe(clock);
  // One listener serves every relay; what is counted here is the probe's own sockets.
  LoopbackPort open(true);
  QStringList ids;
  std::map<QString, ProbeTarget> targets;
  for (int i = 0; i < 500; ++i) {
    ids << QStringLiteral("r-%1").arg(i);
    targets[ids.back()] = open.target();
  }
  const int openFds = openDescriptors();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // Room for about 100 more descriptors: enough for 32 connections at a time, but not for 500
  // sockets opened together or left open after their result.
  tight.rlim_cur = openFds + 100;  // far fewer than the relays
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  run([&]() -> QCoro::Task<> { co_await probe.measure(ids, targets); });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(probe.metrics.get().size(), 500u);
  int answered = 0;
  // Each true adds one, so 500 means that no attempt failed for want of a descriptor.
  for (const auto& [id, m] : probe.metrics.get()) answered += m.latencyMs.has_value();
  EXPECT_EQ(answered, 500);
  clock.advance(LatencyProbe::limitSeconds);
}

// Connections answered by the manual clock: each id's latency after its delay, counted per id.
struct ScriptedConnect {
  ManualAppClock* clock;
  std::map<std::uint16_t, double> delays;  // by port; missing: 1 s
  std::shared_ptr<std::vector<std::uint16_t>> calls =
      std::make_shared<std::vector<std::uint16_t>>();

  LatencyProbe::Connect operation() {
    // The closure copies the clock pointer and delays, so it does not depend on this struct
    // staying alive. The call list is shared instead, which lets the test see calls made later.
    return [clock = clock, delays = delays, calls = calls](
               ProbeTarget target, app::CancelToken) -> QCoro::Task<Millis> {
      calls->push_back(target.port);
      const auto it = delays.find(target.port);
      const double seconds = it == delays.end() ? 1 : it->second;
      co_await clock->sleep(seconds);
      // The reported latency is the scripted delay in milliseconds: 0.04 s gives 40.
      co_return static_cast<std::int64_t>(seconds * 1000);
    };
  }
};

std::map<QString, ProbeTarget> targetsFor(const QStringList& ids) {
  std::map<QString, ProbeTarget> out;
  // Ports count up from 1 in list order, so a port identifies its relay in the delays and in the
  // call log.
  for (int i = 0; i < ids.size(); ++i) out[ids[i]] = {"h", static_cast<std::uint16_t>(i + 1)};
  return out;
}

TEST(LatencyProbe, TimeLimitDecidesOnceAndLateAnswersAreDropped) {
  ManualAppClock clock;
  // The answer takes 10 s against a limit of 3 s.
  ScriptedConnect scripted{&clock, {{1, 10.0}}};
  LatencyProbe probe(clock, scripted.operation());
  int changes = 0;
  probe.metrics.observe([&](const auto&) { ++changes; });
  bool ended = false;
  const QStringList ids = {"slow"};
  const auto targets = targetsFor(ids);
  app::spawn([&](app::CancelToken) -> QCoro::Task<> {
    co_await probe.measure(ids, targets);
    ended = true;
  });
  // Already true here: the spawned pass runs up to its first wait before spawn returns.
  EXPECT_TRUE(probe.isMeasuring.get());
  clock.advance(LatencyProbe::limitSeconds);
  app::drainMainLoop();
  EXPECT_TRUE(ended);
  EXPECT_EQ(probe.metrics.get().at("slow"), RelayMetrics{});
  // Carries the clock past the 10 s mark, where the scripted connection produces its late value.
  clock.advance(10);
  app::drainMainLoop();
  // One change in total: the timeout stored an entry, and the late answer added nothing.
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(probe.metrics.get().at("slow"), RelayMetrics{});
}

TEST(LatencyProbe, FullPassesAreReusedForAMinuteWithTopUps) {
  ManualAppClock clock;
  // Port 1, relay a, answers in 40 ms. Port 2, relay b, needs 5 s and misses the limit. Port 3,
  // relay c, has no entry and takes the default 1 s.
  ScriptedConnect scripted{&clock, {{1, 0.04}, {2, 5.0}}};
  LatencyProbe probe(clock, scripted.operation());
  const auto targets = targetsFor({"a", "b", "c"});
  const auto pass = [&](QStringList ids) {
    app::spawn([&probe, ids, &targets](app::CancelToken) -> QCoro::Task<> {
      co_await probe.measure(ids, targets);
    });
    // Each pass moves the clock by 3 s, long enough for every connection to answer or run into the
    // limit.
    clock.advance(LatencyProbe::limitSeconds);
    app::drainMainLoop();
  };
  pass({"a", "b"});
  const auto fullPassEnd = probe.measuredAt();
  ASSERT_TRUE(fullPassEnd);
  EXPECT_EQ(probe.metrics.get().at("a").latencyMs, 40);
  EXPECT_EQ(probe.metrics.get().at("b"), RelayMetrics{}) << "timed out";
  EXPECT_EQ(*scripted.calls, (std::vector<std::uint16_t>{1, 2}));

  pass({"a", "b", "c"});  // only the new relay; the timed-out one is not retried
  EXPECT_EQ(*scripted.calls, (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(probe.metrics.get().at("c").latencyMs, 1000);
  // The top-up did not renew the time, so the minute still counts from the first pass.
  EXPECT_EQ(probe.measuredAt(), fullPassEnd);

  int measuring = 0;
  probe.isMeasuring.observe([&](const bool&) { ++measuring; });
  pass({"a", "b", "c"});
  EXPECT_EQ(measuring, 0) << "nothing new: returns at once";
  EXPECT_EQ(scripted.calls->size(), 3u);

  pass({"c"});  // pruned to one entry, still fresh: nothing to do
  // Unlisted entries are dropped even though the pass itself has nothing to measure.
  EXPECT_EQ(probe.metrics.get().size(), 1u);
  EXPECT_EQ(scripted.calls->size(), 3u);

  // Adds a full minute to the seconds the earlier passes took, so the first pass is now too old to
  // reuse.
  clock.advance(LatencyProbe::reuseSeconds);
  pass({"b", "a"});
  EXPECT_EQ(scripted.calls->size(), 5u) << "stale: every relay again";
  EXPECT_GT(*probe.measuredAt(), *fullPassEnd);

  // An empty list prunes every entry.
  pass({});
  EXPECT_TRUE(probe.metrics.get().empty());
  clock.advance(10);
}

TEST(LatencyProbe, CancelEndsThePassAtOnceAndStoresNothing) {
  ManualAppClock clock;
  // Connections that end only when told to stop, with a value that must not be stored.
  int open = 0, stopped = 0;
  LatencyProbe probe(clock, [&](ProbeTarget, app::CancelToken cancel) -> QCoro::Task<Millis> {
    ++open;
    app::Completion stop;
    const auto registration = cancel.onCancel([&stopped, stop] {
      ++stopped;
      stop.finish();
    });
    // Waits on the cancel alone, so without one the attempt would end at the time limit.
    co_await stop.wait();
    co_return 5;
  });
  app::CancelToken cancel;
  const QStringList ids = {"a", "b"};
  const auto targets = targetsFor(ids);
  bool ended = false;
  app::spawn([&](app::CancelToken) -> QCoro::Task<> {
    co_await probe.measure(ids, targets, cancel);
    ended = true;
  });
  // Both workers have opened their connection before spawn returns, with no need to run the loop.
  ASSERT_EQ(open, 2);
  EXPECT_TRUE(probe.isMeasuring.get());
  cancel.cancel();
  app::drainMainLoop();  // no time passes
  // The pass's token reached each connection, and each then returned 5. The empty metrics below
  // show that the worker checked for the cancel before storing.
  EXPECT_EQ(stopped, 2);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(probe.isMeasuring.get());
  EXPECT_TRUE(probe.metrics.get().empty());
  // A cancelled pass leaves no time behind, so the next one is a full pass.
  EXPECT_FALSE(probe.measuredAt());
  clock.advance(LatencyProbe::limitSeconds);  // the unused time limits run out
  EXPECT_TRUE(probe.metrics.get().empty());
}

TEST(LatencyProbe, CancelClosesARealConnectionStillOpening) {
  // A listener whose accept queue is full: the kernel drops further handshakes, so the probe's
  // connection keeps opening.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // On Linux a backlog of 0 still queues one connection, so the four fillers below are enough to
  // fill it.
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so a filler whose handshake is dropped returns at once instead of hanging the
    // test.
    fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    (void)::connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&addr), len);
  }

  ManualAppClock clock;
  LatencyProbe probe(clock);
  app::CancelToken cancel;
  const QStringList ids = {"full"};
  const std::map<QString, ProbeTarget> targets = {
      {"full", {QStringLiteral("127.0.0.1"), ntohs(addr.sin_port)}}};
  // Counted after the listener and fillers are open, so the difference below is the probe's socket
  // alone.
  const int before = openDescriptors();
  bool ended = false;
  app::spawn([&](app::CancelToken) -> QCoro::Task<> {
    co_await probe.measure(ids, targets, cancel);
    ended = true;
  });
  // Waits 200 ms of real time, since a real socket does not follow the manual clock. The
  // clock-driven limit cannot fire meanwhile, and the probe's real timer needs 3 s.
  QElapsedTimer opening;
  opening.start();
  while (opening.elapsed() < 200) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_FALSE(ended) << "the connection should still be opening";
  EXPECT_EQ(openDescriptors(), before + 1);

  cancel.cancel();
  app::drainMainLoop();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(probe.isMeasuring.get());
  // The socket is closed as part of ending the pass, not at some later turn of the event loop.
  EXPECT_EQ(openDescriptors(), before) << "the connection is closed";
  EXPECT_TRUE(probe.metrics.get().empty());
  clock.advance(LatencyProbe::limitSeconds);
}

TEST(LatencyProbe, FastestPrefersTheEarlierIdOnTies) {
  ManualAppClock clock;
  LatencyProbe probe(clock);
  // Relay c was tried without success, and x in the rows below has no entry; both are passed over.
  probe.metrics = {{"a", {40}}, {"b", {40}}, {"c", {std::nullopt}}, {"d", {39}}};
  struct Row {
    QStringList ids;
    std::optional<QString> fastest;
  };
  // The first two rows hold the same tie at 40 in both orders, and the earlier id wins each time.
  // In the third, d comes later but wins with 39. The last two have nothing measured to choose
  // from.
  for (const Row& r : {Row{{"b", "a"}, "b"}, Row{{"a", "b"}, "a"}, Row{{"a", "d"}, "d"},
                       Row{{"c", "x"}, std::nullopt}, Row{{}, std::nullopt}})
    EXPECT_EQ(probe.fastestRelay(r.ids), r.fastest) << r.ids.join(",").toStdString();
}

}  // namespace
}  // namespace veskar
