// The machine's flow owner lookup against real processes: a child program connects or sends on
// loopback, and the lookup finds its pid, executable and identifier from the flow's two ends.
#include "platform/flow/socket_owner_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/flow/app_identifier.h"
#include "platform/testing/child_process.h"
#include "platform/unique_fd.h"

namespace veskar::flow {
namespace {

// Starts a real shell for each protocol and loopback address, lets it open a socket to the test's
// own server, and looks up the flow while the shell still holds that socket. The shell's greeting
// gives the test the source address, and the lookup runs before the test answers, because the
// answer lets the shell exit. The results are compared with what the test can find out for itself:
// the child's pid, the shell's path and inode, and an identifier made from the test's own cgroup.
constexpr const char* kShell = "/bin/bash";  // its /dev/tcp and /dev/udp open real sockets

FlowEndpoint endpoint_of(const sockaddr_storage& address) {
  std::uint16_t port = 0;
  auto ip = IpAddress::from_sockaddr(address, &port);
  return {ip.value_or(IpAddress()), port};
}

// The test's end of the flow: a listener (TCP) or a bound socket (UDP) on loopback.
struct Server {
  UniqueFd fd;
  sockaddr_storage address{};
  std::string dev_path;  // what the shell opens to reach it
};

Server listen_on(FlowProtocol protocol, const IpAddress& loopback) {
  Server s;
  const int family = loopback.is_v4() ? AF_INET : AF_INET6;
  s.fd = UniqueFd(::socket(family, protocol == FlowProtocol::Tcp ? SOCK_STREAM : SOCK_DGRAM, 0));
  // Port 0 lets the kernel pick a free port, so getsockname must read the real one back before
  // dev_path is built from it.
  socklen_t length = loopback.to_sockaddr(0, s.address);
  // On failure the returned Server has no descriptor, which the caller's assertion on fd catches.
  if (::bind(s.fd.get(), reinterpret_cast<sockaddr*>(&s.address), length) != 0) return {};
  // Listening before the child starts means its connect cannot be refused for coming too early.
  if (protocol == FlowProtocol::Tcp && ::listen(s.fd.get(), 1) != 0) return {};
  length = sizeof s.address;
  ::getsockname(s.fd.get(), reinterpret_cast<sockaddr*>(&s.address), &length);
  s.dev_path = std::string(protocol == FlowProtocol::Tcp ? "/dev/tcp/" : "/dev/udp/") +
               loopback.to_string() + "/" + std::to_string(endpoint_of(s.address).port);
  return s;
}

std::string exe_of_shell() {
  // /proc shows the resolved path, so where /bin links to usr/bin the expected value is
  // /usr/bin/bash.
  return std::filesystem::canonical(kShell).string();
}

TEST(SocketOwnerLookup, FindsTheProgramBehindLoopbackFlows) {
  struct Row {
    FlowProtocol protocol;
    const char* loopback;
  };
  const Row rows[] = {{FlowProtocol::Tcp, "127.0.0.1"},
                      {FlowProtocol::Tcp, "::1"},
                      {FlowProtocol::Udp, "127.0.0.1"},
                      {FlowProtocol::Udp, "::1"}};
  // The child inherits the test's cgroup, so the test's own line gives the expected identifier. In
  // "0::/x" the "::" is at index 1, and skipping two more characters leaves "/x".
  std::ifstream self_cgroup("/proc/self/cgroup");
  std::string cgroup_line;
  std::getline(self_cgroup, cgroup_line);
  const std::string expected_identifier =
      app_identifier(cgroup_line.substr(cgroup_line.find("::") + 2), exe_of_shell());

  SocketOwnerLookup lookup;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.loopback);
    Server server = listen_on(row.protocol, *IpAddress::parse(row.loopback));
    ASSERT_TRUE(server.fd) << "cannot bind on " << row.loopback;
    // The child says hello, then waits for a line back before it exits.
    const std::string script = "exec 3<>" + server.dev_path + " && printf hi >&3 && read -r x <&3";
    // A successful exec keeps the pid and never returns, so the child's pid is the shell's, and
    // 127 is reached only when the exec fails. printf and read are shell builtins, so no further
    // process takes part in holding descriptor 3.
    testing::ChildProcess child([&] {
      ::execl(kShell, kShell, "-c", script.c_str(), static_cast<char*>(nullptr));
      return 127;
    });

    UniqueFd peer;
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    char hello[2];
    if (row.protocol == FlowProtocol::Tcp) {
      peer = UniqueFd(::accept(server.fd.get(), reinterpret_cast<sockaddr*>(&from), &from_length));
      ASSERT_TRUE(peer);
      // TCP may deliver the two bytes apart, so the call waits for both; the UDP branch gets them
      // in one datagram.
      ASSERT_EQ(::recv(peer.get(), hello, sizeof hello, MSG_WAITALL), 2);
    } else {
      ASSERT_EQ(::recvfrom(server.fd.get(), hello, sizeof hello, 0,
                           reinterpret_cast<sockaddr*>(&from), &from_length),
                2);
    }
    // Source is the shell's end and destination the server's, as the shell's socket sees them.
    // Swapped, the TCP lookup would find the test's own accepted socket.
    const FlowEndpoint source = endpoint_of(from);
    const FlowEndpoint destination = endpoint_of(server.address);

    const FlowMetadata found = lookup.metadata(row.protocol, source, destination);
    EXPECT_EQ(found.protocol, row.protocol);
    EXPECT_EQ(found.remote, destination);
    ASSERT_TRUE(found.owner);
    EXPECT_EQ(found.owner->exe_path, exe_of_shell());
    struct stat st {};
    // stat follows links, so this is the inode of the program file itself, even where /bin/bash is
    // reached through a link.
    ASSERT_EQ(::stat(kShell, &st), 0);
    EXPECT_EQ(found.owner->exe_inode, static_cast<std::uint64_t>(st.st_ino));
    EXPECT_EQ(found.signing_identifier, expected_identifier);

    EXPECT_EQ(found.owner->pid, child.pid());
    if (row.protocol == FlowProtocol::Tcp) {
      // A four-tuple no socket has is nobody's flow.
      FlowEndpoint stranger = source;
      // Flipping the lowest bit gives a neighbouring port that always differs and stays in range:
      // 40000 becomes 40001, and 40001 becomes 40000.
      stranger.port = static_cast<std::uint16_t>(source.port ^ 1);
      const FlowMetadata nobody = lookup.metadata(row.protocol, stranger, destination);
      EXPECT_FALSE(nobody.owner);
      EXPECT_FALSE(nobody.signing_identifier);
    }

    // The newline completes the shell's read, which ends the script.
    const char line[] = "\n";
    if (row.protocol == FlowProtocol::Tcp) {
      // MSG_NOSIGNAL turns a connection the shell has already closed into a failed assertion
      // instead of a SIGPIPE that kills the test.
      ASSERT_EQ(::send(peer.get(), line, 1, MSG_NOSIGNAL), 1);
    } else {
      ASSERT_EQ(
          ::sendto(server.fd.get(), line, 1, 0, reinterpret_cast<sockaddr*>(&from), from_length),
          1);
    }
    // Exit code 0 shows that the open, the greeting and the read all succeeded, since && joins
    // them. Waiting here also ends each shell before the next row starts.
    EXPECT_EQ(child.wait(), 0);
  }
}

}  // namespace
}  // namespace veskar::flow
