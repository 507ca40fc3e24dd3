// The control socket end to end: the client library against the real server on a real socket,
// peers running as real unprivileged uids (in and outside group "veskar"), and bad input that
// must end only its own connection.
#include "platform/ne/control_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <grp.h>
#include <condition_variable>
#include <cstring>
#include <future>

#include "platform/dispatch/serial_queue.h"
#include "platform/ne/client.h"
#include "platform/ne/frame.h"
#include "platform/notify.h"
#include "platform/random.h"
#include "platform/testing/child_process.h"
#include "platform/testing/fake_provider.h"
#include "platform/testing/serial_executor.h"
#include "platform/testing/system_accounts.h"
#include "platform/testing/temp_dir.h"

namespace veskar::ne {
namespace {

using veskar::testing::ChildProcess;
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
    ControlServer::Options options;
    options.socket = tmp_ / "run" / "control.sock";
    options.build = "42";
    options.shortVersion = "0.1.0";
    server_ = std::make_unique<ControlServer>(options, queue_, *store_, *sessions_);
    sessions_->setStatusObserver(
        [this](uid_t owner, const std::string& id, const SessionStatus& s) {
          server_->broadcastStatus(owner, id, s);
        });
  }
  // The socket takes the group that exists when it is made, so tests that need the group make
  // it first.
  void start_server() {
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
  for (auto [mode, expected] : {std::pair(0660, ControlErrorCode::refused),
                                std::pair(0666, ControlErrorCode::refused)}) {
    SCOPED_TRACE(mode);
    ::chmod(socket().c_str(), static_cast<mode_t>(mode));
    ChildProcess child([&] { return outsider_script(outsider, socket(), expected); });
    EXPECT_EQ(child.wait(), 0);
  }
  auto owners = store_->owners();
  EXPECT_EQ(std::count(owners.begin(), owners.end(), *outsider_uid), 0);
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
