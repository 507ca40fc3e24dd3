// Lab host of the tunnel core: TUN device, packet pump and network settings through iproute2.
#include "lab/client/lab_client.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "lab/client/transports.h"
#include "lab/tun.h"
#include "platform/ip_address.h"

namespace veskar::lab {
namespace {

// Packets read from the TUN per batch handed to the core.
constexpr std::size_t kPumpBatch = 64;
constexpr std::size_t kMaxPacket = 65535;
// Free memory malloc keeps rather than returning it to the system.
constexpr int kKeptFreeMemory = 64 << 20;

// Runs `ip` with the given arguments, no shell in between.
bool run_ip(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string ip = "ip";
  argv.push_back(ip.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Removing settings from a device that is already gone is not worth a message.
    if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 2);
    ::execvp("ip", argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "address/prefix" from the core, checked before it goes anywhere near a command line.
std::optional<std::string> checked_cidr(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto ip = IpAddress::parse(text.substr(0, slash));
  const std::string prefix = text.substr(slash + 1);
  if (!ip || prefix.empty() || prefix.size() > 3 ||
      prefix.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int p = std::stoi(prefix);
  if (p > (ip->is_v4() ? 32 : 128)) return std::nullopt;
  return ip->to_string() + "/" + std::to_string(p);
}

}  // namespace

class LabClient::Host : public PlatformHooks, public PacketFlow {
 public:
  Host(std::string tun, bool route_default, int tun_fd)
      : tun_(std::move(tun)), route_default_(route_default), tun_fd_(tun_fd) {}

  void set_network_settings(std::optional<NetworkSettings> settings) override {
    run_ip({"addr", "flush", "dev", tun_});
    if (settings) {
      for (const auto& list : {settings->ipv4_addresses, settings->ipv6_addresses}) {
        for (const auto& a : list) {
          if (auto cidr = checked_cidr(a)) run_ip({"addr", "add", *cidr, "dev", tun_});
        }
      }
      run_ip({"link", "set", tun_, "up", "mtu", std::to_string(settings->mtu)});
      if (route_default_) {
        if (!settings->ipv4_addresses.empty()) run_ip({"route", "replace", "default", "dev", tun_});
        if (!settings->ipv6_addresses.empty()) {
          run_ip({"-6", "route", "replace", "default", "dev", tun_});
        }
      }
    }
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
  }

  void state_changed(CoreState state, bool must_block) override {
    std::cout << "lab-client: state " << to_string(state.state);
    if (!state.relay_id.empty()) std::cout << " relay=" << state.relay_id;
    if (state.state == CoreState::Case::connected)
      std::cout << " transport=" << to_string(state.transport);
    if (!state.reason.empty()) std::cout << " reason=" << state.reason;
    std::cout << (must_block ? " (blocking)" : "") << std::endl;
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
    changed_.notify_all();
  }

  bool protect_socket(int) override {
    // The relay sits on a directly connected network here, more specific than any tunnel route.
    return true;
  }

  void log(LogLevel level, std::string line) override {
    if (level == LogLevel::debug) return;
    std::cerr << "core: " << line << std::endl;
  }

  void write_packets(std::span<const std::span<const std::uint8_t>> packets) override {
    for (const auto& p : packets) (void)::write(tun_fd_, p.data(), p.size());
  }

  CoreState wait_settled(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] {
      return state_.state == CoreState::Case::connected || state_.state == CoreState::Case::failed;
    });
    return state_;
  }

  std::optional<NetworkSettings> settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }

 private:
  const std::string tun_;
  const bool route_default_;
  const int tun_fd_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  CoreState state_;
  std::optional<NetworkSettings> settings_;
};

Result<std::unique_ptr<LabClient>, std::string> LabClient::start(LabClientOptions options) {
  auto fd = open_tun(options.tun_name);
  if (!fd) return err(fd.error());
  std::unique_ptr<LabClient> client(new LabClient());
  client->options_ = std::move(options);
  client->tun_fd_ = *fd;
  client->host_ = std::make_shared<Host>(client->options_.tun_name, client->options_.route_default,
                                         client->tun_fd_);
  CoreOptions core;
  core.transports = lab_transport_factory();
  client->controller_ = CoreController::create(client->host_, false, std::move(core));
  client->controller_->attach_packet_flow(client->host_);
  client->controller_->set_wg_device(client->options_.wg_device);
  client->controller_->set_relays(
      {RelayConfig{client->options_.relay_id, client->options_.endpoints}});
  client->controller_->add_access_tokens(std::move(client->options_.tokens));
  client->pump_ = std::thread([c = client.get()] { c->pump(); });
  client->controller_->connect(client->options_.relay_id);
  return client;
}

void LabClient::pump() {
  // Packets are allocated here and freed on the core's thread, which hands them back to this
  // thread's malloc arena; without this the arena shrinks and grows again (page faults) while
  // traffic flows.
  ::mallopt(M_TRIM_THRESHOLD, kKeptFreeMemory);
  std::vector<std::uint8_t> buf(kMaxPacket);
  while (!stopping_) {
    pollfd p{tun_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    std::vector<Bytes> batch;
    batch.reserve(kPumpBatch);
    while (batch.size() < kPumpBatch) {
      const ssize_t n = ::read(tun_fd_, buf.data(), buf.size());
      if (n <= 0) break;
      batch.emplace_back(buf.begin(), buf.begin() + n);
    }
    if (!batch.empty()) controller_->send_packets(std::move(batch));
  }
}

CoreState LabClient::wait_settled(std::chrono::milliseconds timeout) {
  return host_->wait_settled(timeout);
}

std::optional<NetworkSettings> LabClient::settings() const {
  return host_->settings();
}

void LabClient::stop() {
  if (stopping_.exchange(true)) return;
  controller_->disconnect();
  if (pump_.joinable()) pump_.join();
}

LabClient::~LabClient() {
  stop();
  controller_.reset();
  if (tun_fd_ >= 0) ::close(tun_fd_);
}

}  // namespace veskar::lab
