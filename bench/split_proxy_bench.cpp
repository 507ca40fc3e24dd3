// The split-tunnelling proxy's cost to the flows it sees: aggregate TCP throughput of 1, 4 and 16
// listed programs' connections relayed over the physical interface, and one connection's round
// trip, each against the proxy off; the first-flow latency of a large packaged program, with the
// daemon's caches cold and warm, against the proxy off; and how long a running flow stalls while
// that program's first flow is admitted, cold and warm, against a quiet window as long, the same
// program started without a flow and its source check run beside the proxy; first flows and
// stalls are medians of several admissions. Builds its own namespaces (root); prints one JSON
// object.
//
// Each throughput row also gives its CPU cost: this process's CPU time (the load's programs and
// the proxy, which run in it) plus the soft-interrupt time of the cores it may run on (the
// kernel's packet work, not charged to any process), per Gbit moved, and the proxy lanes' share of
// it; and the idle cores meanwhile.
// Soft interrupts and idle time are the cores' own: other work on them counts too.
//
//   client ns: proxy, veth 10.98.7.2/24 ---- server ns: veth 10.98.7.1/24, lo 198.51.100.20
//
//   bench_split_proxy [--seconds N] [--program-mb N] [--flows N,...] [--part throughput|first-flow]
//                     [--lanes N]   (the proxy's lanes; unset: the service's default)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "extension/providers.h"
#include "extension/split_tunnel_proxy_provider.h"
#include "extension/split_tunnel_runtime.h"
#include "extension/testing/provider_fakes.h"
#include "platform/flow/socket_owner_lookup.h"
#include "platform/flow/testing/fake_flow_owner_lookup.h"
#include "platform/flow/testing/flow_fixture.h"
#include "platform/log.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_dir.h"
#include "shared/split_tunnel_policy.h"

namespace {

using namespace veskar;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kServer = "198.51.100.20";
constexpr const char* kClient = "10.98.7.2";
constexpr std::uint16_t kBulkPort = 5201;   // bulk upload, then echo
constexpr std::uint16_t kHelloPort = 5202;  // one byte in, one byte back
constexpr int kRoundTrips = 2000;
// Source ports of the measured connections, fresh for each (a closed one waits in TIME_WAIT): the
// proxy-off runs from kOffPorts on, the proxy-on ones (listed programs) from kOnPorts on.
constexpr std::uint16_t kOffPorts = 41000;
constexpr std::uint16_t kOnPorts = 42000;
constexpr std::uint16_t kPortsPerRun = 100;
std::vector<int> kFlowCounts = {1, 4, 16};
constexpr int kLatencyRuns = 3;    // program starts with the proxy off; the median counts
constexpr int kAdmissionRuns = 9;  // rounds of a cold and a warm admission and their controls

double ms(SteadyClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

sockaddr_in addr(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

UniqueFd connect_from(const veskar::testing::Netns& client, std::uint16_t sourcePort,
                      std::uint16_t port) {
  UniqueFd fd;
  client.enter([&] {
    fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto local = addr(kClient, sourcePort);
    auto remote = addr(kServer, port);
    if (sourcePort != 0) bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) fd.reset();
  });
  return fd;
}

// Uploads for `seconds`, then sends the marker and the byte count and waits for the server's
// acknowledgement that it read all of it; the bytes uploaded (none on failure).
std::optional<std::uint64_t> upload(int fd, double seconds) {
  std::vector<char> chunk(128 * 1024, 'x');
  std::uint64_t sent = 0;
  auto until = SteadyClock::now() + std::chrono::duration<double>(seconds);
  while (SteadyClock::now() < until) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::uint64_t>(n);
  }
  std::uint64_t be = htobe64(sent);
  char marker = 'M';  // never sent in the bulk part
  if (::write(fd, &marker, 1) != 1 || ::write(fd, &be, sizeof be) != sizeof be) return std::nullopt;
  char ack;
  if (::read(fd, &ack, 1) != 1) return std::nullopt;
  return sent;
}

// CPU seconds so far: this process's, its proxy lanes', and the soft-interrupt and idle time of the
// cores it may run on.
struct CpuClock {
  double process = 0, lanes = 0, softirq = 0, idle = 0;
  static CpuClock now() {
    CpuClock c;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream stat(task.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // pid (comm) state ppid ... utime (14th field) stime (15th)
      auto open = text.find('('), close = text.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      if (text.compare(open + 1, 11, "veskar-lane") != 0) continue;
      std::istringstream fields(text.substr(close + 2));
      std::string skip;
      for (int i = 0; i < 11; ++i) fields >> skip;
      double utime = 0, stime = 0;
      fields >> utime >> stime;
      c.lanes += (utime + stime) / tick;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    c.process = secs(usage.ru_utime) + secs(usage.ru_stime);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);) {
      // cpuN user nice system idle iowait irq softirq ...
      if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9')
        continue;
      std::istringstream fields(line.substr(3));
      int cpu;
      double user, nice, system, idle, iowait, irq, softirq;
      fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
      if (!fields || !CPU_ISSET(cpu, &allowed)) continue;
      c.softirq += softirq / tick;
      c.idle += (idle + iowait) / tick;
    }
    return c;
  }
};

struct Row {
  double mbps = 0;  // aggregate; 0 when a connection failed
  double cpuSecondsPerGbit = 0;
  double laneCpuSecondsPerGbit = 0;  // the proxy's lanes alone
  double idleCores = 0;              // of the cores this process may run on
};

// `flows` connections uploading at once.
Row throughput(const veskar::testing::Netns& client, std::uint16_t firstPort, int flows,
               double seconds) {
  std::vector<UniqueFd> fds;
  for (int i = 0; i < flows; ++i) {
    fds.push_back(connect_from(client, static_cast<std::uint16_t>(firstPort + i), kBulkPort));
    if (!fds.back()) return {};
  }
  std::vector<std::future<std::optional<std::uint64_t>>> sent;
  const auto cpuBefore = CpuClock::now();
  auto start = SteadyClock::now();
  for (auto& fd : fds)
    sent.push_back(
        std::async(std::launch::async, [&fd, seconds] { return upload(fd.get(), seconds); }));
  std::uint64_t total = 0;
  bool ok = true;
  for (auto& s : sent) {
    auto n = s.get();
    ok = ok && n && *n > 0;
    total += n.value_or(0);
  }
  double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const auto cpuAfter = CpuClock::now();
  if (!ok) return {};
  const double gbit = static_cast<double>(total) * 8 / 1e9;
  const double cpu =
      (cpuAfter.process - cpuBefore.process) + (cpuAfter.softirq - cpuBefore.softirq);
  if (gbit <= 0) return {};
  return {gbit * 1e3 / elapsed, cpu / gbit, (cpuAfter.lanes - cpuBefore.lanes) / gbit,
          (cpuAfter.idle - cpuBefore.idle) / elapsed};
}

// Mean microseconds of a 1-byte round trip on a fresh connection.
double round_trip_us(const veskar::testing::Netns& client, std::uint16_t sourcePort) {
  UniqueFd fd = connect_from(client, sourcePort, kBulkPort);
  if (!fd) return 0;
  // The server echoes once the (empty) bulk part is acknowledged.
  if (!upload(fd.get(), 0)) return 0;
  auto start = SteadyClock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    char b = 'p';
    if (::write(fd.get(), &b, 1) != 1 || ::read(fd.get(), &b, 1) != 1) return 0;
  }
  return std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count() /
         kRoundTrips;
}

// Reads the bulk part up to the marker and its byte count, acknowledges, then echoes.
void serve_bulk(int fd) {
  std::vector<char> buf(256 * 1024);
  std::string tail;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) return;
    auto* m = static_cast<char*>(std::memchr(buf.data(), 'M', static_cast<std::size_t>(n)));
    if (m == nullptr) continue;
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

class Server {
 public:
  Server(const veskar::testing::Netns& ns, std::uint16_t port, std::function<void(int)> serve)
      : serve_(std::move(serve)) {
    ns.enter([&] {
      listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      int one = 1;
      setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      auto a = addr(kServer, port);
      bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      listen(listener_.get(), 64);
    });
    thread_ = std::thread([this] {
      while (true) {
        int c = accept(listener_.get(), nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] {
          int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          serve_(c);
          ::close(c);
        }).detach();
      }
    });
  }
  ~Server() {
    shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

 private:
  std::function<void(int)> serve_;
  UniqueFd listener_;
  std::thread thread_;
};

// When the hello server last heard a program's byte.
std::mutex g_helloMutex;
std::vector<SteadyClock::time_point> g_hellos;

void serve_hello(int fd) {
  char b;
  if (::read(fd, &b, 1) != 1) return;
  {
    std::lock_guard lock(g_helloMutex);
    g_hellos.push_back(SteadyClock::now());
  }
  ::write(fd, "y", 1);
}

// Runs `program -c script` in the client namespace to its end; true when it exited with 0.
// Spawned, not forked: a fork of this process (the proxy and the running flow live in it) first
// waits for every other thread to sleep and then copies its page tables, and both land on the
// flows being measured.
bool run_program(const veskar::testing::Netns& client, const std::string& program,
                 const std::string& script) {
  bool ok = false;
  client.enter([&] {
    std::string arg0 = program, arg1 = "-c", arg2 = script;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return;
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    ok = WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
  });
  return ok;
}

// Starts `program` saying one byte to the hello server; milliseconds from the start until the
// server heard it (0 when it did not).
double first_flow_ms(const veskar::testing::Netns& client, const std::string& program) {
  {
    std::lock_guard lock(g_helloMutex);
    g_hellos.clear();
  }
  const std::string script = std::string("exec 3<>/dev/tcp/") + kServer + "/" +
                             std::to_string(kHelloPort) + " && printf x >&3 && read -r -n1 y <&3";
  auto start = SteadyClock::now();
  bool ran = run_program(client, program, script);
  std::lock_guard lock(g_helloMutex);
  if (!ran || g_hellos.empty()) return 0;
  return ms(g_hellos.front() - start);
}

// A declined flow of this process carried by the proxy's host: 1-byte round trips until
// stopped, recording the longest.
class Pinger {
 public:
  explicit Pinger(const veskar::testing::Netns& client) : fd_(connect_from(client, 0, kBulkPort)) {
    if (!fd_ || !upload(fd_.get(), 0)) {
      fd_.reset();
      return;
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        auto start = SteadyClock::now();
        char b = 'p';
        if (::write(fd_.get(), &b, 1) != 1 || ::read(fd_.get(), &b, 1) != 1) return;
        double took = ms(SteadyClock::now() - start);
        std::lock_guard lock(mutex_);
        longest_ = std::max(longest_, took);
      }
    });
  }
  ~Pinger() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return static_cast<bool>(fd_); }
  // The longest round trip since the last call.
  double takeLongest() {
    std::lock_guard lock(mutex_);
    double out = longest_;
    longest_ = 0;
    return out;
  }

 private:
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  double longest_ = 0;
  std::thread thread_;
};

ne::TunnelProtocol protocol_of(const SplitTunnelPolicy& policy) {
  ne::TunnelProtocol protocol;
  protocol.providerConfiguration[SplitTunnelPolicy::configurationKey] = Value(policy.encoded());
  return protocol;
}

class Proxy {
 public:
  Proxy(const veskar::testing::Netns& client, veskar::testing::FakeHost& host,
        extension::SplitTunnelProxyOptions options) {
    client.enter([&] {
      provider_ = extension::make_split_tunnel_proxy_provider(host, options);
      std::promise<bool> ok;
      provider_->startTunnel(std::nullopt, [&](std::optional<ne::Error> e) { ok.set_value(!e); });
      started_ = ok.get_future().get();
    });
    // The path monitor names the physical interface within its first update.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~Proxy() {
    std::promise<void> stopped;
    provider_->stopTunnel(ne::StopReason::userInitiated, [&] { stopped.set_value(); });
    stopped.get_future().wait();
  }
  bool started() const { return started_; }

 private:
  std::unique_ptr<ne::Provider> provider_;
  bool started_ = false;
};

// A copy of this machine's dpkg database with one more package: `program`, sealed and listed.
void add_package(const std::filesystem::path& admin, const std::filesystem::path& program) {
  flow::testing::DpkgFixture fixture(admin);
  std::filesystem::copy_file("/var/lib/dpkg/status", admin / "status",
                             std::filesystem::copy_options::overwrite_existing);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/var/lib/dpkg/info", ec)) {
    auto name = e.path().filename().string();
    if (name.ends_with(".list") || name.ends_with(".md5sums"))
      std::filesystem::create_symlink(e.path(), admin / "info" / name);
  }
  fixture.add({.name = "bigtool-pkg", .files = {program}});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  int programMb = 99;
  std::string part;  // both parts unless one is named
  std::size_t lanes = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string arg = argv[i], value = argv[i + 1];
    if (arg == "--seconds") seconds = std::stod(value);
    if (arg == "--program-mb") programMb = std::stoi(value);
    if (arg == "--part") part = value;
    if (arg == "--lanes") lanes = static_cast<std::size_t>(std::stoul(value));
    if (arg == "--flows") {
      kFlowCounts.clear();
      for (std::size_t at = 0; at < value.size();) {
        auto comma = value.find(',', at);
        if (comma == std::string::npos) comma = value.size();
        kFlowCounts.push_back(std::stoi(value.substr(at, comma - at)));
        at = comma + 1;
      }
    }
  }
  const bool measureThroughput = part.empty() || part == "throughput";
  const bool measureFirstFlow = part.empty() || part == "first-flow";
  // Each run has kPortsPerRun source ports; the proxy-off ones must stay below kOnPorts.
  if (kFlowCounts.empty() || kFlowCounts.size() > 9 ||
      std::any_of(kFlowCounts.begin(), kFlowCounts.end(), [](int n) { return n < 1 || n > 99; })) {
    std::fprintf(stderr, "--flows: one to nine counts of 1 to 99 flows\n");
    return 2;
  }
  if (auto why = veskar::testing::netns_unavailable_reason()) {
    std::fprintf(stderr, "needs network namespaces: %s\n", why->c_str());
    return 2;
  }
  log::set_sink([](const log::Record&) {});
  const std::string loadBefore = load_average();
  auto client = veskar::testing::Netns::create("pbc");
  auto server = veskar::testing::Netns::create("pbs");
  veskar::testing::link_veth(*client, std::string(kClient) + "/24", *server, "10.98.7.1/24");
  server->run(std::string("ip addr add ") + kServer + "/32 dev lo");
  client->run("ip route add default via 10.98.7.1");
  Server bulk(*server, kBulkPort, serve_bulk);
  Server hello(*server, kHelloPort, serve_hello);
  SplitTunnelRuntime runtime;
  runtime.tunnelUp("10.64.0.2", std::nullopt, {});
  bool ok = true;

  // Throughput and round trip: listed programs are sockets from known ports.
  // Run i uses the ports from first + i * kPortsPerRun; the round trip those after the last run.
  auto port = [](std::uint16_t first, std::size_t run) {
    return static_cast<std::uint16_t>(first + run * kPortsPerRun);
  };
  std::vector<Row> off(kFlowCounts.size()), on(kFlowCounts.size());
  double rttOff = 0, rttOn = 0;
  if (measureThroughput) {
    for (std::size_t i = 0; i < kFlowCounts.size(); ++i)
      off[i] = throughput(*client, port(kOffPorts, i), kFlowCounts[i], seconds);
    rttOff = round_trip_us(*client, port(kOffPorts, kFlowCounts.size()));
    flow::testing::FakeFlowOwnerLookup lookup;
    for (std::size_t i = 0; i <= kFlowCounts.size(); ++i)
      for (int j = 0; j < (i < kFlowCounts.size() ? kFlowCounts[i] : 1); ++j)
        lookup.add({flow::FlowProtocol::Tcp,
                    {*IpAddress::parse(kClient), static_cast<std::uint16_t>(port(kOnPorts, i) + j)},
                    std::nullopt,
                    "bench.listed"});
    veskar::testing::FakeHost host;
    host.profileValue.protocolConfiguration =
        protocol_of({SplitTunnelMode::exceptSelected,
                     SplitTunnelStrategy::bypassViaPhysical,
                     {{"bench.listed", "bench", "/opt/bench"}}});
    extension::SplitTunnelProxyOptions options;
    options.lookup = &lookup;
    options.runtime = &runtime;
    if (lanes > 0) options.lanes = lanes;
    options.identify = [](const flow::FlowMetadata& m) -> std::optional<FlowSource> {
      if (m.signing_identifier != std::optional<std::string>("bench.listed")) return std::nullopt;
      return FlowSource{"bench.listed", FlowSigner::team("bench"), std::nullopt};
    };
    Proxy proxy(*client, host, options);
    ok = ok && proxy.started();
    for (std::size_t i = 0; i < kFlowCounts.size(); ++i)
      on[i] =
          proxy.started() ? throughput(*client, port(kOnPorts, i), kFlowCounts[i], seconds) : Row{};
    rttOn = proxy.started() ? round_trip_us(*client, port(kOnPorts, kFlowCounts.size())) : 0;
  }

  // First flow of a large packaged program: a shell padded to the size asked for, sealed and
  // listed in a copy of this machine's package database.
  flow::testing::SealedDir sealed;
  double offMs = 0, coldMs = 0, warmMs = 0, indexMs = 0, stallMs = 0, quietMs = 0, warmStallMs = 0,
         startStallMs = 0, checkStallMs = 0;
  if (!measureFirstFlow) {
  } else if (sealed.path().empty()) {
    std::fprintf(stderr, "first flow not measured: no sealed folder\n");
    ok = false;
  } else {
    const auto program = sealed.copy(std::filesystem::canonical("/bin/bash"), "bigtool");
    ::truncate(program.c_str(), static_cast<off_t>(programMb) * 1024 * 1024);
    veskar::testing::TempDir tmp;
    add_package(tmp / "dpkg", program);
    {
      flow::PackageDatabase index(tmp / "dpkg");
      auto start = SteadyClock::now();
      index.load();
      indexMs = ms(SteadyClock::now() - start);
    }
    std::vector<double> offRuns;
    for (int i = 0; i < kLatencyRuns; ++i) offRuns.push_back(first_flow_ms(*client, program));
    offMs = median(offRuns);

    flow::SocketOwnerLookup lookup;
    veskar::testing::FakeHost host;
    host.profileValue.protocolConfiguration =
        protocol_of({SplitTunnelMode::exceptSelected,
                     SplitTunnelStrategy::bypassViaPhysical,
                     {{"bigtool", "bigtool-pkg", program.parent_path().string()}}});
    // One window's longest round trip says little on its own (the quiet machine already shows a
    // few milliseconds now and then): each admission is measured several times, each against a
    // quiet window as long as the last cold admission took, and the medians count. Starting a
    // program stalls the running flow by itself on some machines (a virtual one's idle cores wake
    // late when another gets busy), and so does a core busy with a checksum: the same program
    // started without any flow, and its source checked with fresh caches outside the proxy, under
    // the same proxy and running flow, show how much.
    std::vector<double> coldRuns, warmRuns, quietStalls, coldStalls, warmStalls, startStalls,
        checkStalls;
    // A proxy over `signing`'s caches with a running flow beside it, settled, then `measure`;
    // false when either did not start or `measure` failed.
    auto under_proxy = [&](const std::shared_ptr<flow::MachineCodeSigning>& signing,
                           const std::function<bool(Pinger&)>& measure) {
      auto options = extension::machine_split_tunnel_options(lookup, signing);
      options.runtime = &runtime;
      Proxy proxy(*client, host, options);
      Pinger pinger(*client);
      if (!proxy.started() || !pinger.ok()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)pinger.takeLongest();
      return measure(pinger);
    };
    auto window = std::chrono::milliseconds(250);
    for (int run = 0; run < kAdmissionRuns && ok; ++run) {
      auto signing = std::make_shared<flow::MachineCodeSigning>(tmp / "dpkg");  // caches cold
      ok = under_proxy(signing, [&](Pinger& pinger) {
        std::this_thread::sleep_for(window);
        quietStalls.push_back(pinger.takeLongest());
        const auto start = SteadyClock::now();
        coldRuns.push_back(first_flow_ms(*client, program));
        coldStalls.push_back(pinger.takeLongest());
        window = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
        return true;
      });
      // The same program under a new proxy with its source already checked: first started
      // without a flow, then with its first flow.
      auto warm = [&](Pinger& pinger) {
        if (!run_program(*client, program, ":")) return false;
        startStalls.push_back(pinger.takeLongest());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (void)pinger.takeLongest();
        {
          flow::MachineCodeSigning fresh(tmp / "dpkg");
          auto code = fresh.signing.static_code_at(program.string());
          if (!code || !fresh.signing.check_validity(*code)) return false;
        }
        checkStalls.push_back(pinger.takeLongest());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (void)pinger.takeLongest();
        warmRuns.push_back(first_flow_ms(*client, program));
        warmStalls.push_back(pinger.takeLongest());
        return true;
      };
      ok = ok && under_proxy(signing, warm);
    }
    if (ok) {
      coldMs = median(coldRuns);
      warmMs = median(warmRuns);
      quietMs = median(quietStalls);
      stallMs = median(coldStalls);
      warmStallMs = median(warmStalls);
      startStallMs = median(startStalls);
      checkStallMs = median(checkStalls);
    }
    ok = ok && offMs > 0 && coldMs > 0 && warmMs > 0;
  }

  std::printf("{\"load_average\": \"%s\", \"lanes\": %zu, \"throughput\": {", loadBefore.c_str(),
              lanes > 0 ? lanes : flow::default_flow_lanes());
  for (std::size_t i = 0; i < kFlowCounts.size(); ++i) {
    std::printf(
        "%s\"flows_%d\": {\"proxy_off_mbps\": %.1f, \"proxy_on_mbps\": %.1f, \"ratio\": %.3f, "
        "\"proxy_off_cpu_s_per_gbit\": %.4f, \"proxy_on_cpu_s_per_gbit\": %.4f, "
        "\"proxy_on_lanes_cpu_s_per_gbit\": %.4f, \"proxy_off_idle_cores\": %.2f, "
        "\"proxy_on_idle_cores\": %.2f}",
        i ? ", " : "", kFlowCounts[i], off[i].mbps, on[i].mbps,
        off[i].mbps > 0 ? on[i].mbps / off[i].mbps : 0.0, off[i].cpuSecondsPerGbit,
        on[i].cpuSecondsPerGbit, on[i].laneCpuSecondsPerGbit, off[i].idleCores, on[i].idleCores);
    ok = ok && (!measureThroughput || (off[i].mbps > 0 && on[i].mbps > 0));
  }
  std::printf(
      ", \"scaling_16_over_1\": %.2f}, \"round_trip\": {\"proxy_off_us\": %.1f, \"proxy_on_us\": "
      "%.1f, \"added_us\": %.1f}, \"first_flow\": {\"program_mb\": %d, \"package_index_ms\": %.1f, "
      "\"proxy_off_ms\": %.1f, \"cold_ms\": %.1f, \"warm_ms\": %.1f}, \"running_flow\": "
      "{\"admissions\": %d, \"longest_round_trip_quiet_ms\": %.2f, "
      "\"longest_round_trip_during_cold_admission_ms\": "
      "%.2f, \"longest_round_trip_during_warm_admission_ms\": %.2f, "
      "\"longest_round_trip_during_start_without_flow_ms\": %.2f, "
      "\"longest_round_trip_during_check_without_flow_ms\": %.2f}}\n",
      on.front().mbps > 0 ? on.back().mbps / on.front().mbps : 0.0, rttOff, rttOn, rttOn - rttOff,
      programMb, indexMs, offMs, coldMs, warmMs, kAdmissionRuns, quietMs, stallMs, warmStallMs,
      startStallMs, checkStallMs);
  return ok ? 0 : 1;
}
