// End to end in namespaces: a controller connects over masque_h3 through the lab relay, ping and
// iperf3 run through the tunnel, a path change in the client namespace migrates the tunnel, and
// a migration onto a blocked path fails and the controller reconnects.
//
//   client ns                                   relay ns
//  +----------------------------------+       +-----------------------------------+
//  | vk0 (TUN): relay-assigned address|       | rtun0 (TUN) 10.99.0.1/24          |
//  |   route 10.99.0.0/24             |       |   ping target, iperf3 server      |
//  | path A: 10.98.1.2/24 ------------+-------+- 10.98.1.1/24  HTTP/3 relay :4433 |
//  | path B: 10.98.3.2/24 ------------+-------+- 10.98.3.1/24                     |
//  +----------------------------------+       +-----------------------------------+
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/core_interface.h"
#include "core/testing/recording_host.h"
#include "lab/pki.h"
#include "lab/relay/h3_relay.h"
#include "lab/tun.h"
#include "platform/testing/netns.h"
#include "transport/h3/masque_h3_transport.h"

namespace veskar {
namespace {

using namespace std::chrono_literals;
using testing::Netns;

constexpr char kRelayAddress[] = "10.98.1.1";
constexpr std::uint16_t kRelayPort = 4433;
constexpr auto kWait = 20s;

// Copies packets between the client's TUN device and the controller's packet flow.
class TunFlow : public PacketFlow {
 public:
  explicit TunFlow(int fd) : fd_(fd) {}
  ~TunFlow() override { stop(); }
  void write_packets(std::span<const std::span<const std::uint8_t>> packets) override {
    for (auto p : packets) (void)::write(fd_, p.data(), p.size());
  }
  void start(std::shared_ptr<CoreController> controller) {
    reader_ = std::thread([this, controller] {
      std::vector<std::uint8_t> buffer(65536);
      while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        std::vector<Bytes> batch;
        for (;;) {
          ssize_t n = ::read(fd_, buffer.data(), buffer.size());
          if (n <= 0) break;
          batch.emplace_back(buffer.begin(), buffer.begin() + n);
        }
        if (!batch.empty()) controller->send_packets(std::move(batch));
      }
    });
  }
  void stop() {
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
  }

 private:
  int fd_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

class RelayThread {
 public:
  RelayThread(const Netns& ns, lab::RelayConfig config) {
    ns.enter([&] {
      auto fd = lab::open_tun("rtun0");
      if (!fd) throw std::runtime_error(fd.error());
      config.tun_fd = *fd;
      auto relay = lab::H3Relay::start(io_, std::move(config));
      if (!relay) throw std::runtime_error(relay.error());
      relay_ = *relay;
      // Started from inside the namespace, the thread stays in it.
      thread_ = std::thread([this] {
        auto guard = asio::make_work_guard(io_);
        io_.run();
      });
    });
  }
  // Clients the relay saw move to a new path (read on the relay's thread).
  std::uint64_t migrations() {
    std::promise<std::uint64_t> count;
    asio::post(io_, [&] { count.set_value(relay_->migrations()); });
    return count.get_future().get();
  }
  ~RelayThread() {
    asio::post(io_, [this] {
      relay_->stop();
      io_.stop();
    });
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context io_;
  std::shared_ptr<lab::H3Relay> relay_;
  std::thread thread_;
};

std::optional<std::string> last_ipv4(const testing::RecordingHooks& hooks) {
  for (auto calls = hooks.calls(); !calls.empty(); calls.pop_back()) {
    const auto& call = calls.back();
    if (call.kind == testing::HostCall::Kind::settings && call.settings &&
        !call.settings->ipv4_addresses.empty()) {
      return call.settings->ipv4_addresses.front();
    }
  }
  return std::nullopt;
}

TEST(MasqueH3Netns, ConnectsCarriesTrafficAndMigrates) {
  VESKAR_REQUIRE_NETNS();
  auto client = Netns::create("h3c");
  auto relay_ns = Netns::create("h3r");
  auto [client_a, relay_a] = testing::link_veth(*client, "10.98.1.2/24", *relay_ns, "10.98.1.1/24");
  auto [client_b, relay_b] = testing::link_veth(*client, "10.98.3.2/24", *relay_ns, "10.98.3.1/24");
  relay_ns->run("sysctl -qw net.ipv4.conf.all.rp_filter=0");

  auto ca = lab::TestCa::create("veskar netns CA");
  ASSERT_TRUE(ca.ok());
  lab::RelayConfig config;
  config.listen = {asio::ip::make_address(kRelayAddress), kRelayPort};
  config.identity = *ca->issue_server({"relay.lab"}, {kRelayAddress});
  config.token_check = [](std::string_view token) { return !token.empty(); };
  RelayThread relay(*relay_ns, std::move(config));
  ASSERT_EQ(relay_ns->run("ip addr add 10.99.0.1/24 dev rtun0 && ip link set rtun0 up"), 0);
  tls::set_extra_roots({ca->cert_pem()});

  int tun_fd = -1;
  client->enter([&] { tun_fd = lab::open_tun("vk0").value_or(-1); });
  ASSERT_GE(tun_fd, 0);
  auto flow = std::make_shared<TunFlow>(tun_fd);
  auto hooks = std::make_shared<testing::RecordingHooks>();
  CoreOptions options;
  options.transports = [](const SocketHook& socket_hook, const ResolverHook& resolver) {
    std::vector<std::shared_ptr<Transport>> transports;
    transports.push_back(std::make_shared<MasqueH3Transport>(
        MasqueH3Transport().with_socket_hook(socket_hook).with_resolver(resolver)));
    return transports;
  };
  auto controller = CoreController::create(hooks, false, options);
  controller->set_relays({RelayConfig{
      "relay1", {RelayEndpoint{CoreTransport::masqueH3, kRelayAddress, kRelayPort, {}, {}, {}}}}});
  controller->add_access_tokens({"token-1", "token-2", "token-3", "token-4"});
  controller->attach_packet_flow(flow);
  flow->start(controller);
  // The core's runtime thread is made by the first connect: made here, it lives in the client
  // namespace, and so do the sockets of every transport.
  client->enter([&] { controller->connect("relay1"); });
  const auto connected = CoreState::connected("relay1", CoreTransport::masqueH3);
  ASSERT_TRUE(hooks->wait_state(connected, kWait)) << ::testing::PrintToString(hooks->log_lines());
  auto address = last_ipv4(*hooks);
  ASSERT_TRUE(address);
  std::string host = address->substr(0, address->find('/'));
  ASSERT_EQ(client->run("ip addr add " + *address +
                        " dev vk0 && ip link set vk0 mtu 1280 up && "
                        "ip route add 10.99.0.0/24 dev vk0 src " +
                        host),
            0);

  EXPECT_EQ(client->run("ping -c 3 -i 0.2 -W 5 10.99.0.1 >/dev/null"), 0);
  relay_ns->run("iperf3 -s -B 10.99.0.1 -1 -D");
  int iperf = 1;
  for (int attempt = 0; attempt < 10 && iperf != 0; ++attempt) {
    iperf =
        client->run("timeout 20 iperf3 -c 10.99.0.1 -t 2 --connect-timeout 2000 >/dev/null 2>&1");
    if (iperf != 0) std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(iperf, 0);

  // Path change: the client's address on path A goes, path B carries the relay's route.
  hooks->clear();
  ASSERT_EQ(client->run("ip addr del 10.98.1.2/24 dev " + client_a + " && ip route add " +
                        kRelayAddress + "/32 via 10.98.3.1 dev " + client_b),
            0);
  controller->path_changed();
  // Success is only reported when the relay answered on the new path within the 1.5 s window.
  ASSERT_TRUE(hooks->wait_log("tunnel moved to the new network path", kWait));
  EXPECT_EQ(relay.migrations(), 1u);
  EXPECT_EQ(client->run("ping -c 3 -i 0.2 -W 5 10.99.0.1 >/dev/null"), 0);
  EXPECT_EQ(controller->current_state(), connected);

  // A new path that nftables blocks: the migration fails, the controller reconnects once the
  // path carries traffic again.
  hooks->clear();
  ASSERT_EQ(
      client->run("nft add table inet veskartest && "
                  "nft add chain inet veskartest out '{ type filter hook output priority 0; }' && "
                  "nft add rule inet veskartest out ip saddr 10.98.1.3 udp dport 4433 drop"),
      0);
  ASSERT_EQ(client->run("ip addr add 10.98.1.3/24 dev " + client_a + " && ip route del " +
                        kRelayAddress + "/32 && ip addr del 10.98.3.2/24 dev " + client_b),
            0);
  controller->path_changed();
  ASSERT_TRUE(hooks->wait_log("tunnel migration failed; reconnecting", kWait));
  ASSERT_EQ(client->run("nft delete table inet veskartest"), 0);
  ASSERT_TRUE(hooks->wait_state(connected, kWait));
  auto again = last_ipv4(*hooks);
  if (again && *again != *address) {
    std::string h = again->substr(0, again->find('/'));
    client->run("ip addr flush dev vk0 && ip addr add " + *again +
                " dev vk0 && ip route replace 10.99.0.0/24 dev vk0 src " + h);
  }
  EXPECT_EQ(client->run("ping -c 3 -i 0.2 -W 5 10.99.0.1 >/dev/null"), 0);

  controller->disconnect();
  flow->stop();
  controller.reset();
  ::close(tun_fd);
  tls::set_extra_roots({});
}

}  // namespace
}  // namespace veskar
