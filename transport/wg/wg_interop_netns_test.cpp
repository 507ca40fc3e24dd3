// Interoperability with wireguard-go as the relay, in network namespaces this test creates:
//
//   client namespace                               relay namespace
//   +----------------------------------+  veth   +------------------------------------+
//   | TUN wgcXXXX 10.99.0.2/24          |         | wireguard-go wgXXXX 10.99.0.1/24   |
//   |   <-> WgTunnel (lab pump)         |         |   UDP 51820, configured with wg    |
//   | UDP proxy 127.0.0.1:<port> -----> 10.77.0.2 -- 10.77.0.1 --> :51820              |
//   +----------------------------------+         +------------------------------------+
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "lab/client/lab_client.h"
#include "lab/tun_pump.h"
#include "platform/base64.h"
#include "platform/testing/netns.h"
#include "platform/unique_fd.h"
#include "transport/wg/keys.h"
#include "transport/wg/wg_transport.h"

namespace veskar {
namespace {

using testing::Netns;
using udp = asio::ip::udp;
using asio::experimental::as_tuple;

constexpr std::uint16_t kRelayPort = 51820;
constexpr const char* kRelayVeth = "10.77.0.1";

// Both keys as Base64 text, the form that the wg tool and the transport's credential and endpoint
// take.
struct KeyPair {
  std::string private_text;
  std::string public_text;
};

KeyPair make_key_pair() {
  wg::SecretKey key;
  randombytes_buf(key.data(), key.size());
  return {base64_encode(key.reveal()), base64_encode(wg::public_key_of(key))};
}

// Forwards datagrams between a local client and the relay, dropping initiations while `drop`
// says so; counts the initiations it saw.
class LossyProxy {
 public:
  // Port 0 lets the kernel choose, and port() tells the client where to send. Connecting `back_`
  // limits it to datagrams from the relay and lets forward() send without naming an address.
  LossyProxy(asio::io_context& io, std::function<bool(int)> drop)
      : front_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        back_(io, udp::endpoint(udp::v4(), 0)),
        drop_(std::move(drop)) {
    back_.connect(udp::endpoint(asio::ip::make_address(kRelayVeth), kRelayPort));
  }
  std::uint16_t port() const { return front_.local_endpoint().port(); }
  int initiations() const { return initiations_.load(); }

  // Both loops keep using this object after start() returns, so the proxy has to outlive them. The
  // fixture's `proxies_` sees to that.
  void start() {
    asio::co_spawn(front_.get_executor(), forward(), asio::detached);
    asio::co_spawn(front_.get_executor(), backward(), asio::detached);
  }

 private:
  asio::awaitable<void> forward() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      // The sender's address is stored in `client_`, where backward() finds it. The proxy thus
      // serves one client at a time, the latest one heard.
      auto [ec, n] = co_await front_.async_receive_from(asio::buffer(buf), client_,
                                                        as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // A first byte of 1 marks a handshake initiation. The count rises before `drop_` is asked,
      // so the predicate sees 1 for the first initiation, and dropped ones are counted too.
      if (n > 0 && buf[0] == 1 && drop_(++initiations_)) continue;
      // A send error is discarded, which makes the datagram one more loss on the path and keeps
      // the loop running.
      co_await back_.async_send(asio::buffer(buf.data(), n), as_tuple(asio::use_awaitable));
    }
  }
  asio::awaitable<void> backward() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] = co_await back_.async_receive(asio::buffer(buf), as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // The relay learns this proxy's port only from a forwarded datagram, so `client_` has been
      // filled in before an answer can arrive.
      co_await front_.async_send_to(asio::buffer(buf.data(), n), client_,
                                    as_tuple(asio::use_awaitable));
    }
  }

  udp::socket front_;
  udp::socket back_;
  udp::endpoint client_;
  std::function<bool(int)> drop_;
  // Counted on the client thread and read from the test's thread, hence atomic.
  std::atomic<int> initiations_{0};
};

class WireguardGoInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    VESKAR_REQUIRE_NETNS();
    for (const char* tool : {"wireguard-go", "wg", "iperf3", "ping"}) {
      // A skip returns from SetUp, but TearDown still runs, with the namespaces and the thread not
      // yet created.
      if (testing::run_host(std::string("command -v ") + tool + " >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs " << tool;
      }
    }
    relay_ns_ = Netns::create("wgr");
    client_ns_ = Netns::create("wgc");
    testing::link_veth(*client_ns_, "10.77.0.2/24", *relay_ns_, "10.77.0.1/24");

    // wireguard-go's control sockets share one directory across namespaces: names are unique.
    wg_if_ = testing::unique_name("wg");
    tun_if_ = testing::unique_name("wgc");
    // mkdtemp writes the chosen name over the X characters, so it needs a writable array and not a
    // string literal.
    char dir_template[] = "/tmp/veskar-wg-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    key_dir_ = dir_template;
    relay_keys_ = make_key_pair();
    device_keys_ = make_key_pair();
    { std::ofstream(key_dir_ + "/relay.key") << relay_keys_.private_text << "\n"; }
    ::chmod((key_dir_ + "/relay.key").c_str(), 0600);

    // The variable stops wireguard-go from detaching itself, and the shell's & puts it in the
    // background. The command returns before the interface exists, which is why the loop below
    // polls for it, for about ten seconds at most.
    relay_ns_->run("WG_PROCESS_FOREGROUND=1 wireguard-go " + wg_if_ + " >/dev/null 2>&1 &");
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = relay_ns_->run("wg show " + wg_if_ + " >/dev/null 2>&1") == 0;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(up) << "wireguard-go did not come up";
    // The device is configured without an endpoint, so the relay cannot start a handshake until it
    // has heard from the device. The allowed address limits which inner source the relay accepts
    // from this peer and which destination it routes to it.
    ASSERT_EQ(relay_ns_->run("wg set " + wg_if_ + " listen-port " + std::to_string(kRelayPort) +
                             " private-key " + key_dir_ + "/relay.key peer " +
                             device_keys_.public_text + " allowed-ips 10.99.0.2/32"),
              0);
    ASSERT_EQ(relay_ns_->run("ip addr add 10.99.0.1/24 dev " + wg_if_ + " && ip link set " +
                             wg_if_ + " up"),
              0);

    // On Linux a socket belongs to the network namespace of the thread that opens it. Running the
    // whole io_context on a thread inside the client namespace puts the sockets its handlers open
    // there.
    io_thread_ = std::thread([this] { client_ns_->enter([this] { io_.run(); }); });
  }

  // Also runs after a skip or a failed assertion in SetUp, so each resource is checked before it
  // is released. The client thread is joined first, so no handler runs while the rest is taken
  // down.
  void TearDown() override {
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
    // Deleting the interface ends wireguard-go and removes its control socket.
    if (relay_ns_ && !wg_if_.empty()) relay_ns_->run("ip link del " + wg_if_ + " 2>/dev/null");
    if (!key_dir_.empty()) testing::run_host("rm -rf " + key_dir_);
  }

  // Runs `f` on the client thread and waits for its result, with an exception carried back through
  // the future. Calling it from the client thread would deadlock, because the wait would block the
  // loop that has to run `f`.
  template <class F>
  auto on_client(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // Host and port are parameters so that a proxy's address can be given, while the key is still
  // the relay's: the handshake is authenticated end to end through the proxy.
  Endpoint relay_endpoint(const std::string& host, std::uint16_t port) const {
    Endpoint e;
    e.transport = TransportKind::wg;
    e.host = host;
    e.port = port;
    e.wg_public_key = relay_keys_.public_text;
    return e;
  }

  // Connects through `endpoint`; on success carries the TUN's packets until the test ends.
  Result<void, TransportError> connect(const Endpoint& endpoint) {
    // The interface is created in the namespace of the calling thread, so this has to run on the
    // client thread.
    auto tun = on_client([this] { return lab::open_tun(tun_if_); });
    if (!tun) return err(TransportError::io(tun.error()));
    // The fixture owns the descriptor and the coroutine below gets only its number. It stays open
    // until the fixture is destroyed, after the client thread has ended.
    tun_fd_.reset(*tun);
    // The coroutine refers to this local promise, but connect() returns as soon as the result is
    // set. After set_value() the coroutine may therefore use only its own variables and the
    // fixture.
    std::promise<Result<void, TransportError>> connected;
    asio::co_spawn(
        io_,
        [&, endpoint, fd = tun_fd_.get()]() -> asio::awaitable<void> {
          WgTransport transport;
          auto tunnel = co_await transport.connect(
              endpoint, TransportCredential::wire_guard(SecretString(device_keys_.private_text)));
          if (!tunnel) {
            connected.set_value(err(tunnel.error()));
            co_return;
          }
          connected.set_value(Result<void, TransportError>{});
          // A return from the pump counts as a test failure. In a normal run it is still suspended
          // when TearDown stops the loop, so the next line is not reached.
          auto failure = co_await lab::pump(fd, **tunnel);
          ADD_FAILURE() << "tunnel failed: " << failure.text();
        },
        asio::detached);
    auto result = connected.get_future().get();
    if (result.ok()) {
      // The inner address is assigned only once the handshake has succeeded, with 1280 as the
      // interface's MTU.
      client_ns_->run("ip addr add 10.99.0.2/24 dev " + tun_if_ + " && ip link set " + tun_if_ +
                      " mtu 1280 up");
    }
    return result;
  }

  // Unix time of wireguard-go's latest handshake with the device, 0 for none.
  long latest_handshake() const {
    const auto out = relay_ns_->output("wg show " + wg_if_ + " latest-handshakes");
    // The output holds the peer's public key, a tab and the seconds. One peer is configured, so
    // the first tab is the right one, and atol stops at the line's end.
    const auto tab = out.find('\t');
    return tab == std::string::npos ? 0 : std::atol(out.c_str() + tab + 1);
  }

  std::unique_ptr<Netns> relay_ns_;
  std::unique_ptr<Netns> client_ns_;
  std::string wg_if_;
  std::string tun_if_;
  std::string key_dir_;
  KeyPair relay_keys_;
  KeyPair device_keys_;
  asio::io_context io_;
  // Without this guard io_.run() would return as soon as no handler was pending, and a later
  // on_client() would wait forever.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread io_thread_;
  UniqueFd tun_fd_;
  std::vector<std::unique_ptr<LossyProxy>> proxies_;  // released once the client thread ended
};

TEST_F(WireguardGoInterop, PingAndIperfThroughTheTunnel) {
  ASSERT_TRUE(connect(relay_endpoint(kRelayVeth, kRelayPort)).ok());
  EXPECT_EQ(client_ns_->run("ping -c 3 -i 0.2 -W 5 10.99.0.1 >/dev/null"), 0);
  const long handshake = latest_handshake();
  EXPECT_GT(handshake, 0);
  // Both ends share the host's clock, so a stamp within a minute of now shows that the handshake
  // belongs to this test.
  EXPECT_LT(std::labs(static_cast<long>(std::time(nullptr)) - handshake), 60);

  // An empty direction sends from the client to the relay, and -R reverses it. The server is
  // started with -1 and exits after one run, so each direction needs its own.
  for (const char* direction : {"", " -R"}) {
    relay_ns_->run("iperf3 -s -1 -B 10.99.0.1 >/dev/null 2>&1 &");
    bool listening = false;
    for (int i = 0; i < 100 && !listening; ++i) {
      // 5201 is iperf3's default port. The client would be refused if it started before the server
      // was listening.
      listening = relay_ns_->run("ss -ltn | grep -q 10.99.0.1:5201") == 0;
      if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(listening);
    EXPECT_EQ(client_ns_->run(std::string("iperf3 -c 10.99.0.1 -t 2") + direction + " >/dev/null"),
              0)
        << direction;
  }
}

TEST_F(WireguardGoInterop, HandshakeThroughALossyPath) {
  // With two dropped, i <= 2 holds for the first two initiations and the third passes. A limit of
  // 1000 is beyond the five attempts of kHandshakeAttempts, so all five are lost.
  struct Case {
    const char* name;
    int dropped;  // initiations the path drops before letting them through
    bool ok;
    int initiations;
  } cases[] = {
      {"first two dropped", 2, true, 3},
      {"all dropped", 1000, false, 5},
  };
  for (const auto& c : cases) {
    // Built on the client thread so that the proxy's sockets belong to the client namespace, from
    // which the relay's veth address can be reached.
    auto* proxy = on_client([&] {
      proxies_.push_back(
          std::make_unique<LossyProxy>(io_, [n = c.dropped](int i) { return i <= n; }));
      proxies_.back()->start();
      return proxies_.back().get();
    });
    std::promise<Result<void, TransportError>> done;
    asio::co_spawn(
        io_,
        [&, port = proxy->port()]() -> asio::awaitable<void> {
          WgTransport transport;
          auto tunnel = co_await transport.connect(
              relay_endpoint("127.0.0.1", port),
              TransportCredential::wire_guard(SecretString(device_keys_.private_text)));
          // The tunnel and the transport end with this coroutine, so the next case begins with a
          // new handshake.
          done.set_value(tunnel ? Result<void, TransportError>{} : err(tunnel.error()));
        },
        asio::detached);
    auto result = done.get_future().get();
    EXPECT_EQ(result.ok(), c.ok) << c.name;
    if (!result.ok()) {
      EXPECT_EQ(result.error().text(), "handshake timed out") << c.name;
    }
    EXPECT_EQ(proxy->initiations(), c.initiations) << c.name;
  }
}

// The tunnel core, hosted by the lab client on the TUN, races a single wg endpoint and carries
// traffic through wireguard-go.
TEST_F(WireguardGoInterop, CoreControllerConnectsOverWireguard) {
  lab::LabClientOptions options;
  options.tun_name = tun_if_;
  RelayEndpoint endpoint;
  endpoint.transport = CoreTransport::wg;
  endpoint.host = kRelayVeth;
  endpoint.port = kRelayPort;
  endpoint.wg_public_key = relay_keys_.public_text;
  options.endpoints = {endpoint};
  WgDevice device;
  device.private_key = WgPrivateKey(device_keys_.private_text);
  device.ipv4_addresses = {"10.99.0.2/32"};
  device.mtu = 1280;
  options.wg_device = device;

  std::unique_ptr<lab::LabClient> client;
  // Started from inside the client namespace, where the TUN and the route to the relay have to be.
  client_ns_->enter([&] {
    auto started = lab::LabClient::start(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error();
    client = std::move(started).value();
  });
  // A failed ASSERT in the lambda leaves only the lambda, so this check is what stops the test
  // when the client did not start.
  ASSERT_NE(client, nullptr);
  const auto state = client->wait_settled(std::chrono::seconds(30));
  ASSERT_EQ(state.state, CoreState::Case::connected) << state.reason;
  EXPECT_EQ(state.transport, CoreTransport::wg);

  EXPECT_EQ(client_ns_->run("ping -c 3 -i 0.2 -W 5 10.99.0.1 >/dev/null"), 0);
  relay_ns_->run("iperf3 -s -1 -B 10.99.0.1 >/dev/null 2>&1 &");
  bool listening = false;
  for (int i = 0; i < 100 && !listening; ++i) {
    listening = relay_ns_->run("ss -ltn | grep -q 10.99.0.1:5201") == 0;
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(listening);
  EXPECT_EQ(client_ns_->run("iperf3 -c 10.99.0.1 -t 2 >/dev/null"), 0);
  EXPECT_GT(latest_handshake(), 0);
  EXPECT_GT(client->stats().rx_packets, 0u);
  client->stop();
}

// Takes over two minutes: wireguard-go re-keys a session it initiated only after 120 s.
TEST_F(WireguardGoInterop, AnswersRekeyStartedByWireguardGoWithoutLoss) {
  ASSERT_TRUE(connect(relay_endpoint(kRelayVeth, kRelayPort)).ok());
  // Besides checking the tunnel, this makes sure that the relay knows the device's outer endpoint,
  // which is read next.
  ASSERT_EQ(client_ns_->run("ping -c 2 -i 0.2 -W 5 10.99.0.1 >/dev/null"), 0);

  // Make wireguard-go the initiator: forget the session, then send towards the device.
  const auto endpoints = relay_ns_->output("wg show " + wg_if_ + " endpoints");
  const auto client_endpoint = endpoints.substr(endpoints.find('\t') + 1);
  // Removing the peer discards its session and its learned endpoint together. The endpoint has to
  // be given again, or the relay would have nowhere to send its initiation.
  ASSERT_EQ(relay_ns_->run("wg set " + wg_if_ + " peer " + device_keys_.public_text +
                           " remove && wg set " + wg_if_ + " peer " + device_keys_.public_text +
                           " allowed-ips 10.99.0.2/32 endpoint " +
                           client_endpoint.substr(0, client_endpoint.find('\n'))),
            0);
  // The first packet towards the device makes the relay start the handshake, so a reply shows that
  // the device answered it as responder.
  ASSERT_EQ(relay_ns_->run("ping -c 2 -i 0.2 -W 5 10.99.0.2 >/dev/null"), 0);
  const long started_by_relay = latest_handshake();
  ASSERT_GT(started_by_relay, 0);

  // Traffic across the age at which wireguard-go renews its session; not one packet may be lost.
  const auto out = client_ns_->output("ping -q -c 270 -i 0.5 -W 2 10.99.0.1");
  // The leading comma and space keep "10% packet loss" and "100% packet loss" from matching.
  EXPECT_TRUE(std::regex_search(out, std::regex(", 0% packet loss"))) << out;
  EXPECT_GT(latest_handshake(), started_by_relay) << "wireguard-go did not re-key";
}

}  // namespace
}  // namespace veskar
