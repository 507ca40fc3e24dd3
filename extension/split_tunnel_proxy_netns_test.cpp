// The split-tunnelling proxy in namespaces, with the real flow host (nftables tproxy), the real
// path monitor and the tunnel's TUN device. Who owns a socket comes from a table keyed by the
// program's source endpoint, so the programs here are sockets bound to known ports.
//
//   client ns                                          server ns
//   veskar0 (TUN) 10.64.0.2/32: table 51820 default
//   rules: main suppress_prefixlength 0, not mark 0x1 -> 51820
//   veth 10.98.5.2/24, main default via 10.98.5.1 ---- veth 10.98.5.1/24
//                                                      lo 198.51.100.10/32 (TCP :8080, UDP :9001..)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "extension/flow_identities.h"
#include "extension/split_tunnel_proxy_provider.h"
#include "extension/split_tunnel_runtime.h"
#include "extension/testing/provider_fakes.h"
#include "platform/base64.h"
#include "platform/flow/code_signing.h"
#include "platform/flow/socket_owner_lookup.h"
#include "platform/flow/testing/fake_flow_owner_lookup.h"
#include "platform/log.h"
#include "platform/net/tun_device.h"
#include "platform/testing/netns.h"
#include "platform/testing/wait.h"
#include "shared/split_tunnel_policy.h"

namespace veskar {
namespace {

using namespace std::chrono_literals;
using flow::FlowEndpoint;
using flow::FlowProtocol;

constexpr const char* kServer = "198.51.100.10";
constexpr const char* kInner = "10.64.0.2";
constexpr const char* kListed = "org.veskar.listed";
constexpr const char* kPeer = "10.98.5.1";  // the server's veth address: a local destination
constexpr std::uint16_t kTcpPort = 8080;
// A program this machine's packages vouch for: the interpreter of python3.11-minimal.
const SplitTunnelApp kPackagedApp{"python3.11", "python3.11-minimal", "/usr/lib/python3.11"};
// Peer i of the session-limit test listens on this port plus i, so its 65 peers take 9001 to 9065.
constexpr std::uint16_t kUdpBase = 9001;
// Bound on any wait for the network; a healthy run needs milliseconds.
constexpr int kPollMs = 10000;

// A socket stays in the network namespace it was created in, so this has to be called inside
// enter() of the side it belongs to. Afterwards any thread can use the descriptor.
UniqueFd sock(int type) {
  return UniqueFd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
}

sockaddr_in addr(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// True also when the peer hung up or the socket failed, because poll reports those unasked.
// Callers still have to check what the following read or accept returns. False after kPollMs
// without an event.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, kPollMs) == 1;
}

// A TCP socket from the tunnel's inner address and a fixed port, connected to the server.
UniqueFd connect_from(std::uint16_t port) {
  UniqueFd fd = sock(SOCK_STREAM);
  int one = 1;
  // The ports are fixed because the owner table is keyed by them, so binding must succeed even
  // when an earlier connection on the same port still lingers.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto local = addr(kInner, port);
  auto remote = addr(kServer, kTcpPort);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return {};
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return {};
  return fd;
}

// A write to a stream may take only part of the data, so the pointer and the remainder advance
// until nothing is left. False means that an unknown part may already have been sent.
bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Collects until end of stream, a read error, or kPollMs without new data, and returns what it has
// in each case. Servers also use it to hold a connection open until the other side ends it.
std::vector<std::uint8_t> read_to_end(int fd) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  while (readable(fd)) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  // The same seed gives the same bytes, and different seeds give different streams. The product
  // wraps modulo 2^32: seed 2 starts from 1013904227. Each byte is taken from bits 16 to 23, since
  // the low bits of such a generator repeat after short periods.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

// Each test gets fresh namespaces, a TUN device and a started provider. Tests act as programs by
// opening sockets in the client namespace, and watch the result in three places: what the server
// sees, the captured log lines, and the counters in the reply to an app message. The table in
// lookup_ decides which program a source port belongs to.
class SplitTunnelProxyNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VESKAR_REQUIRE_NETNS();
    // Log lines can arrive from the provider's own threads, hence the lock. The sink refers to
    // this fixture, so TearDown has to remove it before the fixture goes.
    log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(logMutex_);
      logs_.push_back(r.message);
    });
    client_ = testing::Netns::create("pxc");
    server_ = testing::Netns::create("pxs");
    auto [veth, peer] = testing::link_veth(*client_, "10.98.5.2/24", *server_, "10.98.5.1/24");
    veth_ = veth;
    ASSERT_EQ(server_->run(std::string("ip addr add ") + kServer + "/32 dev lo"), 0);
    // Lets the server answer connections that arrive with the tunnel's inner address as their
    // source, as the uninterrupted flows to kPeer do.
    ASSERT_EQ(server_->run("ip route add 10.64.0.0/24 via 10.98.5.2"), 0);
    client_->enter([&] {
      auto tun = net::TunDevice::create();
      ASSERT_TRUE(tun.ok());
      tun_ = std::move(*tun);
    });
    for (const char* cmd : {
             "ip addr add 10.64.0.2/32 dev veskar0",
             "ip link set veskar0 up",
             "ip route add default via 10.98.5.1",
             "ip route add default dev veskar0 table 51820",
             "ip rule add lookup main suppress_prefixlength 0 priority 32764",
             "ip rule add not fwmark 0x1 lookup 51820 priority 32765",
             // Loose reverse-path filtering, as systemd sets it by default.
             "sysctl -qw net.ipv4.conf.all.rp_filter=2 net.ipv4.conf.lo.rp_filter=2",
         })
      ASSERT_EQ(client_->run(cmd), 0) << cmd;
    // The proxy reads the tunnel's state from this runtime object, which the test sets by hand. It
    // is up before the provider starts; a test can take it down later with tunnelDown().
    runtime_.tunnelUp(kInner, std::nullopt, {"10.64.0.1"});

    // Two apps are listed: one known through the fake table, one for the test that uses the
    // machine's real package records. Under this mode and strategy listed programs go out directly
    // and all others belong in the tunnel.
    SplitTunnelPolicy policy{SplitTunnelMode::exceptSelected,
                             SplitTunnelStrategy::bypassViaPhysical,
                             {{kListed, "veskar-test", "/opt/listed"}, kPackagedApp}};
    ne::TunnelProtocol protocol;
    protocol.providerConfiguration[SplitTunnelPolicy::configurationKey] = Value(policy.encoded());
    host_.profileValue.kind = ne::ProfileKind::transparentProxy;
    host_.profileValue.protocolConfiguration = protocol;
    policy_ = policy;

    extension::SplitTunnelProxyOptions options;
    options.lookup = &lookup_;
    options.runtime = &runtime_;
    options.identify = [](const flow::FlowMetadata& m) -> std::optional<FlowSource> {
      // A flow without a signing identifier stays unidentified; the programs missing from the
      // table show up under "?" in the decision counters.
      if (!m.signing_identifier) return std::nullopt;
      if (*m.signing_identifier == kListed)
        return FlowSource{kListed, FlowSigner::team("veskar-test"), "/opt/listed/bin/listed"};
      return FlowSource{*m.signing_identifier, FlowSigner::unverified(), std::nullopt};
    };
    // Runs after the defaults are set and before the provider is made, so an override can either
    // replace a hook or wrap the one already there.
    configure(options);
    client_->enter([&] {
      provider_ = extension::make_split_tunnel_proxy_provider(host_, options);
      std::promise<std::optional<ne::Error>> started;
      provider_->startTunnel(std::nullopt,
                             [&](std::optional<ne::Error> e) { started.set_value(e); });
      // Waiting here keeps the promise alive until the completion has run, and no test starts
      // before the provider has reported its result.
      auto error = started.get_future().get();
      ASSERT_FALSE(error) << error->description;
    });
    // The path monitor's first update names the physical interface.
    for (int i = 0; i < 200 && !physicalKnown(); ++i) std::this_thread::sleep_for(10ms);
  }

  // Lets a test change how flows are identified before the provider starts.
  virtual void configure(extension::SplitTunnelProxyOptions&) {}

  void TearDown() override {
    // The order matters. Joining the server thread first means no echo thread can be added any
    // more. Stopping the provider then closes the relays, which ends the reads the echo threads
    // block in, so that they can be joined. The log sink goes last because stopping still writes
    // lines. A test that called stop() itself has left provider_ empty.
    stopServer();
    if (provider_) stop();
    for (auto& t : echoThreads_) t.join();
    tun_.reset();
    log::set_sink({});
  }

  // Stops the provider; the log lines present when its completion ran.
  std::vector<std::string> stop() {
    std::vector<std::string> atCompletion;
    std::promise<void> done;
    provider_->stopTunnel(ne::StopReason::userInitiated, [&] {
      // The lines are copied inside the completion, so a test can prove that something was logged
      // before the stop completed and not merely soon after. The provider is gone once stop()
      // returns, so message() and decisions() must not be called after it.
      atCompletion = logs();
      done.set_value();
    });
    done.get_future().wait();
    provider_.reset();
    return atCompletion;
  }

  bool physicalKnown() {
    for (const auto& l : logs())
      if (l.rfind("split: physical " + veth_, 0) == 0) return true;
    return false;
  }

  std::vector<std::string> logs() {
    std::lock_guard lock(logMutex_);
    return logs_;
  }
  // Counts lines that start with the prefix, so a caller can leave out a variable tail but must
  // include enough to tell similar lines apart.
  std::size_t count(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : logs()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  // A program of the client side: its socket made in the client namespace.
  UniqueFd program(std::uint16_t port) {
    UniqueFd fd;
    client_->enter([&] { fd = connect_from(port); });
    return fd;
  }
  UniqueFd clientSocket(int type) {
    UniqueFd fd;
    client_->enter([&] { fd = sock(type); });
    return fd;
  }

  void listed(std::uint16_t port, FlowProtocol protocol = FlowProtocol::Tcp) {
    // The entry has to exist before the program sends its first packet, since the flow is
    // identified when it arrives. The key is the protocol with the inner address and port, so a
    // UDP program needs its own entry.
    lookup_.add({protocol, FlowEndpoint{*IpAddress::parse(kInner), port}, std::nullopt, kListed});
  }

  // Sends one app message and blocks until the reply comes. The reply has to be present and hold
  // JSON; the tests read its "relaying" count and its "decisions" per app.
  nlohmann::json message(const std::string& policyBase64) {
    std::promise<std::optional<Bytes>> reply;
    std::string text = nlohmann::json{{"policy", policyBase64}}.dump();
    provider_->handleAppMessage(Bytes(text.begin(), text.end()),
                                [&](std::optional<Bytes> b) { reply.set_value(b); });
    auto bytes = reply.get_future().get();
    return nlohmann::json::parse(bytes->begin(), bytes->end());
  }

  // A TCP server in the server namespace; each connection is handed to `serve`.
  void serveTcp(std::function<void(int fd, sockaddr_in peer)> serve) {
    server_->enter([&] {
      listener_ = sock(SOCK_STREAM);
      int one = 1;
      setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      auto a = addr(kServer, kTcpPort);
      ASSERT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(listen(listener_.get(), 16), 0);
    });
    serverThread_ = std::thread([this, serve = std::move(serve)] {
      // Connections are served one after another: the next is accepted only when `serve` has
      // returned, and each is closed right after that. Up to then further clients wait in the
      // listen queue, already connected as far as they can tell. The thread ends when accept fails
      // or no client comes for kPollMs.
      while (readable(listener_.get())) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        UniqueFd c(accept(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len));
        if (!c) return;
        serve(c.get(), peer);
      }
    });
  }
  void stopServer() {
    // Shutting the listener down wakes the poll and makes accept fail, which ends the loop. The
    // join matters to tests whose callback refers to their local variables: they call this before
    // those go out of scope. A second call does nothing more.
    if (listener_) shutdown(listener_.get(), SHUT_RDWR);
    if (serverThread_.joinable()) serverThread_.join();
  }
  // Echoes every connection, each on a thread of its own, until the program ends it.
  void serveEcho() {
    serveTcp([this](int fd, sockaddr_in) {
      // serveTcp closes its descriptor as soon as this callback returns, so the thread needs a
      // duplicate to keep the connection open. The vector needs no lock: only the server thread
      // adds to it, and TearDown reads it after joining that thread.
      int own = ::dup(fd);
      echoThreads_.emplace_back([own] {
        std::uint8_t buf[16384];
        for (ssize_t n; (n = ::read(own, buf, sizeof buf)) > 0;)
          if (!write_all(own, buf, static_cast<std::size_t>(n))) break;
        ::close(own);
      });
    });
  }
  // Sends `text` and reads as much back.
  static bool echoes(int fd, const std::string& text) {
    // All of the text is written before any of it is read back, so it must fit in the buffers
    // along the way; the tests send at most 64 KiB at once. Reads are capped at what is still
    // missing, so nothing of a later echo is consumed.
    if (!write_all(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
      return false;
    std::string back;
    char buf[4096];
    while (back.size() < text.size() && readable(fd)) {
      ssize_t n = ::read(fd, buf, std::min(sizeof buf, text.size() - back.size()));
      if (n <= 0) return false;
      back.append(buf, static_cast<std::size_t>(n));
    }
    return back == text;
  }
  // The reply's counter, 0 when absent.
  int decisions(const std::string& app, const std::string& key) {
    auto d = message("")["decisions"];
    // The contains checks come first because indexing a missing key would insert a null, and
    // converting that to int throws. Each call sends a message of its own and so sees the current
    // counters.
    return d.contains(app) && d[app].contains(key) ? d[app][key].get<int>() : 0;
  }
  // A UDP socket of a program, bound to the tunnel's inner address and `port`.
  UniqueFd udpProgram(std::uint16_t port) {
    UniqueFd fd = clientSocket(SOCK_DGRAM);
    auto local = addr(kInner, port);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return {};
    return fd;
  }

  std::mutex logMutex_;
  std::vector<std::string> logs_;
  // The provider holds pointers to runtime_ and lookup_ and is made over host_. All three are
  // declared before provider_, so they are destroyed after it.
  SplitTunnelRuntime runtime_;
  flow::testing::FakeFlowOwnerLookup lookup_;
  testing::FakeHost host_;
  std::unique_ptr<testing::Netns> client_, server_;
  std::string veth_;
  std::unique_ptr<net::TunDevice> tun_;
  std::unique_ptr<ne::Provider> provider_;
  SplitTunnelPolicy policy_;
  UniqueFd listener_;
  std::thread serverThread_;
  std::vector<std::thread> echoThreads_;
};

TEST_F(SplitTunnelProxyNetnsTest, ListedProgramGoesDirectAndOthersIntoTheTunnel) {
  ASSERT_TRUE(physicalKnown());
  std::promise<std::string> seenFrom;
  serveTcp([&](int fd, sockaddr_in peer) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    seenFrom.set_value(text);
    char buf[4];
    if (::read(fd, buf, 4) == 4) write_all(fd, reinterpret_cast<const std::uint8_t*>("pong"), 4);
  });

  listed(40001);
  UniqueFd program = this->program(40001);
  ASSERT_TRUE(program);
  ASSERT_TRUE(write_all(program.get(), reinterpret_cast<const std::uint8_t*>("ping"), 4));
  ASSERT_TRUE(readable(program.get()));
  char answer[4] = {};
  ASSERT_EQ(::read(program.get(), answer, 4), 4);
  EXPECT_EQ(std::string(answer, 4), "pong");
  EXPECT_EQ(seenFrom.get_future().get(), "10.98.5.2");  // the physical address, not the tunnel's

  // An unlisted program's connection is carried over normal routing: its SYN enters the tunnel.
  UniqueFd other = clientSocket(SOCK_STREAM);
  auto local = addr(kInner, 40002);
  auto remote = addr(kServer, kTcpPort);
  ASSERT_EQ(bind(other.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  // Nothing answers on the far side of the TUN, so a blocking connect would hang through the
  // kernel's SYN retries. Only the first SYN is of interest here.
  fcntl(other.get(), F_SETFL, O_NONBLOCK);
  connect(other.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  bool synInTunnel = false;
  std::uint8_t packet[2048];
  while (!synInTunnel && readable(tun_->fd())) {
    ssize_t n = ::read(tun_->fd(), packet, sizeof packet);
    // Other traffic can show up on the device too, so the loop goes on until the expected packet
    // appears. Anything under 40 bytes cannot hold both minimal headers. The IP header's length
    // field counts 32-bit words: 5 puts the TCP header at byte 20.
    if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(tcphdr))) continue;
    auto* ip = reinterpret_cast<const iphdr*>(packet);
    auto* tcp = reinterpret_cast<const tcphdr*>(packet + ip->ihl * 4);
    synInTunnel = ip->version == 4 && ip->protocol == IPPROTO_TCP && tcp->syn && !tcp->ack &&
                  ip->daddr == remote.sin_addr.s_addr && tcp->dest == htons(kTcpPort);
  }
  EXPECT_TRUE(synInTunnel);

  // The policy message's reply: relays running and the decisions so far, per app.
  auto reply = message(base64_encode(policy_.encoded()));
  // Only the type is checked, because the server closes after "pong" and the direct relay may or
  // may not have ended by now. The policy sent is the one already in force, so replacing it closes
  // no relay.
  EXPECT_TRUE(reply["relaying"].is_number());
  EXPECT_EQ(reply["decisions"][kListed]["tcp.direct"], 1);
  EXPECT_EQ(reply["decisions"]["?"]["tcp.pass"], 1);
  EXPECT_EQ(count("split: policy replaced, closed 0 relayed flows"), 1u);
  stopServer();
}

// Checks that the relay passes on one direction's end while the other stays open. The server
// answers only after the program's end of stream, so a relay that swallowed it would stall the
// transfer, and one that closed both directions at once would lose the 3 MiB answer.
TEST_F(SplitTunnelProxyNetnsTest, TransferKeepsItsBytesAndHalfClose) {
  const auto up = pattern(6 * 1024 * 1024, 1);
  const auto down = pattern(3 * 1024 * 1024 + 17, 2);
  std::promise<std::vector<std::uint8_t>> received;
  serveTcp([&](int fd, sockaddr_in) {
    // Everything the program sent, up to its end of stream; only then the answer.
    received.set_value(read_to_end(fd));
    write_all(fd, down.data(), down.size());
  });
  listed(40011);
  UniqueFd program = this->program(40011);
  ASSERT_TRUE(program);
  // Sending runs beside the reading below, so neither direction has to wait for the other to
  // finish. The shutdown ends only the sending side, and the socket can still receive.
  std::thread writer([&] {
    write_all(program.get(), up.data(), up.size());
    shutdown(program.get(), SHUT_WR);
  });
  auto back = read_to_end(program.get());
  writer.join();
  auto got = received.get_future().get();
  EXPECT_EQ(got.size(), up.size());
  EXPECT_TRUE(got == up);
  EXPECT_EQ(back.size(), down.size());
  EXPECT_TRUE(back == down);
  stopServer();
}

// One UDP socket sends to 65 peers, and each peer needs a session of its own within that flow. The
// datagrams go out in order, so indices 0 to 63 fill the 64 sessions and index 64 is the one
// dropped.
TEST_F(SplitTunnelProxyNetnsTest, SixtyFourPeersGetSessionsAndTheNextIsDropped) {
  constexpr int kPeers = 65;
  std::vector<UniqueFd> peers;
  server_->enter([&] {
    for (int i = 0; i < kPeers; ++i) {
      peers.push_back(sock(SOCK_DGRAM));
      auto a = addr(kServer, static_cast<std::uint16_t>(kUdpBase + i));
      ASSERT_EQ(bind(peers.back().get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
  });
  std::atomic<bool> stopEcho{false};
  std::thread echo([&] {
    std::vector<pollfd> fds;
    for (auto& p : peers) fds.push_back({p.get(), POLLIN, 0});
    // The 50 ms timeout lets the thread notice stopEcho soon even when no datagram arrives.
    while (!stopEcho && poll(fds.data(), fds.size(), 50) >= 0) {
      for (auto& p : fds) {
        if (!(p.revents & POLLIN)) continue;
        char buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(p.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) sendto(p.fd, buf, n, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  });

  listed(40021, FlowProtocol::Udp);
  UniqueFd program = clientSocket(SOCK_DGRAM);
  auto local = addr(kInner, 40021);
  ASSERT_EQ(bind(program.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  for (int i = 0; i < kPeers; ++i) {
    auto to = addr(kServer, static_cast<std::uint16_t>(kUdpBase + i));
    // The payload is the peer's index. Its echo tells which peer answered, which is then compared
    // with the port the reply claims to come from.
    std::string text = std::to_string(i);
    ASSERT_GT(sendto(program.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
              0);
  }
  std::set<int> answered;
  bool repliesFromPeers = true;
  // Stops at 64 distinct answers, since waiting for a 65th would only run into the timeout. The
  // check that index 64 is absent rules out that the last peer was served in place of another.
  while (answered.size() < kPeers - 1 && readable(program.get())) {
    char buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n =
        recvfrom(program.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) break;
    int i = std::stoi(std::string(buf, n));
    answered.insert(i);
    // Each reply appears to come from the peer the program addressed.
    repliesFromPeers = repliesFromPeers && ntohs(from.sin_port) == kUdpBase + i &&
                       from.sin_addr.s_addr == addr(kServer, 0).sin_addr.s_addr;
  }
  EXPECT_EQ(answered.size(), 64u);
  EXPECT_EQ(answered.count(kPeers - 1), 0u);
  EXPECT_TRUE(repliesFromPeers);
  EXPECT_EQ(count("split: udp datagram dropped (no path or too many sessions)"), 1u);

  // Stop closes the relay, with its sessions, before it completes.
  auto atStop = stop();
  EXPECT_NE(std::find(atStop.begin(), atStop.end(),
                      "split: udp relay closed: closed by provider, 64 sessions"),
            atStop.end());
  stopEcho = true;
  echo.join();
}

TEST_F(SplitTunnelProxyNetnsTest, StopClosesEveryRelayBeforeItCompletes) {
  // Holds the first connection open by reading until its end. The server handles one connection at
  // a time, so the other two stay in its listen queue; their relays are connected all the same.
  serveTcp([&](int fd, sockaddr_in) { read_to_end(fd); });
  std::vector<UniqueFd> programs;
  for (std::uint16_t port : {40031, 40032, 40033}) {
    listed(port);
    programs.push_back(program(port));
    ASSERT_TRUE(programs.back());
  }
  // All three relays are registered once the reply counts them.
  for (int i = 0; i < 200 && message("")["relaying"] != 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(message("")["relaying"], 3);
  auto atStop = stop();
  // std::count compares whole lines here, unlike the fixture's count(), and looks only at those
  // present when the completion ran.
  EXPECT_EQ(std::count(atStop.begin(), atStop.end(), "split: tcp relay closed: closed by provider"),
            3);
  for (auto& p : programs) EXPECT_TRUE(read_to_end(p.get()).empty());  // ended, not hanging
  stopServer();
}

TEST_F(SplitTunnelProxyNetnsTest, NewPolicyClosesTheRelaysItNoLongerKeeps) {
  serveTcp([&](int fd, sockaddr_in) { read_to_end(fd); });
  listed(40041);
  UniqueFd program = this->program(40041);
  ASSERT_TRUE(program);
  // The program's connect can return before the proxy has registered the relay, so the count is
  // polled first. Otherwise the new policy might find nothing to close.
  for (int i = 0; i < 200 && message("")["relaying"] != 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(message("")["relaying"], 1);
  // With nothing listed the app wants the tunnel: its direct relay goes at once.
  SplitTunnelPolicy none{
      SplitTunnelMode::exceptSelected, SplitTunnelStrategy::bypassViaPhysical, {}};
  // The reply to the policy message itself already reports 0, so the relay is taken off before the
  // answer is sent.
  EXPECT_EQ(message(base64_encode(none.encoded()))["relaying"], 0);
  EXPECT_EQ(count("split: policy replaced, closed 1 relayed flows"), 1u);
  EXPECT_TRUE(read_to_end(program.get()).empty());
  stopServer();
}

TEST_F(SplitTunnelProxyNetnsTest, CountsLocalFlowsAndARefusedUdpFlowOnce) {
  // A TCP server and a UDP peer at a local destination, which the interception leaves alone.
  UniqueFd localListener, localPeer;
  server_->enter([&] {
    localListener = sock(SOCK_STREAM);
    localPeer = sock(SOCK_DGRAM);
    auto t = addr(kPeer, 8081);
    auto u = addr(kPeer, 9100);
    ASSERT_EQ(bind(localListener.get(), reinterpret_cast<sockaddr*>(&t), sizeof t), 0);
    ASSERT_EQ(listen(localListener.get(), 4), 0);
    ASSERT_EQ(bind(localPeer.get(), reinterpret_cast<sockaddr*>(&u), sizeof u), 0);
  });
  listed(40071);
  UniqueFd tcp = clientSocket(SOCK_STREAM);
  auto from = addr(kInner, 40071);
  auto to = addr(kPeer, 8081);
  ASSERT_EQ(bind(tcp.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  ASSERT_EQ(connect(tcp.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sockaddr_in seen{};
  socklen_t seenLength = sizeof seen;
  ASSERT_TRUE(readable(localListener.get()));
  UniqueFd accepted(accept(localListener.get(), reinterpret_cast<sockaddr*>(&seen), &seenLength));
  // A relay would connect from a port of its own. Seeing 40071 at the server shows that the two
  // ends are joined directly.
  EXPECT_EQ(seen.sin_port, htons(40071)) << "the program's own connection, not a relay's";

  listed(40072, FlowProtocol::Udp);
  UniqueFd udp = udpProgram(40072);
  auto peer = addr(kPeer, 9100);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(sendto(udp.get(), "d", 1, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 1);

  // An unlisted program's QUIC while the tunnel is down is refused: its flow is claimed and
  // closed, and its later datagrams belong to that flow.
  runtime_.tunnelDown();
  UniqueFd quic = udpProgram(40073);
  auto server = addr(kServer, 443);
  ASSERT_EQ(sendto(quic.get(), "q", 1, 0, reinterpret_cast<sockaddr*>(&server), sizeof server), 1);
  // The later datagrams arrive once the flow was refused (counted, then closed on its lane).
  ASSERT_TRUE(testing::wait_for([&] { return decisions("?", "udp.drop") == 1; }));
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(sendto(quic.get(), "q", 1, 0, reinterpret_cast<sockaddr*>(&server), sizeof server),
              1);
  // Another socket's refusal, counted after those datagrams were handled.
  UniqueFd next = udpProgram(40074);
  // Serves as a marker: once this refusal is counted, the two repeated datagrams sent before it
  // have been handled. One count per socket gives 2, while one per datagram would give 1 + 2 + 1 =
  // 4.
  ASSERT_EQ(sendto(next.get(), "q", 1, 0, reinterpret_cast<sockaddr*>(&server), sizeof server), 1);

  EXPECT_TRUE(testing::wait_for([&] {
    // The wait accepts 2 or more so that an overcount ends it at once; the exact comparison
    // afterwards then reports the number.
    return decisions(kListed, "tcp.pass") == 1 && decisions(kListed, "udp.pass") == 1 &&
           decisions("?", "udp.drop") >= 2;
  })) << message("")["decisions"].dump();
  EXPECT_EQ(decisions("?", "udp.drop"), 2) << "one per socket, not one per datagram";
  EXPECT_EQ(decisions(kListed, "udp.pass"), 1) << "three datagrams of one socket are one flow";
}

TEST_F(SplitTunnelProxyNetnsTest, IPv6CountsOnlyWithAnIPv6DefaultRoute) {
  // Waits for the monitor to react to a change and the proxy to log the new reading. Each expected
  // text differs from the earlier ones, so an old line cannot satisfy a later step.
  auto line = [&](const std::string& reach) {
    return testing::wait_for([&] { return count("split: physical " + veth_ + ": " + reach) > 0; });
  };
  EXPECT_TRUE(line("v4 1, v6 0 (v6 gateway 0, global v6 0, 1 gateways)"));
  // Without nodad the address would stay tentative while the kernel checks for duplicates. It lies
  // in 2000::/3, so the global flag turns on while the gateway count stays at 1.
  ASSERT_EQ(client_->run("ip -6 addr add 2001:db8:5::2/64 dev " + veth_ + " nodad"), 0);
  EXPECT_TRUE(line("v4 1, v6 0 (v6 gateway 0, global v6 1, 1 gateways)"))
      << "a global address without a default route reaches nothing";
  ASSERT_EQ(client_->run("ip -6 route add default via 2001:db8:5::1 dev " + veth_), 0);
  EXPECT_TRUE(line("v4 1, v6 1 (v6 gateway 1, global v6 1, 2 gateways)"));
}

// A test hook holds the source check of one program's flow for as long as the test wants.
class SplitTunnelProxySlowAdmissionTest : public SplitTunnelProxyNetnsTest {
 protected:
  static constexpr const char* kSlow = "org.veskar.slow";
  void configure(extension::SplitTunnelProxyOptions& options) override {
    // The base hook is copied first because options.identify is overwritten next; all flows but
    // the slow one still go through it.
    auto identify = options.identify;
    options.identify = [this, identify](const flow::FlowMetadata& m) {
      if (m.signing_identifier != std::optional<std::string>(kSlow)) return identify(m);
      // A promise can be fulfilled only once, so a test may start just one flow that belongs to
      // kSlow. The value tells the test that the check has begun and is now held at the gate.
      checking_.set_value();
      gate_.wait();
      // The held flow is then reported as the listed app, so it goes direct and is counted under
      // kListed.
      return std::optional<FlowSource>(
          FlowSource{kListed, FlowSigner::team("veskar-test"), "/opt/listed/bin/listed"});
    };
  }
  void TearDown() override {
    // The gate has to open before the base class stops the provider, since a check may still be
    // waiting on it when a test ends early. The promises here are destroyed before the base's
    // provider_, so the provider must be gone by the end of TearDown.
    release();
    SplitTunnelProxyNetnsTest::TearDown();
  }
  void release() {
    // Both the test and TearDown call this. The exchange lets only the first call set the promise,
    // as a second set_value would throw.
    if (!released_.exchange(true)) open_.set_value();
  }
  std::promise<void> checking_;
  std::promise<void> open_;
  // Initialised from open_, so it has to stay declared after it.
  std::shared_future<void> gate_ = open_.get_future().share();
  std::atomic<bool> released_{false};
};

TEST_F(SplitTunnelProxySlowAdmissionTest, ASlowCheckHoldsBackOnlyItsOwnFlow) {
  serveEcho();
  listed(40061);
  UniqueFd running = program(40061);
  ASSERT_TRUE(running);
  ASSERT_TRUE(echoes(running.get(), "relayed"));

  lookup_.add(
      {FlowProtocol::Tcp, FlowEndpoint{*IpAddress::parse(kInner), 40062}, std::nullopt, kSlow});
  UniqueFd slow = program(40062);
  ASSERT_TRUE(slow);
  // Makes sure the slow check is really in progress; without this the echoes below could run
  // before it started and prove nothing.
  ASSERT_EQ(checking_.get_future().wait_for(std::chrono::milliseconds(kPollMs)),
            std::future_status::ready);
  // While that check waits: the running flow carries its bytes, and a new flow is admitted.
  const std::string chunk(64 * 1024, 'r');
  // Sixteen chunks of 64 KiB carry 1 MiB each way through the running relay while the other flow's
  // check is held.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(echoes(running.get(), chunk)) << i;
  listed(40063);
  UniqueFd fresh = program(40063);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(echoes(fresh.get(), "admitted meanwhile"));
  EXPECT_FALSE(released_);

  release();
  EXPECT_TRUE(echoes(slow.get(), "its own turn"));
  // The three direct flows are ports 40061, 40062 and 40063; the slow one counts too because its
  // check answered with the listed app.
  EXPECT_EQ(decisions(kListed, "tcp.direct"), 3);
}

// The tunnel service's own identification: the kernel's socket tables, /proc and dpkg's records.
class SplitTunnelProxyMachineSourceTest : public SplitTunnelProxyNetnsTest {
 protected:
  void configure(extension::SplitTunnelProxyOptions& options) override {
    // Both hooks are replaced, so the fake table has no say here: the owner comes from the running
    // system, and programs need no fixed port.
    options.lookup = &machineLookup_;
    options.identify = [this](const flow::FlowMetadata& m) { return identities_.identity(m); };
  }
  flow::SocketOwnerLookup machineLookup_;
  flow::MachineCodeSigning signing_;
  // Built from signing_, so it has to stay declared after it.
  FlowIdentities identities_{signing_.signing};
};

TEST_F(SplitTunnelProxyMachineSourceTest, PackagedProgramIsRecognisedAndGoesDirect) {
  if (access("/usr/bin/python3.11", X_OK) != 0) GTEST_SKIP() << "python3.11 is not installed";
  std::promise<std::string> seenFrom;
  serveTcp([&](int fd, sockaddr_in peer) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    seenFrom.set_value(text);
    write_all(fd, reinterpret_cast<const std::uint8_t*>("pong"), 4);
  });
  // The script binds no address, so the kernel picks the source by the client's routing rules, as
  // it would for an ordinary program. It prints the four bytes it received, and print adds the
  // newline expected below.
  std::string script =
      "import socket; s = socket.create_connection(('198.51.100.10', 8080)); "
      "print(s.recv(4).decode())";
  EXPECT_EQ(client_->output("/usr/bin/python3.11 -c \"" + script + "\""), "pong\n");
  EXPECT_EQ(seenFrom.get_future().get(), "10.98.5.2");
  auto decisions = message("")["decisions"];
  // The counter is keyed by the packaged app's identifier from the policy, which shows that the
  // interpreter was matched to its package and not just let through as unknown.
  EXPECT_EQ(decisions["python3.11"]["tcp.direct"], 1) << decisions.dump();
  stopServer();
}

}  // namespace
}  // namespace veskar
