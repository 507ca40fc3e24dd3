// Test fixture: uniquely named network namespaces joined by veth pairs, removed on every exit
// path (destructors run when an assertion fails). Needs root and /dev/net/tun.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace veskar::testing {

// Why namespaces cannot be made here, or nullopt when they can.
std::optional<std::string> netns_unavailable_reason();

// Skips the current test, with the reason, when namespaces cannot be made.
#define VESKAR_REQUIRE_NETNS()                                             \
  do {                                                                     \
    if (auto veskar_why = ::veskar::testing::netns_unavailable_reason()) { \
      GTEST_SKIP() << "needs network namespaces: " << *veskar_why;         \
    }                                                                      \
  } while (0)

// A name unique on this machine for this run: prefix, pid and a counter (at most 15 characters,
// so it also serves as an interface name).
std::string unique_name(std::string_view prefix);

class Netns {
 public:
  // Creates the namespace with its loopback up.
  static std::unique_ptr<Netns> create(std::string_view prefix);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  // Runs a shell command inside the namespace; returns its exit status.
  int run(const std::string& command) const;
  // Runs a shell command inside the namespace and returns its standard output.
  std::string output(const std::string& command) const;
  // Runs `fn` on a thread that has joined the namespace (sockets and TUN devices made there
  // belong to it) and waits for it.
  void enter(const std::function<void()>& fn) const;

 private:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Joins two namespaces by a veth pair with the given addresses in CIDR form, links up. Returns the
// interface names (in a, in b).
std::pair<std::string, std::string> link_veth(const Netns& a, std::string_view cidr_a,
                                              const Netns& b, std::string_view cidr_b);

// Runs a host shell command; returns its exit status.
int run_host(const std::string& command);

}  // namespace veskar::testing
