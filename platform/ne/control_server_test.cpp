// The control socket end to end: the client library against the real server on a real socket,
// peers running as real unprivileged uids (in and outside group "veskar"), and bad input that
// must end only its own connection.
#include "platform/ne/control_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <grp.h>
#include <poll.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include "platform/dispatch/serial_queue.h"
#include "platform/ne/client.h"
#include "platform/ne/frame.h"
#include "platform/ne/polkit_authoriser.h"
#include "platform/notify.h"
#include "platform/random.h"
#include "platform/testing/child_process.h"
#include "platform/testing/fake_provider.h"
#include "platform/testing/polkit_double.h"
#include "platform/testing/serial_executor.h"
#include "platform/testing/system_accounts.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"
#include "platform/unique_fd.h"

namespace veskar::ne {
namespace {

using veskar::testing::ChildProcess;
using veskar::testing::HeldChildProcess;
using veskar::testing::SystemAccounts;

// Longest any step of a child waits for an answer or event.
constexpr auto kWait = std::chrono::seconds(10);

Executor inline_executor() {
  return [](std::function<void()> f) { f(); };
}

// Blocking helpers over the client, for children and the parent alike.
template <class T>
std::optional<T> await(const std::function<void(std::function<void(T)>)>& call) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  call([promise](T value) { promise->set_value(std::move(value)); });
  if (future.wait_for(kWait) != std::future_status::ready) return std::nullopt;
  return future.get();
}

class EventLog {
 public:
  std::function<void(const Event&)> handler() {
    return [this](const Event& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  bool wait_status(Status s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] {
      for (const auto& e : events_) {
        if (e.kind == Event::Kind::status && e.status.status == s) return true;
      }
      return false;
    });
  }
  bool wait_kind(Event::Kind kind, const std::string& name = {}) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] {
      for (const auto& e : events_) {
        if (e.kind == kind && e.name == name) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

Profile sample_profile() {
  Profile p;
  p.localizedDescription = "VESKAR";
  p.isEnabled = true;
  TunnelProtocol proto;
  proto.providerBundleIdentifier = "com.veskar.ios.tunnel";
  proto.serverAddress = "VESKAR";
  proto.providerConfiguration["killSwitch"] = Value(true);
  p.protocolConfiguration = proto;
  return p;
}

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unprivileged peers must reach the socket inside the test's folder.
    ::chmod(tmp_.path().c_str(), 0755);
    log_ = std::make_shared<veskar::testing::FakeProviderLog>();
    providers_.add(ProfileKind::packetTunnel, veskar::testing::fake_provider_factory(log_));
    store_ = std::make_unique<ProfileStore>(tmp_ / "profiles");
    sessions_ = std::make_unique<SessionManager>(queue_, *store_, providers_, network_);
    options_.socket = tmp_ / "run" / "control.sock";
    options_.build = "42";
    options_.shortVersion = "0.1.0";
    sessions_->setStatusObserver(
        [this](uid_t owner, const std::string& id, const SessionStatus& s) {
          if (server_) server_->broadcastStatus(owner, id, s);
        });
  }
  // The socket takes the group that exists when it is made, so tests that need the group make
  // it first; tests change options_ before.
  void start_server() {
    if (!server_) server_ = std::make_unique<ControlServer>(options_, queue_, *store_, *sessions_);
    auto started = server_->start();
    ASSERT_TRUE(started) << started.error();
    ::chmod((tmp_ / "run").c_str(), 0755);
  }
  void TearDown() override {
    if (server_) server_->stop();
    queue_.sync([] {});
  }
  std::filesystem::path socket() const { return tmp_ / "run" / "control.sock"; }

  veskar::testing::TempDir tmp_;
  dispatch::SerialQueue queue_{"com.veskar.test.tunneld"};
  ProviderRegistry providers_;
  veskar::testing::FakeSessionNetwork network_;
  std::shared_ptr<veskar::testing::FakeProviderLog> log_;
  std::unique_ptr<ProfileStore> store_;
  std::unique_ptr<SessionManager> sessions_;
  ControlServer::Options options_;
  std::unique_ptr<ControlServer> server_;
};

// Exit codes of the member child name the step that failed.
int member_script(const std::string& user, const std::filesystem::path& socket,
                  const std::string& root_profile) {
  if (!SystemAccounts::become(user)) return 10;
  EventLog events;  // outlives the client, whose reader thread delivers into it
  Client client(inline_executor(), socket);
  client.subscribe(events.handler());
  auto hello = await<Result<Hello, Error>>([&](auto done) { client.hello(done); });
  if (!hello || !*hello || (*hello)->uid != ::getuid() || (*hello)->build != "42") return 11;
  auto saved =
      await<Result<Profile, Error>>([&](auto done) { client.saveProfile(sample_profile(), done); });
  if (!saved || !*saved || (*saved)->revision != 1) return 12;
  std::string id = (*saved)->identifier;
  auto loaded = await<Result<std::vector<Profile>, Error>>(
      [&](auto done) { client.loadProfiles(ProfileKind::packetTunnel, done); });
  if (!loaded || !*loaded || (*loaded)->size() != 1 || (**loaded)[0] != **saved) return 13;
  ValueDictionary options;
  options["veskar.startedBy"] = Value("app");
  options["veskar.secrets"] = Value(Bytes{1, 2, 3});
  auto started =
      await<std::optional<Error>>([&](auto done) { client.startSession(id, options, done); });
  if (!started || *started) return 14;
  if (!events.wait_status(Status::connecting) || !events.wait_status(Status::connected)) return 15;
  auto reply = await<Result<std::optional<Bytes>, Error>>([&](auto done) {
    client.sendProviderMessage(id, Bytes{'p', 'i', 'n', 'g'}, done);
  });
  if (!reply || !*reply || !**reply || ***reply != Bytes{'p', 'i', 'n', 'g'}) return 16;
  auto stopped = await<std::optional<Error>>([&](auto done) { client.stopSession(id, done); });
  if (!stopped || *stopped || !events.wait_status(Status::disconnected)) return 17;
  // Another uid's profile is neither listed nor startable.
  auto foreign = await<std::optional<Error>>(
      [&](auto done) { client.startSession(root_profile, std::nullopt, done); });
  if (!foreign || !*foreign || (*foreign)->code != 1) return 18;
  auto status = await<Result<SessionStatus, Error>>(
      [&](auto done) { client.sessionStatus(root_profile, done); });
  if (!status || !*status || (*status)->status != Status::invalid) return 19;
  return 0;
}

int outsider_script(const std::string& user, const std::filesystem::path& socket,
                    ControlErrorCode expected) {
  if (!SystemAccounts::become(user)) return 10;
  Client client(inline_executor(), socket);
  auto hello = await<Result<Hello, Error>>([&](auto done) { client.hello(done); });
  if (!hello || *hello || hello->error().code != static_cast<std::int64_t>(expected)) return 11;
  auto saved =
      await<Result<Profile, Error>>([&](auto done) { client.saveProfile(sample_profile(), done); });
  if (!saved || *saved) return 12;
  return 0;
}

TEST_F(ControlServerTest, GroupMemberDrivesItsOwnProfilesAndOutsidersAreRefused) {
  if (!SystemAccounts::available()) GTEST_SKIP() << "needs root and useradd to create test peers";
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the peers are forked children that start threads, which ThreadSanitizer refuses";
#endif
  SystemAccounts accounts;
  ASSERT_TRUE(accounts.group("veskar"));
  std::string suffix = std::to_string(::getpid() % 100000);
  std::string member = "vkm" + suffix, outsider = "vko" + suffix;
  auto member_uid = accounts.user(member, "veskar");
  auto outsider_uid = accounts.user(outsider);
  ASSERT_TRUE(member_uid && outsider_uid);
  start_server();

  // The socket: root and the group only.
  struct stat st {};
  ASSERT_EQ(::stat(socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, ::getgrnam("veskar")->gr_gid);

  auto root_profile = store_->save(0, sample_profile());
  ASSERT_TRUE(root_profile);
  {
    ChildProcess child([&] { return member_script(member, socket(), root_profile->identifier); });
    EXPECT_EQ(child.wait(), 0);
  }
  auto mine = store_->load(*member_uid, ProfileKind::packetTunnel);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->size(), 1u);
  queue_.sync([] {});
  ASSERT_EQ(log_->startOptions.size(), 1u);
  ASSERT_TRUE(log_->startOptions[0]);
  EXPECT_EQ(log_->startOptions[0]->at("veskar.secrets"), Value(Bytes{1, 2, 3}));
  EXPECT_EQ(log_->stopReasons, (std::vector<StopReason>{StopReason::userInitiated}));

  // The socket's mode keeps an outsider out; with the mode opened up by mistake the peer check
  // still refuses it, and nothing it asks for is done. Either way the client says it was refused.
  for (auto [mode, expected] :
       {std::pair(0660, ControlErrorCode::refused), std::pair(0666, ControlErrorCode::refused)}) {
    SCOPED_TRACE(mode);
    ::chmod(socket().c_str(), static_cast<mode_t>(mode));
    ChildProcess child([&] { return outsider_script(outsider, socket(), expected); });
    EXPECT_EQ(child.wait(), 0);
  }
  auto owners = store_->owners();
  EXPECT_EQ(std::count(owners.begin(), owners.end(), *outsider_uid), 0);
}

// With the package's polkit step, users outside the group are admitted only while polkit
// authorises the control action, and then only for their own profiles; members are never asked
// about.
TEST_F(ControlServerTest, OutsidersNeedPolkitAndMembersAreNeverAskedAbout) {
  if (!SystemAccounts::available()) GTEST_SKIP() << "needs root and useradd to create test peers";
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the peers are forked children that start threads, which ThreadSanitizer refuses";
#endif
  veskar::testing::PolkitDouble polkit;
  if (!polkit.ready()) GTEST_SKIP() << "no dbus-daemon or python3-dbusmock";
  SystemAccounts accounts;
  ASSERT_TRUE(accounts.group("veskar"));
  std::string suffix = std::to_string(::getpid() % 100000);
  std::string member = "vpm" + suffix, outsider = "vpo" + suffix;
  auto member_uid = accounts.user(member, "veskar");
  auto outsider_uid = accounts.user(outsider);
  ASSERT_TRUE(member_uid && outsider_uid);
  options_.authoriser =
      std::make_shared<PolkitAuthoriser>(PolkitAuthority::Options{polkit.address(), kWait / 2});
  options_.socketMode = 0666;
  start_server();
  struct stat st {};
  ASSERT_EQ(::stat(socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  auto root_profile = store_->save(0, sample_profile());
  ASSERT_TRUE(root_profile);

  {
    ChildProcess child(
        [&] { return outsider_script(outsider, socket(), ControlErrorCode::refused); });
    EXPECT_EQ(child.wait(), 0);
  }
  const auto refused = polkit.questions();
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused[0].action, kControlAction);
  EXPECT_EQ(refused[0].details.at("uid:i"), static_cast<std::int64_t>(*outsider_uid));

  {
    ChildProcess child([&] { return member_script(member, socket(), root_profile->identifier); });
    EXPECT_EQ(child.wait(), 0);
  }
  EXPECT_EQ(polkit.questions().size(), refused.size()) << "a member was asked about";

  ASSERT_TRUE(polkit.allow({kControlAction}));
  {
    ChildProcess child([&] { return member_script(outsider, socket(), root_profile->identifier); });
    EXPECT_EQ(child.wait(), 0);
  }
  auto theirs = store_->load(*outsider_uid, ProfileKind::packetTunnel);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->size(), 1u);
  EXPECT_GT(polkit.questions().size(), refused.size());
}

// A raw connection for bad input.
int raw_connect(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the server sends until it closes, cut into frames.
std::vector<ValueDictionary> read_until_closed(int fd) {
  FrameReader reader;
  std::vector<ValueDictionary> frames;
  std::uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (reader.feed(std::span(buf, static_cast<std::size_t>(n)), frames) !=
        FrameReader::Status::ok) {
      break;
    }
  }
  return frames;
}

TEST_F(ControlServerTest, BadFramesEndOnlyTheirOwnConnection) {
  start_server();
  Client healthy(inline_executor(), socket());
  auto before = await<Result<Hello, Error>>([&](auto done) { healthy.hello(done); });
  ASSERT_TRUE(before && *before);

  std::vector<std::uint8_t> random(4096);
  random_bytes(random);
  std::string noise(4, '\0');
  noise[2] = 0x10;  // 4096 bytes follow
  noise.append(random.begin(), random.end());
  std::string huge(4, '\0');
  huge[1] = 0x20;  // 2 MiB announced
  huge += std::string(64 * 1024, '{');
  struct Row {
    const char* name;
    std::string bytes;
    const char* why;
  } rows[] = {
      {"2 MiB frame", huge, "frame too large"},
      {"random bytes", noise, "malformed frame"},
      {"not an object", std::string("\0\0\0\2[]", 6), "malformed frame"},
      {"no operation", encode_frame(ValueDictionary{{"id", Value(3)}}), "missing operation"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int fd = raw_connect(socket());
    ASSERT_GE(fd, 0);
    ::send(fd, row.bytes.data(), row.bytes.size(), MSG_NOSIGNAL);
    auto frames = read_until_closed(fd);
    ::close(fd);
    ASSERT_EQ(frames.size(), 1u);
    auto error = error_from_value(frames[0].at("error"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kControlErrorDomain);
    EXPECT_EQ(error->description, row.why);
  }
  // The daemon and the other connection carry on.
  auto after = await<Result<Hello, Error>>([&](auto done) { healthy.hello(done); });
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->protocol, kControlProtocol);
}

std::string request(std::int64_t id, const char* op, ValueDictionary body = {}) {
  body["id"] = Value(id);
  body["op"] = Value(op);
  return encode_frame(body);
}

bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The frames the service sends on one connection, one by one.
class FrameStream {
 public:
  explicit FrameStream(int fd) : fd_(fd) {}
  // The next frame; none when the service closes first or says nothing in time.
  std::optional<ValueDictionary> next() {
    std::uint8_t buf[65536];
    while (frames_.empty()) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      std::vector<ValueDictionary> got;
      if (reader_.feed(std::span(buf, static_cast<std::size_t>(n)), got) !=
          FrameReader::Status::ok) {
        return std::nullopt;
      }
      frames_.insert(frames_.end(), got.begin(), got.end());
    }
    auto frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }

 private:
  int fd_;
  FrameReader reader_;
  std::deque<ValueDictionary> frames_;
};

// The error a connection was turned away with: its one frame before the service closed it.
std::optional<Error> turned_away_with(int fd) {
  auto frames = read_until_closed(fd);
  if (frames.size() != 1 || frames[0].count("error") == 0) return std::nullopt;
  return error_from_value(frames[0].at("error"));
}

// Makes this (child) process a peer of `uid` whose one group is `gid`; no account is needed, as
// the service looks only at the kernel's credentials.
bool become_peer(uid_t uid, gid_t gid) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

// A group every Debian system has, used as the control group so that tests add no accounts.
constexpr const char* kTestGroup = "nogroup";

TEST_F(ControlServerTest, AMemberHoldingManyConnectionsLocksNobodyOutAndOutsidersGoAtAccept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other uids";
  options_.group = kTestGroup;
  options_.limits.connections = 6;
  options_.limits.connectionsPerUid = 4;
  const gid_t group = *group_id(kTestGroup);
  constexpr uid_t kHoarder = 61001, kOther = 61002, kOutsider = 61003;

  // Every child is forked before the service runs (see HeldChildProcess); the outsider and the
  // other member first, so that they hold no end of the hoarder's pipes.
  HeldChildProcess outsider([&] {
    if (!become_peer(kOutsider, kOutsider)) return 10;
    int fd = raw_connect(socket());
    if (fd < 0) return 11;
    auto e = turned_away_with(fd);
    return e && e->code == static_cast<std::int64_t>(ControlErrorCode::refused) ? 0 : 12;
  });
  HeldChildProcess other([&] {
    if (!become_peer(kOther, group)) return 10;
    int fd = raw_connect(socket());
    if (fd < 0 || !send_all(fd, request(1, "hello"))) return 11;
    auto answer = FrameStream(fd).next();
    if (!answer || !dictionary_field(*answer, "ok")) return 12;
    return integer_field(*dictionary_field(*answer, "ok"), "uid") == kOther ? 0 : 13;
  });
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  HeldChildProcess hoarder([&] {
    ::close(ready[0]);
    ::close(release[1]);
    if (!become_peer(kHoarder, group)) return 10;
    std::vector<int> fds;
    for (int i = 0; i < 10; ++i) {
      int fd = raw_connect(socket());
      if (fd < 0) return 11;
      fds.push_back(fd);
    }
    // The first four are its share; the rest are turned away at once, before saying anything.
    for (int i = 4; i < 10; ++i) {
      auto e = turned_away_with(fds[i]);
      if (!e || e->code != static_cast<std::int64_t>(ControlErrorCode::busy)) return 12;
    }
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) return 13;
    return ::read(release[0], &c, 1) == 1 ? 0 : 14;  // holds its four, idle, until told
  });
  ::close(ready[1]);
  ::close(release[0]);
  start_server();
  // Anyone may connect: the peer check alone keeps the outsider out.
  ::chmod(socket().c_str(), 0666);

  hoarder.release();
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "hoarder failed with " << hoarder.wait();
  outsider.release();
  EXPECT_EQ(outsider.wait(), 0);
  other.release();
  EXPECT_EQ(other.wait(), 0);
  ASSERT_EQ(::write(release[1], &c, 1), 1);
  EXPECT_EQ(hoarder.wait(), 0);
  for (int fd : {ready[0], release[1]}) ::close(fd);
}

TEST_F(ControlServerTest, AConnectionWithoutHelloIsClosedAtTheLimit) {
  options_.limits.helloWithin = std::chrono::milliseconds(300);
  start_server();
  // The client library says hello on each connection it opens, so its subscription outlasts the
  // limit.
  EventLog events;
  Client client(inline_executor(), socket());
  client.subscribe(events.handler());

  int silent = raw_connect(socket()), greeted = raw_connect(socket()),
      asking = raw_connect(socket());
  ASSERT_TRUE(silent >= 0 && greeted >= 0 && asking >= 0);
  ASSERT_TRUE(send_all(greeted, request(1, "hello")));
  // Requests are answered before hello too, but do not stand for it.
  ASSERT_TRUE(send_all(asking, request(1, "session.status", {{"profile", Value("x")}})));
  EXPECT_TRUE(read_until_closed(silent).empty());
  EXPECT_EQ(read_until_closed(asking).size(), 1u);

  // Past the limit now: the greeted connection is still served.
  FrameStream frames(greeted);
  auto hello = frames.next();
  ASSERT_TRUE(hello && dictionary_field(*hello, "ok"));
  ASSERT_TRUE(send_all(greeted, request(2, "session.status", {{"profile", Value("x")}})));
  auto status = frames.next();
  ASSERT_TRUE(status);
  EXPECT_EQ(integer_field(*status, "id"), 2);
  server_->broadcastNotification("after.the.limit");
  EXPECT_TRUE(events.wait_kind(Event::Kind::notify, "after.the.limit"));
  for (int fd : {silent, greeted, asking}) ::close(fd);
}

// Resident memory at its highest since the last reset, in bytes.
std::size_t peak_resident() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_F(ControlServerTest, AnswersNobodyReadsStayWithinTheBudget) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
  options_.group = kTestGroup;
  // Every reader below is root, which the limit per uid would stop at 16 connections.
  options_.limits.connectionsPerUid = options_.limits.connections;
  start_server();
  constexpr uid_t kMember = 61004;
  const gid_t group = *group_id(kTestGroup);
  // An 850 kB profile (its data as base64), asked for twice on each of 60 connections that never
  // read: 100 MB of answers without a budget.
  Profile big = sample_profile();
  big.protocolConfiguration->providerConfiguration["blob"] = Value(Bytes(620 * 1024, 0x5a));
  auto stored = store_->save(0, big);
  ASSERT_TRUE(stored && store_->save(kMember, big));
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the peak
  const std::size_t before = peak_resident();

  constexpr int kAsks = 3;  // hello and two loads
  std::string asks = request(1, "hello");
  for (int i = 2; i <= kAsks; ++i) {
    asks += request(i, "profiles.load", {{"kind", Value("packetTunnel")}});
  }
  // Another member asks last, so is answered after all of them; its answer is never the one
  // that gives way. It is forked while the service is still idle (see HeldChildProcess).
  HeldChildProcess member([&] {
    if (!become_peer(kMember, group)) return 10;
    int fd = raw_connect(socket());
    if (fd < 0 || !send_all(fd, asks)) return 11;
      // Answered after every reader's requests, which may take long on a busy machine, and under
      // a sanitizer several times as long.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    timeval patience{600, 0};
#else
    timeval patience{120, 0};
#endif
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    FrameStream frames(fd);
    for (int i = 1; i <= kAsks; ++i) {
      auto answer = frames.next();
      if (!answer || integer_field(*answer, "id") != i || !dictionary_field(*answer, "ok")) {
        return 11 + i;
      }
    }
    return 0;
  });
  std::vector<int> readers;
  for (int i = 0; i < 60; ++i) {
    int fd = raw_connect(socket());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, asks));
    readers.push_back(fd);
  }
  member.release();
  EXPECT_EQ(member.wait(), 0);
  const std::size_t peak = peak_resident();

  // Readers beyond their share were disconnected (what the service sent before is still there
  // to read; the hang-up tells).
  EXPECT_TRUE(veskar::testing::wait_for([&] {
    return std::any_of(readers.begin(), readers.end(), [](int fd) {
      pollfd p{fd, POLLIN, 0};
      return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
    });
  }));
  for (int fd : readers) ::close(fd);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  (void)peak, (void)before;
#else
  // The budget, and room for the request in hand and the allocator's slack.
  EXPECT_LT(peak - before, options_.limits.outboxTotal + 24 * 1024 * 1024)
      << "peak resident memory grew by " << (peak - before) / (1024 * 1024) << " MiB";
#endif
}

// Whoever finds the socket's name can connect: the name appears only once the server listens
// (a service and its clients start together at boot, and tests wait for the name). A start
// that died half-way leaves its staging socket behind; the next start replaces it.
TEST_F(ControlServerTest, TheSocketsNameAppearsOnlyOnceItAccepts) {
  const std::filesystem::path staging = socket().native() + ".new";
  std::filesystem::create_directories(staging.parent_path());
  {
    UniqueFd left(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, staging.c_str());
    ASSERT_EQ(::bind(left.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  for (int round = 0; round < 200; ++round) {
    int refused = 0;
    std::thread prober([&] {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, socket().c_str());
      const auto until = std::chrono::steady_clock::now() + kWait;
      struct stat st {};
      while (::lstat(addr.sun_path, &st) != 0 && std::chrono::steady_clock::now() < until) {
      }
      UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        refused = errno;
    });
    start_server();
    prober.join();
    ASSERT_EQ(refused, 0) << "round " << round << ": " << std::strerror(refused);
    EXPECT_FALSE(std::filesystem::exists(staging));
    server_->stop();
  }
}

TEST_F(ControlServerTest, NotificationsStatusOfUnknownProfilesRestartAndSocketRemoval) {
  start_server();
  EventLog events;  // outlives the client, whose reader thread delivers into it
  Client client(inline_executor(), socket());
  client.subscribe(events.handler());
  std::string posted;
  server_->setNotificationHandler([&](const std::string& name) { posted = name; });
  auto ok = await<std::optional<Error>>(
      [&](auto done) { client.postNotification("com.veskar.mac.shared.state-changed", done); });
  ASSERT_TRUE(ok);
  EXPECT_FALSE(*ok);
  queue_.sync([] {});
  EXPECT_EQ(posted, "com.veskar.mac.shared.state-changed");
  auto bad = await<std::optional<Error>>([&](auto done) { client.postNotification("../x", done); });
  ASSERT_TRUE(bad && *bad);

  server_->broadcastNotification("com.veskar.mac.shared.state-changed");
  EXPECT_TRUE(events.wait_kind(Event::Kind::notify, "com.veskar.mac.shared.state-changed"));

  auto status = await<Result<SessionStatus, Error>>(
      [&](auto done) { client.sessionStatus("missing", done); });
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->status, Status::invalid);

  // A daemon that comes back gets the subscription renewed, and the client is told to read
  // everything again.
  server_->stop();
  EXPECT_FALSE(std::filesystem::exists(socket()));
  start_server();
  EXPECT_TRUE(events.wait_kind(Event::Kind::configuration));
  server_->broadcastNotification("after.restart");
  EXPECT_TRUE(events.wait_kind(Event::Kind::notify, "after.restart"));

  server_->stop();
  EXPECT_FALSE(std::filesystem::exists(socket()));
  auto gone = await<Result<Hello, Error>>([&](auto done) { client.hello(done); });
  ASSERT_TRUE(gone);
  ASSERT_FALSE(*gone);
  EXPECT_EQ(gone->error().code, static_cast<std::int64_t>(ControlErrorCode::unreachable));
}

TEST_F(ControlServerTest, ACallThatReconnectsRenewsTheSubscription) {
  start_server();
  EventLog events;  // outlives the client, whose reader thread delivers into it
  Client client(inline_executor(), socket());
  client.subscribe(events.handler());
  auto first = await<Result<Hello, Error>>([&](auto done) { client.hello(done); });
  ASSERT_TRUE(first && *first);
  server_->stop();
  // A call while the service is away fails, and once it has failed the client has let the old
  // connection go (whether the call went out on it or found no service).
  auto away = await<Result<Hello, Error>>([&](auto done) { client.hello(done); });
  ASSERT_TRUE(away);
  ASSERT_FALSE(*away);
  start_server();
  // The application's call reconnects before the reader's renewal is due; the subscription
  // comes back with it, so the events after it still arrive.
  auto second = await<Result<Hello, Error>>([&](auto done) { client.hello(done); });
  ASSERT_TRUE(second && *second);
  server_->broadcastNotification("after.reconnect");
  EXPECT_TRUE(events.wait_kind(Event::Kind::notify, "after.reconnect"));
  EXPECT_TRUE(events.wait_kind(Event::Kind::configuration));
}

TEST_F(ControlServerTest, ADaemonPostReachesTheApplicationsObserverWithoutTheSharedContainer) {
  start_server();
  notify::set_relay(
      [this](std::string_view name) { server_->broadcastNotification(std::string(name)); });
  // Declared before the executor: it drains its queue into them when it stops.
  EventLog events;
  int seen = 0;
  veskar::testing::SerialExecutor main;
  Client client(main.executor(), socket());
  client.subscribe(events.handler());
  auto hello = await<Result<Hello, Error>>([&](auto done) { client.hello(done); });
  ASSERT_TRUE(hello && *hello);  // subscribed by now: requests are answered in order

  notify::Observer observer(tmp_ / "no-container", "com.veskar.mac.shared.state-changed",
                            main.executor(), [&] { ++seen; });
  ASSERT_FALSE(observer.active());
  EXPECT_TRUE(notify::post(tmp_ / "no-container", "com.veskar.mac.shared.state-changed"));
  notify::set_relay(nullptr);
  EXPECT_TRUE(main.wait_until([&] { return seen >= 1; }));
}

}  // namespace
}  // namespace veskar::ne
