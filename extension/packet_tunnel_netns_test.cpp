// End to end in namespaces: veskar-tunneld with the packet tunnel provider, the real core and
// transports, the lab relays and the lab account service. A client saves a profile and starts it
// over the control socket; traffic of both families reaches the server through the tunnel; the
// session survives a relay outage on its own, with the kill switch on and off; stop removes what
// it set up. One case per transport and kill-switch setting; and per transport, with a router and
// without, the client's address moved on the same interface during a download.
//
//   client ns                          relay ns                         server ns
//   veskar-tunneld, veskar0            rtun0 10.99.0.1/24 fd99::1/64
//   account service 127.0.0.1          rtun3 10.97.0.1/24 fd97::1/64
//                                      wireguard-go 10.96.0.1/24 fd96::1/64
//   veth 10.98.1.2/24 (router .1) ---- veth 10.98.1.1/24 (h2 TCP :443, h3 UDP :443, wg UDP :51820)
//                                      veth 10.98.2.1/24 fd98:2::1 --- veth 10.98.2.2/24 fd98:2::2
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "extension/provider_environment.h"
#include "lab/account/account_service.h"
#include "platform/container.h"
#include "platform/keychain.h"
#include "platform/ne/client.h"
#include "platform/testing/files.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"
#include "shared/system_keychain_secrets.h"
#include "shared/tunnel_app_message.h"
#include "shared/tunnel_snapshot.h"
#include "shared/veskar_shared.h"

namespace veskar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::wait_for;

using veskar::testing::read_text;

std::string trimmed(const std::string& s) {
  return s.substr(0, s.find_last_not_of(" \n") + 1);
}

Bytes bytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// A relay process in the relay namespace, started again with the same state folder (or, for
// wireguard-go, configured again with the same keys).
struct Relay {
  const testing::Netns* ns = nullptr;
  std::string command;
  fs::path ready;
  fs::path log;
  fs::path pid;
  // Run once the process is up instead of waiting for a ready file: wireguard-go makes its
  // interface, which is then configured from outside.
  std::string wgInterface;
  std::string wgConfigure;
  void start() const {
    if (wgInterface.empty()) {
      fs::remove(ready);
      ASSERT_EQ(ns->run("exec " + command + " --ready-file " + ready.string() + " >>" +
                        log.string() + " 2>&1 & echo $! >" + pid.string()),
                0);
      ASSERT_TRUE(veskar::testing::wait_for_file(ready, 30s)) << read_text(log);
      return;
    }
    ASSERT_EQ(
        ns->run("exec " + command + " >>" + log.string() + " 2>&1 & echo $! >" + pid.string()), 0);
    ASSERT_TRUE(
        wait_for([&] { return ns->run("wg show " + wgInterface + " >/dev/null 2>&1") == 0; }, 10s))
        << read_text(log);
    ASSERT_EQ(ns->run(wgConfigure), 0) << read_text(log);
  }
  void stop() const {
    const pid_t p = static_cast<pid_t>(std::atoi(read_text(pid).c_str()));
    if (p <= 0 || ::kill(p, SIGTERM) != 0) return;
    wait_for([&] { return ::kill(p, 0) != 0; }, 5s);
  }
};

// One run: a transport (the relay of the saved profile) and the kill-switch setting.
struct Case {
  const char* relay;
  bool killSwitch;
  // What the relay assigns to the tunnel interface.
  const char* address4;
  const char* address6;
  // The client reaches the world through the relay namespace as its router; without, it reaches
  // only the relay on the attached network.
  bool gateway = true;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.relay;
  std::erase(name, '-');
  return name + (info.param.killSwitch ? "KillSwitchOn" : "KillSwitchOff");
}

class PacketTunnelNetns : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    VESKAR_REQUIRE_NETNS();
    const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    relayBin_ = build / "lab" / "veskar-lab-relay";
    ASSERT_TRUE(fs::exists(relayBin_)) << relayBin_;
    client_ = testing::Netns::create("vpc");
    relay_ = testing::Netns::create("vpr");
    server_ = testing::Netns::create("vps");
    testing::link_veth(*client_, "10.98.1.2/24", *relay_, "10.98.1.1/24");
    testing::link_veth(*relay_, "10.98.2.1/24", *server_, "10.98.2.2/24");
    // The relay namespace is the client's router, as at home.
    if (GetParam().gateway) {
      ASSERT_EQ(client_->run("ip route add default via 10.98.1.1"), 0);
    }
    ASSERT_EQ(relay_->run("sysctl -qw net.ipv4.ip_forward=1 && "
                          "sysctl -qw net.ipv4.conf.all.rp_filter=0 && "
                          "sysctl -qw net.ipv6.conf.all.forwarding=1"),
              0);
    // The server-side veth of the relay is the one whose peer lives in the server namespace.
    const std::string relayServerSide =
        relay_->output("ip -o -4 addr show | awk '/10.98.2.1/{print $2}'");
    ASSERT_FALSE(relayServerSide.empty());
    const std::string dev = relayServerSide.substr(0, relayServerSide.find('\n'));
    relay_->run("ip addr add fd98:2::1/64 dev " + dev + " nodad 2>/dev/null");
    const std::string serverDev =
        server_->output("ip -o -4 addr show | awk '/10.98.2.2/{print $2}'");
    server_->run("ip addr add fd98:2::2/64 dev " + serverDev.substr(0, serverDev.find('\n')) +
                 " nodad");
    for (auto [tun, v4, v6, pool4, pool6] :
         {std::tuple{"rtun0", "10.99.0.1/24", "fd99::1/64", "10.99.0.0/24", "fd99::/64"},
          std::tuple{"rtun3", "10.97.0.1/24", "fd97::1/64", "10.97.0.0/24", "fd97::/64"}}) {
      ASSERT_EQ(relay_->run(std::string("ip tuntap add dev ") + tun + " mode tun && ip addr add " +
                            v4 + " dev " + tun + " && ip addr add " + v6 + " dev " + tun +
                            " nodad && ip link set " + tun + " up"),
                0);
      ASSERT_EQ(server_->run(std::string("ip route add ") + pool4 +
                             " via 10.98.2.1 && ip -6 route add " + pool6 + " via fd98:2::1"),
                0);
    }

    // The account service lives in the client namespace, beside the daemon.
    client_->enter([&] {
      lab::AccountServiceOptions options;
      options.state_dir = dir_ / "account";
      auto started = lab::AccountService::start(options);
      ASSERT_TRUE(started.ok()) << started.error();
      account_ = std::move(started).value();
    });
    ASSERT_TRUE(account_);
    std::ofstream(dir_ / "keys.json") << account_->issuer_keys_json();
    const auto number = account_->book().create_account().number;
    const auto [added, device] =
        account_->book().add_device(number, "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=");
    ASSERT_EQ(added, lab::AccountBook::AddDevice::added);
    credential_ = device.credential;

    h2_ = {relay_.get(),
           relayBin_.string() +
               " --listen 10.98.1.1:443 --name relay.lab --ip 10.98.1.1 --ca-out " +
               (dir_ / "h2-ca.pem").string() + " --state-dir " + (dir_ / "h2-state").string() +
               " --issuer-keys " + (dir_ / "keys.json").string() +
               " --tun rtun0 --pool4 10.99.0.0 --pool6 fd99::",
           dir_ / "h2.ready",
           dir_ / "h2.log",
           dir_ / "h2.pid",
           {},
           {}};
    h3_ = {relay_.get(),
           relayBin_.string() +
               " --h3 --listen 10.98.1.1:443 --name relay.lab --ip 10.98.1.1 "
               "--ca-out " +
               (dir_ / "h3-ca.pem").string() + " --state-dir " + (dir_ / "h3-state").string() +
               " --issuer-keys " + (dir_ / "keys.json").string() +
               " --tun rtun3 --pool4 10.97.0.0 --pool6 fd97::",
           dir_ / "h3.ready",
           dir_ / "h3.log",
           dir_ / "h3.pid",
           {},
           {}};
    // wireguard-go's control sockets share one folder across namespaces: its interface name is
    // unique on the machine.
    const std::string wgIf = testing::unique_name("vkw");
    const std::string relayKey = relay_->output("wg genkey");
    const std::string deviceKey = relay_->output("wg genkey");
    ASSERT_FALSE(relayKey.empty() || deviceKey.empty()) << "wg genkey failed";
    { std::ofstream(dir_ / "wg-relay.key") << relayKey; }
    fs::permissions(dir_ / "wg-relay.key", fs::perms::owner_read | fs::perms::owner_write);
    relayPublicKey_ = trimmed(relay_->output("wg pubkey <" + (dir_ / "wg-relay.key").string()));
    const std::string devicePublicKey =
        trimmed(relay_->output("echo " + trimmed(deviceKey) + " | wg pubkey"));
    wg_ = {relay_.get(),
           "wireguard-go -f " + wgIf,
           {},
           dir_ / "wg.log",
           dir_ / "wg.pid",
           wgIf,
           "wg set " + wgIf + " listen-port 51820 private-key " + (dir_ / "wg-relay.key").string() +
               " peer " + devicePublicKey +
               " allowed-ips 10.96.0.2/32,fd96::2/128 && ip addr add " + "10.96.0.1/24 dev " +
               wgIf + " && ip addr add fd96::1/64 dev " + wgIf + " nodad && ip link set " + wgIf +
               " up"};
    ASSERT_EQ(server_->run("ip route add 10.96.0.0/24 via 10.98.2.1 && "
                           "ip -6 route add fd96::/64 via fd98:2::1"),
              0);
    caseRelay().start();
    ASSERT_EQ(server_->run("iperf3 -s >/dev/null 2>&1 & echo $! >" + (dir_ / "iperf.pid").string()),
              0);

    // The daemon's state: keychain with the token credential, information overrides that trust
    // the lab's CAs.
    const fs::path state = dir_ / "state";
    fs::create_directories(state);
    fs::permissions(state, fs::perms::owner_all);
    std::ofstream(dir_ / "trust.pem")
        << (fs::exists(dir_ / "h2-ca.pem") ? read_text(dir_ / "h2-ca.pem") : "")
        << (fs::exists(dir_ / "h3-ca.pem") ? read_text(dir_ / "h3-ca.pem") : "")
        << account_->ca_pem();
    std::ofstream(state / "info.json") << R"({")" << kExtraTrustedCaInfoKey << R"(":")"
                                       << (dir_ / "trust.pem").string() << R"("})";
    keychain::FileKeychain keychain(state / "keychain");
    ASSERT_EQ(SystemKeychainSecrets::write(keychain, bytes(credential_),
                                           SystemKeychainSecrets::tokenCredentialService),
              keychain::kSuccess);
    const std::string wgDevice = R"({"privateKey":")" + trimmed(deviceKey) +
                                 R"(","ipv4Addresses":["10.96.0.2/32"],)"
                                 R"("ipv6Addresses":["fd96::2/128"],"dnsServers":[],"mtu":1280})";
    ASSERT_EQ(SystemKeychainSecrets::write(keychain, bytes(wgDevice),
                                           SystemKeychainSecrets::wgDeviceService),
              keychain::kSuccess);

    socket_ = dir_ / "control.sock";
    container::set_root(dir_ / "group");
    daemon_ = ::fork();
    if (daemon_ == 0) {
      const std::string log = (dir_ / "daemon.log").string();
      std::freopen(log.c_str(), "w", stderr);
      ::execlp("ip", "ip", "netns", "exec", client_->name().c_str(), VESKAR_TUNNELD_BINARY,
               "--socket", socket_.c_str(), "--state-dir", state.c_str(), "--container-root",
               (dir_ / "group").c_str(), "--resolver-file", (dir_ / "resolv.conf").c_str(),
               nullptr);
      ::_exit(127);
    }
    ASSERT_TRUE(wait_for([&] { return fs::exists(socket_); }, 10s))
        << read_text(dir_ / "daemon.log");
    ne_ = std::make_unique<ne::Client>([](std::function<void()> f) { f(); }, socket_);
  }

  void TearDown() override {
    ne_.reset();
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      int status = 0;
      ::waitpid(daemon_, &status, 0);
    }
    if (const pid_t p = static_cast<pid_t>(std::atoi(read_text(dir_ / "iperf.pid").c_str()));
        p > 0) {
      ::kill(p, SIGTERM);
    }
    if (relay_) caseRelay().stop();
    container::set_root({});
  }

  const Relay& caseRelay() const {
    const std::string relay = GetParam().relay;
    return relay == "lab-h2" ? h2_ : relay == "lab-h3" ? h3_ : wg_;
  }

  template <class T>
  T await(std::function<void(std::function<void(T)>)> call) {
    std::promise<T> p;
    call([&](T v) { p.set_value(std::move(v)); });
    auto f = p.get_future();
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    return f.get();
  }

  ne::Profile saveProfile() {
    ne::Profile profile;
    profile.kind = ne::ProfileKind::packetTunnel;
    profile.localizedDescription = "VESKAR";
    profile.isEnabled = true;
    // The application's on-demand connect rule; switched on once a session runs.
    profile.onDemandRules = {ne::OnDemandRule{}};
    ne::TunnelProtocol protocol;
    protocol.providerBundleIdentifier = VESKARShared::tunnelBundleId();
    protocol.serverAddress = "lab";
    const std::string relays = R"([
      {"relayId":"lab-h2","endpoints":[{"transport":"masque_h2","host":"relay.lab","port":443,
        "addrs":["10.98.1.1"]}]},
      {"relayId":"lab-h3","endpoints":[{"transport":"masque_h3","host":"relay.lab","port":443,
        "addrs":["10.98.1.1"]}]},
      {"relayId":"lab-wg","endpoints":[{"transport":"wg","host":"10.98.1.1","port":51820,
        "addrs":["10.98.1.1"],"wgPublicKey":")" +
                               relayPublicKey_ + R"("}]}])";
    protocol.providerConfiguration = {{"relays", bytes(relays)},
                                      {"issuerKeys", bytes(account_->issuer_keys_json())},
                                      {"apiBaseURL", account_->base_url()},
                                      {"killSwitch", false}};
    profile.protocolConfiguration = protocol;
    auto saved =
        await<Result<ne::Profile, ne::Error>>([&](auto done) { ne_->saveProfile(profile, done); });
    EXPECT_TRUE(saved.ok());
    return saved.ok() ? *saved : profile;
  }

  ne::Profile save(const ne::Profile& profile) {
    auto saved =
        await<Result<ne::Profile, ne::Error>>([&](auto done) { ne_->saveProfile(profile, done); });
    EXPECT_TRUE(saved.ok());
    return saved.ok() ? *saved : profile;
  }

  ne::Status status(const std::string& id) {
    auto s = await<Result<ne::SessionStatus, ne::Error>>(
        [&](auto done) { ne_->sessionStatus(id, done); });
    return s.ok() ? s->status : ne::Status::invalid;
  }

  std::optional<Bytes> message(const std::string& id, const std::string& json) {
    auto r = await<Result<std::optional<Bytes>, ne::Error>>(
        [&](auto done) { ne_->sendProviderMessage(id, bytes(json), done); });
    return r.ok() ? *r : std::nullopt;
  }

  double daemonCpuSeconds() const {
    std::istringstream stat(read_text("/proc/" + std::to_string(daemon_) + "/stat"));
    std::string field;
    double ticks = 0;
    // utime and stime are fields 14 and 15; the name (field 2) holds no spaces here.
    for (int i = 1; i <= 15 && stat >> field; ++i) {
      if (i >= 14) ticks += std::atof(field.c_str());
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  long daemonStatusKb(const std::string& key) const {
    std::istringstream status(read_text("/proc/" + std::to_string(daemon_) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    }
    return 0;
  }

  bool ping(const char* to) {
    return client_->run(std::string("ping -c 2 -W 2 ") + to + " >/dev/null 2>&1") == 0;
  }

  fs::path relayBin_;
  testing::TempDir dir_;
  std::unique_ptr<testing::Netns> client_, relay_, server_;
  std::unique_ptr<lab::AccountService> account_;
  std::string credential_;
  Relay h2_, h3_, wg_;
  std::string relayPublicKey_;
  fs::path socket_;
  pid_t daemon_ = -1;
  std::unique_ptr<ne::Client> ne_;
};

TEST_P(PacketTunnelNetns, ConnectsCarriesBothFamiliesRecoversAndStops) {
  auto profile = saveProfile();
  const auto [relay, killSwitch, address4, address6, gateway] = GetParam();
  profile.protocolConfiguration->includeAllNetworks = killSwitch;
  profile.protocolConfiguration->providerConfiguration["killSwitch"] = killSwitch;
  profile.protocolConfiguration->providerConfiguration["relayId"] = std::string(relay);
  profile = save(profile);
  const auto asked = Clock::now();
  const auto started = await<std::optional<ne::Error>>([&](auto done) {
    ne_->startSession(profile.identifier,
                      ValueDictionary{{"relayId", std::string(relay)},
                                      {"veskar.startedBy", std::string("app")},
                                      {"killSwitch", killSwitch}},
                      done);
  });
  ASSERT_FALSE(started) << started->description;
  ASSERT_TRUE(wait_for([&] { return status(profile.identifier) == ne::Status::connected; }, 30s))
      << read_text(dir_ / "daemon.log");
  const auto connectMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
  std::printf("[ measure ] %s: start to connected %lld ms\n", relay,
              static_cast<long long>(connectMs));

  const std::string addrs = client_->output("ip addr show dev veskar0");
  EXPECT_NE(addrs.find(address4), std::string::npos) << addrs;
  EXPECT_NE(addrs.find(address6), std::string::npos) << addrs;
  EXPECT_NE(client_->output("ip route show table 51820").find("veskar0"), std::string::npos);
  EXPECT_TRUE(ping("10.98.2.2"));
  EXPECT_TRUE(ping("fd98:2::2"));
  {
    // What the daemon costs while it carries traffic (measured, not asserted).
    const auto cpuBefore = daemonCpuSeconds();
    const std::string json = client_->output("iperf3 -c 10.98.2.2 -t 2 -J 2>/dev/null");
    const auto cpu = daemonCpuSeconds() - cpuBefore;
    const auto report = nlohmann::json::parse(json, nullptr, false);
    const double bytes =
        report.is_discarded() ? 0 : report["end"]["sum_received"].value("bytes", 0.0);
    EXPECT_GT(bytes, 0) << json;
    std::printf(
        "[ measure ] %s: %.0f Mbit/s, daemon CPU %.1f s per GB, resident %ld kB (anonymous %ld "
        "kB)\n",
        relay, bytes * 8 / 2 / 1e6, bytes > 0 ? cpu / (bytes / 1e9) : 0.0, daemonStatusKb("VmRSS"),
        daemonStatusKb("RssAnon"));
  }
  EXPECT_NE(client_->output("iperf3 -c fd98:2::2 -t 1 2>&1").find("receiver"), std::string::npos);

  const auto snapshot = TunnelSnapshot::load();
  EXPECT_EQ(snapshot.phase, TunnelSnapshot::Phase::connected);
  EXPECT_EQ(snapshot.relayId, relay);
  const auto reply = message(profile.identifier, R"({"snapshot":true})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(TunnelSnapshot::decode(*reply)->phase, TunnelSnapshot::Phase::connected);
  const auto stats = message(profile.identifier, R"({"stats":true})");
  ASSERT_TRUE(stats);
  EXPECT_GT(SessionUsage::decode(*stats)->txPackets, 0u);

  // Relay outages: the session comes back by itself, on demand as the application's profile
  // asks. Longer ones only when asked for.
  profile.isOnDemandEnabled = true;
  profile = save(profile);
  std::vector<int> outages{5};
  if (std::getenv("VESKAR_E2E_LONG_OUTAGE")) outages.push_back(60);
  const Relay& r = caseRelay();
  // What the service says while the relay is down: never "connected" (a failed reconnect goes
  // from reasserting to disconnecting).
  std::mutex seenMutex;
  std::vector<ne::Status> seenDown;
  bool relayDown = false;
  ne_->subscribe([&](const ne::Event& e) {
    std::lock_guard lock(seenMutex);
    if (relayDown && e.kind == ne::Event::Kind::status) seenDown.push_back(e.status.status);
  });
  for (int outage : outages) {
    r.stop();
    {
      std::lock_guard lock(seenMutex);
      relayDown = true;
    }
    std::this_thread::sleep_for(std::chrono::seconds(outage) / 2);
    // With the kill switch nothing leaves outside the tunnel, although the gateway would carry
    // it.
    if (killSwitch) {
      EXPECT_FALSE(ping("10.98.2.2")) << outage;
    }
    std::this_thread::sleep_for(std::chrono::seconds(outage) / 2);
    {
      std::lock_guard lock(seenMutex);
      relayDown = false;
      EXPECT_EQ(std::count(seenDown.begin(), seenDown.end(), ne::Status::connected), 0)
          << "connected while the relay was down, " << outage << " s outage";
      seenDown.clear();
    }
    const auto back = Clock::now();
    r.start();
    const bool recovered = wait_for(
        [&] { return status(profile.identifier) == ne::Status::connected && ping("10.98.2.2"); },
        180s);
    std::printf(
        "[ measure ] %s, kill switch %s: %d s outage, %s %lld ms after the relay returned\n", relay,
        killSwitch ? "on" : "off", outage, recovered ? "connected again" : "NOT connected",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count()));
    EXPECT_TRUE(recovered) << read_text(dir_ / "daemon.log");
  }

  // As the application's disconnect does: on-demand off first, so that nothing restarts it.
  profile.isOnDemandEnabled = false;
  profile = save(profile);
  const auto stopped = await<std::optional<ne::Error>>(
      [&](auto done) { ne_->stopSession(profile.identifier, done); });
  EXPECT_FALSE(stopped);
  ASSERT_TRUE(
      wait_for([&] { return status(profile.identifier) == ne::Status::disconnected; }, 20s));
  const std::string after = client_->output("ip addr show dev veskar0 2>&1");
  EXPECT_EQ(after.find("10.9"), std::string::npos) << after;
  EXPECT_EQ(client_->output("ip route show table 51820 2>&1").find("veskar0"), std::string::npos);
}

// The client's address moves on the same interface (another network on the same device) while a
// download runs through the tunnel: the service sees it by itself and the tunnel follows (HTTP/3
// migrates, the others reconnect) long before the transports' own time-outs would notice; with a
// router and with the relay on the attached network only. Where the tunnel keeps its inner address
// (HTTP/3 migrating, WireGuard), the running download goes on; over HTTP/2 the relay assigns a new
// one, and new traffic flows.
class PathChangeNetns : public PacketTunnelNetns {};

TEST_P(PathChangeNetns, TrafficFollowsAnAddressMovedOnTheSameInterface) {
  auto profile = saveProfile();
  const std::string relay = GetParam().relay;
  profile.protocolConfiguration->providerConfiguration["relayId"] = relay;
  profile = save(profile);
  const auto started = await<std::optional<ne::Error>>([&](auto done) {
    ne_->startSession(
        profile.identifier,
        ValueDictionary{
            {"relayId", relay}, {"veskar.startedBy", std::string("app")}, {"killSwitch", false}},
        done);
  });
  ASSERT_FALSE(started) << started->description;
  ASSERT_TRUE(wait_for([&] { return status(profile.identifier) == ne::Status::connected; }, 30s))
      << read_text(dir_ / "daemon.log");
  ASSERT_TRUE(ping("10.98.2.2"));

  // A download in 100 ms intervals, one line each as it ends.
  const fs::path download = dir_ / "download.txt";
  ASSERT_EQ(client_->run("iperf3 -c 10.98.2.2 -R -t 60 -i 0.1 --forceflush >" + download.string() +
                         " 2>&1 & echo $! >" + (dir_ / "download.pid").string()),
            0);
  struct Stop {
    fs::path pid;
    ~Stop() {
      if (const pid_t p = static_cast<pid_t>(std::atoi(read_text(pid).c_str())); p > 0) {
        ::kill(p, SIGTERM);
      }
    }
  } stop{dir_ / "download.pid"};
  auto intervals = [&] {
    std::vector<std::string> out;
    std::istringstream in(read_text(download));
    for (std::string line; std::getline(in, line);) {
      if (line.find(" sec ") != std::string::npos && line.find("Bytes") != std::string::npos &&
          line.find("receiver") == std::string::npos && line.find("sender") == std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  };
  // Whether an interval that began after the first `after` ended carried bytes.
  auto carried_after = [&](std::size_t after) {
    const auto lines = intervals();
    return std::any_of(
        lines.begin() + static_cast<std::ptrdiff_t>(std::min(after + 1, lines.size())), lines.end(),
        [](const std::string& l) { return l.find(" 0.00 Bytes") == std::string::npos; });
  };
  ASSERT_TRUE(wait_for([&] { return carried_after(0); }, 10s)) << read_text(download);

  // The new address comes first and the old one goes; the router, if any, stays.
  const std::string dev =
      trimmed(client_->output("ip -o -4 addr show | awk '/10.98.1.2/{print $2}'"));
  ASSERT_EQ(client_->run("sysctl -qw net.ipv4.conf." + dev +
                         ".promote_secondaries=1 && ip addr add "
                         "10.98.1.3/24 dev " +
                         dev + " && ip addr del 10.98.1.2/24 dev " + dev),
            0);
  const auto moved = Clock::now();
  const std::size_t atMove = intervals().size();
  // Well within the 30 s after which HTTP/3 would give the connection up on its own.
  const bool flowing = wait_for([&] { return ping("10.98.2.2"); }, 10s);
  std::printf(
      "[ measure ] %s: %s %lld ms after the address moved\n", relay.c_str(),
      flowing ? "traffic flows again" : "NO traffic",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - moved).count()));
  ASSERT_TRUE(flowing) << read_text(dir_ / "daemon.log");
  if (relay != "lab-h2") {
    EXPECT_TRUE(wait_for([&] { return carried_after(atMove); }, 10s))
        << "the running download stopped at the move\n"
        << read_text(download) << read_text(dir_ / "daemon.log");
  }
  EXPECT_TRUE(wait_for([&] { return status(profile.identifier) == ne::Status::connected; }, 10s));
  const std::string log = read_text(dir_ / "daemon.log");
  EXPECT_NE(log.find("network path changed"), std::string::npos) << log;
  if (relay == "lab-h3") {
    EXPECT_NE(log.find("tunnel moved to the new network path"), std::string::npos) << log;
  }
  // The service's socket to the relay now leaves from the new address.
  const std::string sockets = client_->output("ss -Hntu state established dst 10.98.1.1");
  EXPECT_NE(sockets.find("10.98.1.3"), std::string::npos) << sockets;
  EXPECT_EQ(sockets.find("10.98.1.2"), std::string::npos) << sockets;
}

std::string pathCaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.relay;
  std::erase(name, '-');
  return name + (info.param.gateway ? "Router" : "OnLink");
}

INSTANTIATE_TEST_SUITE_P(Transports, PathChangeNetns,
                         ::testing::Values(Case{"lab-h2", false, "10.99.0.", "fd99::", true},
                                           Case{"lab-h2", false, "10.99.0.", "fd99::", false},
                                           Case{"lab-h3", false, "10.97.0.", "fd97::", true},
                                           Case{"lab-h3", false, "10.97.0.", "fd97::", false},
                                           Case{"lab-wg", false, "10.96.0.2/", "fd96::2/", true},
                                           Case{"lab-wg", false, "10.96.0.2/", "fd96::2/", false}),
                         pathCaseName);

INSTANTIATE_TEST_SUITE_P(Transports, PacketTunnelNetns,
                         ::testing::Values(Case{"lab-h2", false, "10.99.0.", "fd99::"},
                                           Case{"lab-h2", true, "10.99.0.", "fd99::"},
                                           Case{"lab-h3", false, "10.97.0.", "fd97::"},
                                           Case{"lab-h3", true, "10.97.0.", "fd97::"},
                                           Case{"lab-wg", false, "10.96.0.2/", "fd96::2/"},
                                           Case{"lab-wg", true, "10.96.0.2/", "fd96::2/"}),
                         caseName);

}  // namespace
}  // namespace veskar
