// The veskar-tunneld program in a network namespace of its own: it serves the control socket at
// the given path, makes its tunnel device there, and on SIGTERM ends cleanly and removes the
// socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/ne/client.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"

namespace veskar {
namespace {

using testing::wait_for;

constexpr auto kWait = std::chrono::seconds(10);

TEST(TunneldTest, ServesTheSocketRunsTheBuiltInProviderAndEndsCleanlyOnSigterm) {
  VESKAR_REQUIRE_NETNS();
  auto ns = testing::Netns::create("vtd");
  testing::TempDir tmp;
  auto socket = tmp / "run" / "control.sock";
  std::string state = (tmp / "state").string(), group = (tmp / "group").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("ip", "ip", "netns", "exec", ns->name().c_str(), VESKAR_TUNNELD_BINARY, "--socket",
             socket.c_str(), "--state-dir", state.c_str(), "--container-root", group.c_str(),
             nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  bool up = wait_for([&] { return std::filesystem::exists(socket); });
  if (!up) ::kill(pid, SIGKILL);
  ASSERT_TRUE(up);

  {
    ne::Client client([](std::function<void()> f) { f(); }, socket);
    std::promise<Result<ne::Hello, ne::Error>> answer;
    client.hello([&](Result<ne::Hello, ne::Error> r) { answer.set_value(std::move(r)); });
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    auto hello = future.get();
    ASSERT_TRUE(hello) << hello.error().description;
    EXPECT_EQ(hello->uid, 0u);
    EXPECT_EQ(hello->protocol, 1);

    // The built-in packet tunnel provider runs: a profile without relays is refused by it.
    std::mutex m;
    std::condition_variable cv;
    std::vector<ne::SessionStatus> seen;
    client.subscribe([&](const ne::Event& e) {
      if (e.kind != ne::Event::Kind::status) return;
      std::lock_guard lock(m);
      seen.push_back(e.status);
      cv.notify_all();
    });
    ne::Profile profile;
    profile.isEnabled = true;
    profile.protocolConfiguration = ne::TunnelProtocol{};
    profile.protocolConfiguration->providerBundleIdentifier = "com.veskar.ios.tunnel";
    std::promise<Result<ne::Profile, ne::Error>> saved;
    client.saveProfile(profile, [&](Result<ne::Profile, ne::Error> r) { saved.set_value(r); });
    auto stored = saved.get_future().get();
    ASSERT_TRUE(stored) << stored.error().description;
    ValueDictionary options;
    options["veskar.startedBy"] = Value("app");
    std::promise<std::optional<ne::Error>> started;
    client.startSession(stored->identifier, options,
                        [&](std::optional<ne::Error> e) { started.set_value(e); });
    EXPECT_FALSE(started.get_future().get());
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] {
      return !seen.empty() && seen.back().status == ne::Status::disconnected;
    }));
    EXPECT_EQ(seen.front().status, ne::Status::connecting);
    ASSERT_TRUE(seen.back().lastDisconnectError);
    EXPECT_EQ(seen.back().lastDisconnectError->code, 3);
    EXPECT_EQ(seen.back().lastDisconnectError->description, "no_relays");
  }
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "state" / "profiles").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(ns->run("ip link show veskar0 >/dev/null 2>&1"), 0);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
}

}  // namespace
}  // namespace veskar
