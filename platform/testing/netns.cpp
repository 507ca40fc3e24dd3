// Namespace fixture on iproute2 and setns(2).
#include "platform/testing/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "platform/random.h"

namespace veskar::testing {

// Builds and removes network namespaces by running ip commands through the host's shell. Names
// come from unique_name; run and output wrap a command so that it executes inside the namespace,
// while enter moves a thread of this process there instead. link_veth then joins two existing
// namespaces.
int run_host(const std::string& command) {
  int status = std::system(command.c_str());
  if (status == -1) return -1;
  // A shell ended by a signal is reported as 128 plus its number, so signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<std::string> netns_unavailable_reason() {
  if (::geteuid() != 0) return "not running as root";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is not available";
  if (run_host("command -v ip >/dev/null 2>&1") != 0) return "iproute2 (ip) is not installed";
  return std::nullopt;
}

std::string unique_name(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  char buf[32];
  // Four characters of prefix, five hex digits of pid, two of counter and two random ones make 13.
  // Prefix "abcdefgh" with pid 0x1234, counter 0 and random 0x1f gives "abcd01234001f".
  std::snprintf(buf, sizeof buf, "%.4s%05x%02x%02x", std::string(prefix).c_str(),
                static_cast<unsigned>(::getpid()) & 0xfffff, counter.fetch_add(1) & 0xff,
                random_uniform(256));
  return buf;
}

std::unique_ptr<Netns> Netns::create(std::string_view prefix) {
  std::string name = unique_name(prefix);
  if (run_host("ip netns add " + name) != 0) {
    throw std::runtime_error("ip netns add " + name + " failed");
  }
  // The constructor is private, so make_unique cannot call it. From here on the destructor removes
  // the namespace, even if a later step throws.
  std::unique_ptr<Netns> ns(new Netns(name));
  ns->run("ip link set lo up");
  return ns;
}

Netns::~Netns() {
  // Processes left in the namespace (servers, peers) would keep it alive: end them first.
  run_host("ip netns pids " + name_ + " 2>/dev/null | xargs -r kill -9 2>/dev/null");
  run_host("ip netns del " + name_ + " 2>/dev/null");
}

namespace {
// `ip netns exec <ns> sh -c '<command>'` with the command's single quotes escaped.
std::string in_namespace(const std::string& ns, const std::string& command) {
  std::string quoted;
  for (char c : command) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes it'\''s.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return "ip netns exec " + ns + " sh -c '" + quoted + "'";
}
}  // namespace

// The inner sh receives the whole command, so its pipes and && lists also run inside the
// namespace.
int Netns::run(const std::string& command) const { return run_host(in_namespace(name_, command)); }

std::string Netns::output(const std::string& command) const {
  std::string full = in_namespace(name_, command);
  std::string out;
  if (FILE* p = ::popen(full.c_str(), "r")) {
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  // Empty both when popen fails and when the command prints nothing.
  return out;
}

void Netns::enter(const std::function<void()>& fn) const {
  std::exception_ptr failure;
  // setns changes the network namespace of the calling thread alone, so a short-lived worker makes
  // the switch and the caller stays where it was.
  std::thread worker([&] {
    try {
      int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot enter namespace " + name_);
      }
      ::close(fd);
      // The thread stays in the namespace after the descriptor is closed.
      fn();
    } catch (...) {
      // An exception leaving a thread's function would end the process, so it is kept here and
      // rethrown in the caller after the join.
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

std::pair<std::string, std::string> link_veth(const Netns& a, std::string_view cidr_a,
                                              const Netns& b, std::string_view cidr_b) {
  // Created inside `a` with the peer moved straight to `b`, so the names never meet the host's.
  std::string if_a = unique_name("va");
  std::string if_b = unique_name("vb");
  std::string cmd = "ip -n " + a.name() + " link add " + if_a + " type veth peer name " + if_b +
                    " netns " + b.name();
  if (run_host(cmd) != 0) throw std::runtime_error(cmd + " failed");
  // The && leaves the link down when the address is refused.
  a.run("ip addr add " + std::string(cidr_a) + " dev " + if_a + " && ip link set " + if_a + " up");
  b.run("ip addr add " + std::string(cidr_b) + " dev " + if_b + " && ip link set " + if_b + " up");
  return {if_a, if_b};
}

}  // namespace veskar::testing
