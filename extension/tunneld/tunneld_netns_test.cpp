// The veskar-tunneld program in a network namespace of its own: it serves the control socket at
// the given path, makes its tunnel device there, and on SIGTERM ends cleanly and removes the
// socket. Started after a run that was killed, it returns the namespace to what it was, bar the
// kill switch an enabled profile asks for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/flow/interception_rules.h"
#include "platform/ne/client.h"
#include "platform/net/kill_switch_rules.h"
#include "platform/testing/files.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"

namespace veskar {
namespace {

using testing::read_text;
using testing::wait_for;

constexpr auto kWait = std::chrono::seconds(10);

// One veskar-tunneld in `ns` with its socket, state, container and resolver file under `dir`.
class Daemon {
 public:
  Daemon(const testing::Netns& ns, const testing::TempDir& dir)
      : socket_(dir / "run" / "control.sock") {
    std::string state = (dir / "state").string(), group = (dir / "group").string(),
                resolver = (dir / "resolv.conf").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("ip", "ip", "netns", "exec", ns.name().c_str(), VESKAR_TUNNELD_BINARY, "--socket",
               socket_.c_str(), "--state-dir", state.c_str(), "--container-root", group.c_str(),
               "--resolver-file", resolver.c_str(), nullptr);
      ::_exit(127);
    }
    up_ = pid_ > 0 && wait_for([&] { return std::filesystem::exists(socket_); });
  }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return up_; }
  const std::filesystem::path& socket() const { return socket_; }
  // Sends `signal` and returns the exit status (-1 when killed by a signal).
  int end(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::filesystem::path socket_;
  pid_t pid_ = -1;
  bool up_ = false;
};

template <class T>
T await(const std::function<void(std::function<void(T)>)>& call) {
  auto answer = std::make_shared<std::promise<T>>();
  call([answer](T v) { answer->set_value(std::move(v)); });
  auto future = answer->get_future();
  EXPECT_EQ(future.wait_for(kWait), std::future_status::ready);
  return future.get();
}

TEST(TunneldTest, ServesTheSocketRunsTheBuiltInProviderAndEndsCleanlyOnSigterm) {
  VESKAR_REQUIRE_NETNS();
  auto ns = testing::Netns::create("vtd");
  testing::TempDir tmp;
  Daemon daemon(*ns, tmp);
  ASSERT_TRUE(daemon.up());

  {
    ne::Client client([](std::function<void()> f) { f(); }, daemon.socket());
    auto hello = await<Result<ne::Hello, ne::Error>>([&](auto done) { client.hello(done); });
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
    auto stored = await<Result<ne::Profile, ne::Error>>(
        [&](auto done) { client.saveProfile(profile, done); });
    ASSERT_TRUE(stored) << stored.error().description;
    ValueDictionary options;
    options["veskar.startedBy"] = Value("app");
    auto started = await<std::optional<ne::Error>>(
        [&](auto done) { client.startSession(stored->identifier, options, done); });
    EXPECT_FALSE(started);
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

  EXPECT_EQ(daemon.end(SIGTERM), 0);
  EXPECT_FALSE(std::filesystem::exists(daemon.socket()));
}

// Saves an enabled packet-tunnel profile that starts nothing by itself; with `includeAll` the
// kill switch blocks between sessions.
void save_enabled_profile(const Daemon& daemon, bool includeAll, bool excludeLocal) {
  ne::Client client([](std::function<void()> f) { f(); }, daemon.socket());
  ne::Profile profile;
  profile.isEnabled = true;
  profile.protocolConfiguration = ne::TunnelProtocol{};
  profile.protocolConfiguration->providerBundleIdentifier = "com.veskar.ios.tunnel";
  profile.protocolConfiguration->includeAllNetworks = includeAll;
  profile.protocolConfiguration->excludeLocalNetworks = excludeLocal;
  auto stored =
      await<Result<ne::Profile, ne::Error>>([&](auto done) { client.saveProfile(profile, done); });
  ASSERT_TRUE(stored) << stored.error().description;
}

// What a killed run leaves: its resolver file in place of the original (kept beside it), the
// tunnel's rules and a route in its table (through a stand-in device: veskar0 went with the
// process), split tunnelling's interception, and the kill switch when a profile asked for it.
void leave_what_a_killed_run_leaves(const testing::Netns& ns, const testing::TempDir& dir,
                                    bool killSwitch) {
  std::ofstream(dir / "resolv.conf.veskar-orig") << "nameserver 192.0.2.53\n";
  std::ofstream(dir / "resolv.conf") << "nameserver 10.64.0.1\n";
  std::ofstream(dir / "leftovers.nft")
      << flow::interception_rules::install({41641})
      << (killSwitch ? *net::kill_switch_rules::install({}) : std::string());
  ASSERT_EQ(ns.run("nft -f " + (dir / "leftovers.nft").string()), 0);
  ASSERT_EQ(ns.run("set -e; ip link add stand0 type veth peer name stand1; ip link set stand0 up; "
                   "ip link set stand1 up; "
                   "for f in -4 -6; do "
                   "ip $f rule add priority 32764 lookup main suppress_prefixlength 0; "
                   "ip $f rule add priority 32765 not fwmark 0x1 lookup 51820; "
                   "ip $f route add default dev stand0 table 51820; "
                   "ip $f rule add priority 32000 fwmark 0x40/0x40 lookup 51821; "
                   "ip $f route add local default dev lo table 51821; done"),
            0);
}

TEST(TunneldTest, AStartAfterAKillReturnsTheNamespaceToWhatItWasBarTheKillSwitchAskedFor) {
  VESKAR_REQUIRE_NETNS();
  struct Case {
    const char* name;
    bool killSwitch;  // an enabled profile includes all networks
  } cases[] = {{"kill switch off", false}, {"kill switch on", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ns = testing::Netns::create("vtk");
    testing::TempDir tmp;
    {
      Daemon first(*ns, tmp);
      ASSERT_TRUE(first.up());
      save_enabled_profile(first, c.killSwitch, false);
      EXPECT_EQ(first.end(SIGKILL), -1);
    }
    leave_what_a_killed_run_leaves(*ns, tmp, c.killSwitch);

    Daemon second(*ns, tmp);
    ASSERT_TRUE(second.up());
    auto left = [&] {
      return ns->output(
          "ip -4 rule show; ip -6 rule show; ip -4 route show table 51820; "
          "ip -6 route show table 51820; ip -4 route show table 51821; "
          "ip -6 route show table 51821; nft list table inet veskar_split 2>&1");
    };
    EXPECT_TRUE(wait_for([&] {
      return read_text(tmp / "resolv.conf") == "nameserver 192.0.2.53\n" &&
             left().find("51820") == std::string::npos &&
             left().find("51821") == std::string::npos &&
             left().find("suppress_prefixlength") == std::string::npos;
    })) << left()
        << read_text(tmp / "resolv.conf");
    EXPECT_FALSE(std::filesystem::exists(tmp / "resolv.conf.veskar-orig"));
    EXPECT_NE(left().find("No such file or directory"), std::string::npos) << "split table";
    EXPECT_EQ(ns->run("nft list table inet veskar_ks >/dev/null 2>&1") == 0, c.killSwitch);
    EXPECT_EQ(second.end(SIGTERM), 0);
  }
}

// "Allow local network" with the kill switch on means the devices of the attached network, as the
// service found it, also once the service is dead; a private address behind the gateway stays
// blocked.
//
//   client ns (veskar-tunneld)               lan ns
//   veth 10.77.0.2/24, default via .1 ------ veth 10.77.0.1/24 (the gateway, a LAN device)
//                                            lo 10.88.0.5/32 (behind the gateway)
TEST(TunneldTest, LocalNetworksAllowedPassTheAttachedNetworkOnlyWithTheServiceDead) {
  VESKAR_REQUIRE_NETNS();
  auto client = testing::Netns::create("vtl");
  auto lan = testing::Netns::create("vtg");
  testing::link_veth(*client, "10.77.0.2/24", *lan, "10.77.0.1/24");
  ASSERT_EQ(client->run("ip route add default via 10.77.0.1"), 0);
  ASSERT_EQ(lan->run("ip addr add 10.88.0.5/32 dev lo"), 0);
  testing::TempDir tmp;
  Daemon daemon(*client, tmp);
  ASSERT_TRUE(daemon.up());
  save_enabled_profile(daemon, true, true);
  EXPECT_TRUE(wait_for([&] {
    return client->output("nft list table inet veskar_ks 2>/dev/null").find("10.77.0.0/24") !=
           std::string::npos;
  })) << client->output("nft list table inet veskar_ks 2>&1");
  EXPECT_EQ(daemon.end(SIGKILL), -1);

  EXPECT_EQ(client->run("ping -c 1 -W 2 10.77.0.1 >/dev/null 2>&1"), 0) << "the LAN device";
  EXPECT_NE(client->run("ping -c 1 -W 2 10.88.0.5 >/dev/null 2>&1"), 0) << "behind the gateway";
}

}  // namespace
}  // namespace veskar
