// Fault drills in network namespaces: the tunnel core with its real transports against the lab
// relay (its own process) or wireguard-go, under a relay crash, a lossy path, refused tokens,
// hostile relay traffic and repeated client path changes. Each drill checks what the controller's
// states and counters say; waits are on conditions, with generous limits.
//
//   client ns                        relay ns                               server ns
//   core (packet flow, pings) ..tunnel.. rtun0 10.99.0.1/24 (lab relay)
//                                    wireguard-go 10.99.1.1/24
//   veth 10.98.1.2/24 ------------- veth 10.98.1.1/24 (:443 relay, :51820 wg)
//                                    veth 10.98.2.1/24 -------------------- veth 10.98.2.2/24
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "core/core_interface.h"
#include "core/testing/recording_host.h"
#include "lab/client/transports.h"
#include "lab/tokens.h"
#include "platform/testing/files.h"
#include "platform/testing/netns.h"
#include "transport/tls/client_config.h"
#include "trust/testing/test_issuer.h"

namespace veskar::lab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using veskar::testing::Netns;
using Case = CoreState::Case;

// Limits for conditions that normally hold within a second; CI is a 2-core machine under ASan.
constexpr auto kSettle = 40s;
// A killed HTTP/3 relay is only noticed by the QUIC idle timeout (30 s).
constexpr auto kDeadRelay = 60s;
constexpr const char* kRelayId = "drill-relay";
constexpr const char* kRelayAddr = "10.98.1.1";
constexpr const char* kServerAddr = "10.98.2.2";
constexpr std::uint16_t kWgPort = 51820;
constexpr const char* kWgClientAddr = "10.99.1.2";
// ICMP identifier of the drill's pings.
constexpr std::uint16_t kPingId = 0x5644;

enum class Kind { h2, h3, wg };

std::string kind_name(Kind k) {
  switch (k) {
    case Kind::h2:
      return "masque_h2";
    case Kind::h3:
      return "masque_h3";
    case Kind::wg:
      return "wg";
  }
  return "?";
}

CoreTransport core_transport(Kind k) {
  switch (k) {
    case Kind::h2:
      return CoreTransport::masqueH2;
    case Kind::h3:
      return CoreTransport::masqueH3;
    case Kind::wg:
      return CoreTransport::wg;
  }
  return CoreTransport::wg;
}

using veskar::testing::read_text;

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (size % 2) sum += data[size - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 ICMP echo request with a 56-byte payload.
Bytes echo_request(const IpAddress& from, const IpAddress& to, std::uint16_t seq) {
  Bytes p(20 + 8 + 56, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;  // ICMP
  std::copy_n(from.bytes().data(), 4, p.begin() + 12);
  std::copy_n(to.bytes().data(), 4, p.begin() + 16);
  const auto ip_sum = checksum(p.data(), 20);
  p[10] = static_cast<std::uint8_t>(ip_sum >> 8);
  p[11] = static_cast<std::uint8_t>(ip_sum);
  std::uint8_t* icmp = p.data() + 20;
  icmp[0] = 8;
  icmp[4] = kPingId >> 8;
  icmp[5] = kPingId & 0xff;
  icmp[6] = static_cast<std::uint8_t>(seq >> 8);
  icmp[7] = static_cast<std::uint8_t>(seq);
  for (std::size_t i = 8; i < 64; ++i) icmp[i] = static_cast<std::uint8_t>(i);
  const auto icmp_sum = checksum(icmp, 64);
  icmp[2] = static_cast<std::uint8_t>(icmp_sum >> 8);
  icmp[3] = static_cast<std::uint8_t>(icmp_sum);
  return p;
}

// Counts the echo replies of the drill's pings that come out of the tunnel.
class ReplyCounter : public PacketFlow {
 public:
  void write_packets(std::span<const std::span<const std::uint8_t>> packets) override {
    for (const auto& p : packets) {
      if (p.size() >= 28 && (p[0] >> 4) == 4 && p[9] == 1 && p[20] == 0 &&
          ((p[24] << 8) | p[25]) == kPingId) {
        replies_++;
      }
    }
  }
  std::uint64_t replies() const { return replies_.load(); }

 private:
  std::atomic<std::uint64_t> replies_{0};
};

// What the drills read from the recording host.
class DrillHost : public veskar::testing::RecordingHooks {
 public:
  CoreState last() const {
    const auto s = states();
    return s.empty() ? CoreState::idle() : s.back();
  }
  std::optional<NetworkSettings> settings() const {
    std::optional<NetworkSettings> last_settings;
    for (const auto& call : calls()) {
      if (call.kind == veskar::testing::HostCall::Kind::settings) last_settings = call.settings;
    }
    return last_settings;
  }
  bool logged(const std::string& line) const {
    const auto lines = log_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool logged_prefix(const std::string& prefix) const {
    const auto lines = log_lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  std::string describe() const {
    std::string out = "states:";
    for (const auto& s : states()) {
      out += " " + std::string(to_string(s.state));
      if (!s.reason.empty()) out += "(" + s.reason + ")";
    }
    out += "\nlog:\n";
    for (const auto& l : log_lines()) out += "  " + l + "\n";
    return out;
  }
};

// The three namespaces, the relay side of one transport and a controller in the client
// namespace. Everything is removed when it goes out of scope.
class DrillLab {
 public:
  DrillLab(Kind kind, bool kill_switch) : kind_(kind), kill_switch_(kill_switch) {
    dir_ = fs::temp_directory_path() / veskar::testing::unique_name("vkdrl");
    fs::create_directories(dir_);
    client_ = Netns::create("vdc");
    relay_ = Netns::create("vdr");
    server_ = Netns::create("vds");
    std::tie(client_veth_, relay_client_veth_) =
        veskar::testing::link_veth(*client_, "10.98.1.2/24", *relay_, "10.98.1.1/24");
    veskar::testing::link_veth(*relay_, "10.98.2.1/24", *server_, "10.98.2.2/24");
    relay_->run("sysctl -qw net.ipv4.ip_forward=1 && sysctl -qw net.ipv4.conf.all.rp_filter=0");
    server_->run("ip route add 10.99.0.0/16 via 10.98.2.1");
    if (kind_ != Kind::wg) {
      relay_->run(
          "ip tuntap add dev rtun0 mode tun && ip addr add 10.99.0.1/24 dev rtun0 && "
          "ip link set rtun0 up");
    }
    bin_ = fs::read_symlink("/proc/self/exe").parent_path();
  }

  ~DrillLab() {
    if (controller_) {
      controller_->disconnect();
      controller_.reset();
      EXPECT_TRUE(wait_for_released_controllers(kSettle));
    }
    tls::set_extra_roots({});
    stop_relay(SIGKILL);
    if (!wg_if_.empty()) relay_->run("ip link del " + wg_if_ + " 2>/dev/null");
    client_.reset();
    relay_.reset();
    server_.reset();
    fs::remove_all(dir_);
  }

  const Netns& client_ns() const { return *client_; }
  const Netns& relay_ns() const { return *relay_; }
  const std::string& relay_client_veth() const { return relay_client_veth_; }
  const fs::path& dir() const { return dir_; }
  DrillHost& host() { return *host_; }
  CoreController& controller() { return *controller_; }
  Kind kind() const { return kind_; }

  // Access tokens from the shared test issuer, handed to the controller at connect.
  void mint(std::size_t count) {
    auto tokens = mint_tokens(veskar::testing::TestIssuer::shared(), count);
    ASSERT_TRUE(tokens.ok()) << tokens.error();
    for (const auto& t : *tokens) tokens_.emplace_back(t.reveal());
  }

  // Starts (or restarts) the relay side: the lab relay for MASQUE, wireguard-go for wg.
  void start_relay(const std::string& extra_args = "",
                   const veskar::testing::TestIssuer* relay_issuer = nullptr) {
    if (kind_ == Kind::wg) {
      start_wireguard_go();
      return;
    }
    const auto& issuer = relay_issuer ? *relay_issuer : veskar::testing::TestIssuer::shared();
    std::ofstream(dir_ / "keys.json", std::ios::trunc) << "[" << issuer.issuer_key_json() << "]";
    fs::remove(dir_ / "relay.ready");
    fs::remove(dir_ / "ca.pem");
    ++relay_starts_;
    const std::string log = (dir_ / ("relay" + std::to_string(relay_starts_) + ".log")).string();
    const std::string cmd =
        "exec " + (bin_ / "veskar-lab-relay").string() + (kind_ == Kind::h3 ? " --h3" : "") +
        " --listen 10.98.1.1:443 --name relay.lab --ca-out " + (dir_ / "ca.pem").string() +
        " --issuer-keys " + (dir_ / "keys.json").string() + " --tun rtun0 --ready-file " +
        (dir_ / "relay.ready").string() + " " + extra_args + " >" + log + " 2>&1 & echo $! >" +
        (dir_ / "relay.pid").string();
    ASSERT_EQ(relay_->run(cmd), 0);
    ASSERT_TRUE(wait_until(
        [&] { return fs::exists(dir_ / "relay.ready") && fs::file_size(dir_ / "relay.ready") > 0; },
        kSettle))
        << read_text(log);
    tls::set_extra_roots({read_text(dir_ / "ca.pem")});
  }

  // Ends the relay process with `signal` and waits until it is gone; returns its log.
  std::string stop_relay(int signal) {
    const auto pid_file = dir_ / "relay.pid";
    if (!fs::exists(pid_file)) return {};
    const std::string pid = read_text(pid_file);
    fs::remove(pid_file);
    const int pid_value = std::atoi(pid.c_str());
    if (pid_value <= 0) return {};
    ::kill(pid_value, signal);
    // Gone, or a zombie waiting for whichever process adopted it.
    wait_until(
        [&] {
          const std::string stat = read_text("/proc/" + std::to_string(pid_value) + "/stat");
          const auto paren = stat.rfind(')');
          return stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z");
        },
        kSettle);
    return kind_ == Kind::wg ? std::string()
                             : read_text(dir_ / ("relay" + std::to_string(relay_starts_) + ".log"));
  }

  // Builds the controller in the client namespace (its sockets belong there) and connects.
  void connect() {
    host_ = std::make_shared<DrillHost>();
    flow_ = std::make_shared<ReplyCounter>();
    client_->enter([&] {
      CoreOptions options;
      // Built per race, so each race trusts the current extra roots (a restarted relay has a
      // new CA).
      options.transports = lab_transport_factory();
      controller_ = CoreController::create(host_, kill_switch_, std::move(options));
      controller_->attach_packet_flow(flow_);
      RelayEndpoint endpoint;
      endpoint.transport = core_transport(kind_);
      if (kind_ == Kind::wg) {
        endpoint.host = kRelayAddr;
        endpoint.port = kWgPort;
        endpoint.wg_public_key = wg_relay_public_;
        WgDevice device;
        device.private_key = WgPrivateKey(wg_client_private_);
        device.ipv4_addresses = {std::string(kWgClientAddr) + "/32"};
        device.mtu = kTunnelMtu;
        controller_->set_wg_device(device);
      } else {
        endpoint.host = "relay.lab";
        endpoint.port = 443;
        endpoint.addrs = {kRelayAddr};
      }
      controller_->set_relays({RelayConfig{kRelayId, {endpoint}}});
      controller_->add_access_tokens(tokens_);
      controller_->connect(kRelayId);
    });
  }

  bool wait_for(Case state, std::chrono::milliseconds limit = kSettle) {
    return wait_until([&] { return host_->last().state == state; }, limit);
  }

  // Sends pings to the server through the tunnel, one every 20 ms, until `want` replies came
  // back or `count` were sent; returns the replies seen (late ones included). Each leaves from
  // the tunnel's address of the moment: a reconnect still on its way may bring a new one.
  std::uint64_t ping(std::uint64_t count, std::uint64_t want) {
    const auto to = IpAddress::parse(kServerAddr);
    const auto before = flow_->replies();
    for (std::uint64_t i = 0; i < count && flow_->replies() - before < want; ++i) {
      auto settings = host_->settings();
      if (!settings || settings->ipv4_addresses.empty()) return 0;
      const std::string cidr = settings->ipv4_addresses.front();
      const auto from = IpAddress::parse(cidr.substr(0, cidr.find('/')));
      controller_->send_packets({echo_request(*from, *to, static_cast<std::uint16_t>(seq_++))});
      std::this_thread::sleep_for(20ms);
    }
    wait_until([&] { return flow_->replies() - before >= want; }, 2s);
    return flow_->replies() - before;
  }

  // Pings until the controller has reported `state` at least once since the first `skip`
  // reports, or the limit passes (a dead UDP relay is only seen when traffic meets its port).
  bool ping_until_reported(Case state, std::size_t skip, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto history = host_->states();
      if (std::any_of(history.begin() + std::min(skip, history.size()), history.end(),
                      [&](const CoreState& s) { return s.state == state; })) {
        return true;
      }
      if (std::chrono::steady_clock::now() > give_up) return false;
      ping(5, 1000);
    }
  }

  // The client namespace's path moves to a new address; the old one goes away.
  void change_client_path(int step) {
    const std::string next = "10.98.1." + std::to_string(20 + step) + "/24";
    client_->run("sysctl -qw net.ipv4.conf.all.promote_secondaries=1 net.ipv4.conf." +
                 client_veth_ + ".promote_secondaries=1 && ip addr add " + next + " dev " +
                 client_veth_ + " && ip addr del " + current_client_addr_ + " dev " + client_veth_);
    current_client_addr_ = next;
  }

  // Where the client's WireGuard socket is bound, as the relay sees it.
  std::uint16_t client_wg_port() const {
    const std::string out =
        client_->output("ss -unH state established dst 10.98.1.1:" + std::to_string(kWgPort));
    std::smatch m;
    static const std::regex re(R"(10\.98\.1\.\d+:(\d+))");
    if (!std::regex_search(out, m, re)) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
  }

 private:
  void start_wireguard_go() {
    if (wg_if_.empty()) {
      wg_if_ = veskar::testing::unique_name("wgd");
      wg_relay_private_ = relay_->output("wg genkey");
      wg_client_private_ = relay_->output("wg genkey");
      for (auto* s : {&wg_relay_private_, &wg_client_private_}) {
        while (!s->empty() && std::isspace(static_cast<unsigned char>(s->back()))) s->pop_back();
      }
      std::ofstream(dir_ / "wg-relay.key") << wg_relay_private_ << "\n";
      fs::permissions(dir_ / "wg-relay.key", fs::perms::owner_read | fs::perms::owner_write);
      wg_relay_public_ = relay_->output("wg pubkey <" + (dir_ / "wg-relay.key").string());
      while (!wg_relay_public_.empty() && std::isspace(wg_relay_public_.back()))
        wg_relay_public_.pop_back();
      std::ofstream(dir_ / "wg-client.key") << wg_client_private_ << "\n";
      wg_client_public_ = relay_->output("wg pubkey <" + (dir_ / "wg-client.key").string());
      while (!wg_client_public_.empty() && std::isspace(wg_client_public_.back()))
        wg_client_public_.pop_back();
    }
    // A killed wireguard-go leaves its control socket behind, and its device goes away only
    // once the kernel gets to it: a restart under the same name waits for both.
    wait_until([&] { return relay_->run("ip link show " + wg_if_ + " >/dev/null 2>&1") != 0; },
               kSettle);
    std::error_code ignored;
    fs::remove("/var/run/wireguard/" + wg_if_ + ".sock", ignored);
    ASSERT_EQ(relay_->run("exec env WG_PROCESS_FOREGROUND=1 wireguard-go " + wg_if_ + " >" +
                          (dir_ / "wg.log").string() + " 2>&1 & echo $! >" +
                          (dir_ / "relay.pid").string()),
              0);
    ASSERT_TRUE(wait_until(
        [&] { return relay_->run("wg show " + wg_if_ + " >/dev/null 2>&1") == 0; }, kSettle))
        << read_text(dir_ / "wg.log");
    ASSERT_EQ(relay_->run("wg set " + wg_if_ + " listen-port " + std::to_string(kWgPort) +
                          " private-key " + (dir_ / "wg-relay.key").string() + " peer " +
                          wg_client_public_ + " allowed-ips " + kWgClientAddr +
                          "/32 && ip addr add 10.99.1.1/24 dev " + wg_if_ + " && ip link set " +
                          wg_if_ + " up"),
              0);
  }

  Kind kind_;
  bool kill_switch_;
  fs::path dir_, bin_;
  std::unique_ptr<Netns> client_, relay_, server_;
  std::string client_veth_, relay_client_veth_;
  std::string current_client_addr_ = "10.98.1.2/24";
  std::vector<std::string> tokens_;
  int relay_starts_ = 0;
  std::string wg_if_, wg_relay_private_, wg_relay_public_, wg_client_private_, wg_client_public_;
  std::shared_ptr<DrillHost> host_;
  std::shared_ptr<ReplyCounter> flow_;
  std::shared_ptr<CoreController> controller_;
  std::uint16_t seq_ = 0;
};

std::optional<std::string> missing_tools(Kind kind) {
  if (auto why = veskar::testing::netns_unavailable_reason()) return why;
  if (kind == Kind::wg &&
      veskar::testing::run_host("command -v wireguard-go >/dev/null && command -v wg >/dev/null") !=
          0) {
    return "wireguard-go and wg are not installed";
  }
  return std::nullopt;
}

#define REQUIRE_LAB(kind)                                     \
  do {                                                        \
    if (auto why = missing_tools(kind)) GTEST_SKIP() << *why; \
  } while (0)

class Drill : public ::testing::TestWithParam<Kind> {};

std::string param_name(const ::testing::TestParamInfo<Kind>& info) {
  return kind_name(info.param);
}

bool has_state(const std::vector<CoreState>& history, Case state) {
  return std::any_of(history.begin(), history.end(),
                     [&](const CoreState& s) { return s.state == state; });
}

// The relay dies mid-session and comes back: the same controller reasserts and connects again.
// With the kill switch on a race that fails while the relay is down parks the core in blocking,
// from which the host's network-available signal resumes it.
TEST_P(Drill, RelayKilledAndRestarted) {
  REQUIRE_LAB(GetParam());
  DrillLab lab(GetParam(), /*kill_switch=*/true);
  ASSERT_NO_FATAL_FAILURE(lab.mint(8));
  ASSERT_NO_FATAL_FAILURE(lab.start_relay());
  lab.connect();
  ASSERT_TRUE(lab.wait_for(Case::connected)) << lab.host().describe();
  ASSERT_GT(lab.ping(50, 3), 0u);
  const auto tokens_before = lab.controller().access_token_count();

  const auto reports = lab.host().states().size();
  lab.stop_relay(SIGKILL);
  ASSERT_TRUE(lab.ping_until_reported(Case::reasserting, reports, kDeadRelay))
      << lab.host().describe();
  EXPECT_TRUE(lab.controller().must_block_traffic());

  ASSERT_NO_FATAL_FAILURE(lab.start_relay());
  ASSERT_TRUE(wait_until(
      [&] {
        const auto s = lab.host().last().state;
        return s == Case::connected || s == Case::blocking;
      },
      kSettle))
      << lab.host().describe();
  if (lab.host().last().state == Case::blocking) lab.controller().network_available();
  ASSERT_TRUE(lab.wait_for(Case::connected)) << lab.host().describe();

  const auto history = lab.host().states();
  EXPECT_FALSE(has_state(history, Case::failed)) << lab.host().describe();
  EXPECT_FALSE(has_state(history, Case::idle)) << lab.host().describe();
  EXPECT_EQ(history.back().relay_id, kRelayId);
  EXPECT_EQ(history.back().transport, core_transport(GetParam()));
  EXPECT_TRUE(lab.host().logged_prefix("tunnel lost: ")) << lab.host().describe();
  if (GetParam() != Kind::wg) {
    EXPECT_LT(lab.controller().access_token_count(), tokens_before);
  }
  EXPECT_GT(lab.ping(50, 3), 0u) << lab.host().describe();
}

// 5% of the packets on the relay's client-side link are dropped both ways: the tunnel carries
// on, the controller never leaves connected.
TEST_P(Drill, RandomLossOnTheRelayPath) {
  REQUIRE_LAB(GetParam());
  if (veskar::testing::run_host("command -v nft >/dev/null") != 0) GTEST_SKIP() << "no nft";
  DrillLab lab(GetParam(), false);
  ASSERT_NO_FATAL_FAILURE(lab.mint(4));
  ASSERT_NO_FATAL_FAILURE(lab.start_relay());
  lab.connect();
  ASSERT_TRUE(lab.wait_for(Case::connected)) << lab.host().describe();
  const std::string veth = lab.relay_client_veth();
  ASSERT_EQ(lab.relay_ns().run(
                "nft add table inet drill && "
                "nft add chain inet drill in '{ type filter hook prerouting priority -300; }' && "
                "nft add chain inet drill out '{ type filter hook postrouting priority 300; }' && "
                "nft add rule inet drill in iifname " +
                veth +
                " numgen random mod 100 '<' 5 drop && "
                "nft add rule inet drill out oifname " +
                veth + " numgen random mod 100 '<' 5 drop"),
            0);
  const auto stats_before = lab.controller().session_stats();
  const auto replies = lab.ping(200, 200);
  EXPECT_GE(replies, 100u) << lab.host().describe();
  const auto stats = lab.controller().session_stats();
  EXPECT_GE(stats.tx_packets - stats_before.tx_packets, 200u);
  EXPECT_GE(stats.rx_packets - stats_before.rx_packets, replies);
  EXPECT_EQ(lab.host().states().size(), 2u) << lab.host().describe();  // racing, connected
  EXPECT_EQ(lab.host().last().state, Case::connected);
}

// Three path changes in a row: an HTTP/3 tunnel migrates and stays connected; the others are
// raced again and come back connected. Traffic flows from the final address either way.
TEST_P(Drill, ClientPathChangesThreeTimes) {
  REQUIRE_LAB(GetParam());
  DrillLab lab(GetParam(), false);
  ASSERT_NO_FATAL_FAILURE(lab.mint(8));
  ASSERT_NO_FATAL_FAILURE(lab.start_relay());
  lab.connect();
  ASSERT_TRUE(lab.wait_for(Case::connected)) << lab.host().describe();
  ASSERT_GT(lab.ping(50, 3), 0u);

  for (int step = 1; step <= 3; ++step) {
    lab.change_client_path(step);
    lab.controller().path_changed();
  }
  if (GetParam() == Kind::h3) {
    ASSERT_TRUE(wait_until(
        [&] {
          return lab.host().logged("tunnel moved to the new network path") ||
                 lab.host().logged("tunnel migration failed; reconnecting");
        },
        kSettle))
        << lab.host().describe();
    EXPECT_TRUE(lab.host().logged("tunnel moved to the new network path")) << lab.host().describe();
  }
  ASSERT_TRUE(lab.wait_for(Case::connected)) << lab.host().describe();
  EXPECT_GT(lab.ping(100, 3), 0u) << lab.host().describe();

  const auto history = lab.host().states();
  EXPECT_FALSE(has_state(history, Case::failed)) << lab.host().describe();
  if (GetParam() == Kind::h3) {
    EXPECT_FALSE(has_state(history, Case::reasserting)) << lab.host().describe();
  } else {
    EXPECT_TRUE(has_state(history, Case::reasserting)) << lab.host().describe();
  }
  EXPECT_EQ(history.back().transport, core_transport(GetParam()));
}

// A relay that refuses every token: the race fails once, with the race's reason, and nothing is
// retried (the relay saw one request; one token was spent).
class MasqueDrill : public Drill {};

TEST_P(MasqueDrill, RelayRefusesTokens) {
  REQUIRE_LAB(GetParam());
  const auto other_issuer = veskar::testing::TestIssuer::generate();
  DrillLab lab(GetParam(), false);
  ASSERT_NO_FATAL_FAILURE(lab.mint(4));
  ASSERT_NO_FATAL_FAILURE(lab.start_relay("", &other_issuer));
  lab.connect();
  ASSERT_TRUE(lab.wait_for(Case::failed)) << lab.host().describe();
  const auto history = lab.host().states();
  ASSERT_EQ(history.size(), 2u) << lab.host().describe();
  EXPECT_EQ(history[0].state, Case::racing);
  EXPECT_EQ(history[1], CoreState::failed("all_transports_failed"));
  EXPECT_EQ(lab.controller().access_token_count(), 3u);
  EXPECT_FALSE(lab.controller().must_block_traffic());

  const std::string log = lab.stop_relay(SIGTERM);
  EXPECT_NE(log.find(" 0 tunnels, 1 refused"), std::string::npos) << log;
  EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;  // the relay of an ASan build
  EXPECT_EQ(lab.host().states().size(), 2u) << lab.host().describe();
}

// A relay that bursts 2000 malformed capsules (and, over HTTP/3, as many malformed datagrams)
// right after each tunnel opens, closing with an address assignment of IP version 5. The junk is
// skipped; the broken assignment ends the tunnel cleanly, the core reconnects while it has tokens
// and then fails. Nothing crashes, and a disconnect brings it to idle.
TEST_P(MasqueDrill, MalformedCapsuleFlood) {
  REQUIRE_LAB(GetParam());
  DrillLab lab(GetParam(), false);
  ASSERT_NO_FATAL_FAILURE(lab.mint(3));
  ASSERT_NO_FATAL_FAILURE(lab.start_relay("--fault-flood"));
  lab.connect();
  ASSERT_TRUE(lab.wait_for(Case::failed)) << lab.host().describe();
  EXPECT_EQ(lab.host().last(), CoreState::failed("nothing_to_try"));
  EXPECT_EQ(lab.controller().access_token_count(), 0u);
  std::size_t losses = 0;
  for (const auto& line : lab.host().log_lines()) {
    if (line.rfind("tunnel lost: ", 0) != 0) continue;
    ++losses;
    EXPECT_EQ(line, "tunnel lost: tunnel recv: io: invalid capsule: ip version");
  }
  EXPECT_EQ(losses, 3u) << lab.host().describe();
  lab.controller().disconnect();
  EXPECT_EQ(lab.host().last().state, Case::idle);
}

INSTANTIATE_TEST_SUITE_P(Transports, Drill, ::testing::Values(Kind::h2, Kind::h3, Kind::wg),
                         param_name);
INSTANTIATE_TEST_SUITE_P(Transports, MasqueDrill, ::testing::Values(Kind::h2, Kind::h3),
                         param_name);

// Sends `datagrams` to the client's port from the relay's WireGuard address and port, through a
// raw socket made in the relay namespace (wireguard-go holds the port itself).
void inject_from_relay(const Netns& relay, std::uint16_t client_port,
                       const std::vector<Bytes>& datagrams) {
  relay.enter([&] {
    const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    ASSERT_GE(fd, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, kRelayAddr, &src.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.98.1.2", &dst.sin_addr);
    for (const auto& d : datagrams) {
      Bytes udp(8 + d.size());
      udp[0] = kWgPort >> 8;
      udp[1] = kWgPort & 0xff;
      udp[2] = client_port >> 8;
      udp[3] = client_port & 0xff;
      udp[4] = static_cast<std::uint8_t>(udp.size() >> 8);
      udp[5] = static_cast<std::uint8_t>(udp.size());
      std::copy(d.begin(), d.end(), udp.begin() + 8);  // checksum 0: none, allowed over IPv4
      ::sendto(fd, udp.data(), udp.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    }
    ::close(fd);
  });
}

// Malformed WireGuard messages of every type and size, as the relay side could send them.
std::vector<Bytes> malformed_wg_messages() {
  std::vector<Bytes> out;
  const std::size_t sizes[] = {0, 1, 3, 4, 31, 32, 64, 92, 148, 200, 1500};
  for (std::size_t round = 0; round < 200; ++round) {
    for (std::uint8_t type : {1, 2, 3, 4, 9}) {
      const std::size_t size = sizes[(round + type) % std::size(sizes)];
      Bytes m(size);
      for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<std::uint8_t>(round * 13 + i * 7);
      if (size >= 4) {
        m[0] = type;
        m[1] = m[2] = m[3] = 0;
      }
      out.push_back(std::move(m));
    }
  }
  return out;
}

// Junk WireGuard messages from the relay's address and port: every one is dropped, the session
// stays connected and keeps carrying traffic.
TEST(DrillWg, MalformedMessageFlood) {
  REQUIRE_LAB(Kind::wg);
  DrillLab lab(Kind::wg, false);
  ASSERT_NO_FATAL_FAILURE(lab.start_relay());
  lab.connect();
  ASSERT_TRUE(lab.wait_for(Case::connected)) << lab.host().describe();
  ASSERT_GT(lab.ping(50, 3), 0u);
  const auto port = lab.client_wg_port();
  ASSERT_NE(port, 0);
  const auto junk = malformed_wg_messages();
  inject_from_relay(lab.relay_ns(), port, junk);
  EXPECT_GT(lab.ping(100, 10), 9u) << lab.host().describe();
  EXPECT_EQ(lab.host().states().size(), 2u) << lab.host().describe();
  EXPECT_EQ(lab.host().last().state, Case::connected);
}

}  // namespace
}  // namespace veskar::lab
