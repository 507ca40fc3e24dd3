// The split-tunnelling proxy's cost to a bypassed flow: TCP throughput and round-trip time of a
// listed program's connection relayed by the proxy over the physical interface, against the same
// connection with the proxy off. Builds its own namespaces (root); prints one JSON object.
//
//   client ns: proxy, veth 10.98.7.2/24 ---- server ns: veth 10.98.7.1/24, lo 198.51.100.20
//
//   bench_split_proxy [--seconds N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "extension/split_tunnel_proxy_provider.h"
#include "extension/split_tunnel_runtime.h"
#include "extension/testing/provider_fakes.h"
#include "platform/flow/testing/fake_flow_owner_lookup.h"
#include "platform/log.h"
#include "platform/testing/netns.h"
#include "shared/split_tunnel_policy.h"

namespace {

using namespace veskar;
using Clock = std::chrono::steady_clock;

constexpr const char* kServer = "198.51.100.20";
constexpr const char* kClient = "10.98.7.2";
constexpr std::uint16_t kPort = 5201;
constexpr int kRoundTrips = 2000;

sockaddr_in addr(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

struct Figures {
  double mbps = 0;
  double rtt_us = 0;
};

// One connection from a fixed source port: bulk upload for `seconds`, then 1-byte round trips.
Figures measure(const veskar::testing::Netns& client, std::uint16_t sourcePort, double seconds) {
  UniqueFd fd;
  client.enter([&] {
    fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto local = addr(kClient, sourcePort);
    auto remote = addr(kServer, kPort);
    bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) fd.reset();
  });
  Figures f;
  if (!fd) return f;
  std::vector<char> chunk(128 * 1024, 'x');
  std::uint64_t sent = 0;
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    ssize_t n = ::write(fd.get(), chunk.data(), chunk.size());
    if (n <= 0) return f;
    sent += static_cast<std::uint64_t>(n);
  }
  // The server acknowledges the bulk part with one byte once it has read all of it.
  std::uint64_t be = htobe64(sent);
  char marker = 'M';
  ::write(fd.get(), &marker, 1);  // never sent in the bulk part
  ::write(fd.get(), &be, sizeof be);
  char ack;
  if (::read(fd.get(), &ack, 1) != 1) return f;
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  f.mbps = static_cast<double>(sent) * 8 / elapsed / 1e6;
  auto rttStart = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    char b = 'p';
    if (::write(fd.get(), &b, 1) != 1 || ::read(fd.get(), &b, 1) != 1) return f;
  }
  f.rtt_us =
      std::chrono::duration<double, std::micro>(Clock::now() - rttStart).count() / kRoundTrips;
  return f;
}

// Reads the bulk part up to the marker and its byte count, acknowledges, then echoes.
void serve(int fd) {
  std::vector<char> buf(256 * 1024);
  std::uint64_t got = 0;
  std::string tail;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) return;
    auto* m = static_cast<char*>(std::memchr(buf.data(), 'M', static_cast<std::size_t>(n)));
    if (m == nullptr) {
      got += static_cast<std::uint64_t>(n);
      continue;
    }
    tail.assign(m + 1, buf.data() + n);
    break;
  }
  while (tail.size() < 8) {
    char b[8];
    ssize_t n = ::read(fd, b, 8 - tail.size());
    if (n <= 0) return;
    tail.append(b, static_cast<std::size_t>(n));
  }
  char ack = 'a';
  ::write(fd, &ack, 1);
  for (char b; ::read(fd, &b, 1) == 1;) ::write(fd, &b, 1);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--seconds") seconds = std::stod(argv[i + 1]);
  if (auto why = veskar::testing::netns_unavailable_reason()) {
    std::fprintf(stderr, "needs network namespaces: %s\n", why->c_str());
    return 2;
  }
  log::set_sink([](const log::Record&) {});
  auto client = veskar::testing::Netns::create("pbc");
  auto server = veskar::testing::Netns::create("pbs");
  veskar::testing::link_veth(*client, std::string(kClient) + "/24", *server, "10.98.7.1/24");
  server->run(std::string("ip addr add ") + kServer + "/32 dev lo");
  client->run("ip route add default via 10.98.7.1");

  UniqueFd listener;
  server->enter([&] {
    listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(listener.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto a = addr(kServer, kPort);
    bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener.get(), 8);
  });
  std::thread acceptor([&] {
    while (true) {
      int c = accept(listener.get(), nullptr, nullptr);
      if (c < 0) return;
      std::thread([c] {
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        serve(c);
        ::close(c);
      }).detach();
    }
  });

  Figures off = measure(*client, 41000, seconds);

  SplitTunnelRuntime runtime;
  runtime.tunnelUp("10.64.0.2", std::nullopt, {});
  flow::testing::FakeFlowOwnerLookup lookup;
  lookup.add(
      {flow::FlowProtocol::Tcp, {*IpAddress::parse(kClient), 41001}, std::nullopt, "bench.listed"});
  veskar::testing::FakeHost host;
  SplitTunnelPolicy policy{SplitTunnelMode::exceptSelected,
                           SplitTunnelStrategy::bypassViaPhysical,
                           {{"bench.listed", "bench", "/opt/bench"}}};
  ne::TunnelProtocol protocol;
  protocol.providerConfiguration[SplitTunnelPolicy::configurationKey] = Value(policy.encoded());
  host.profileValue.protocolConfiguration = protocol;
  extension::SplitTunnelProxyOptions options;
  options.lookup = &lookup;
  options.runtime = &runtime;
  options.identify = [](const flow::FlowMetadata& m) -> std::optional<FlowSource> {
    if (m.signing_identifier != std::optional<std::string>("bench.listed")) return std::nullopt;
    return FlowSource{"bench.listed", FlowSigner::team("bench"), std::nullopt};
  };
  std::unique_ptr<ne::Provider> provider;
  bool started = false;
  client->enter([&] {
    provider = extension::make_split_tunnel_proxy_provider(host, options);
    std::promise<bool> ok;
    provider->startTunnel(std::nullopt, [&](std::optional<ne::Error> e) { ok.set_value(!e); });
    started = ok.get_future().get();
  });
  // The path monitor names the physical interface within its first update.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Figures on = started ? measure(*client, 41001, seconds) : Figures{};
  std::promise<void> stopped;
  if (provider) provider->stopTunnel(ne::StopReason::userInitiated, [&] { stopped.set_value(); });
  stopped.get_future().wait();
  provider.reset();
  shutdown(listener.get(), SHUT_RDWR);
  acceptor.join();

  std::printf(
      "{\"proxy_off\": {\"tcp_mbps\": %.1f, \"rtt_us\": %.1f}, \"proxy_on\": {\"tcp_mbps\": %.1f, "
      "\"rtt_us\": %.1f}, \"throughput_ratio\": %.3f, \"added_rtt_us\": %.1f}\n",
      off.mbps, off.rtt_us, on.mbps, on.rtt_us, off.mbps > 0 ? on.mbps / off.mbps : 0.0,
      on.rtt_us - off.rtt_us);
  return started && on.mbps > 0 && off.mbps > 0 ? 0 : 1;
}
