// The kernel's own TCP and ICMPv6 code judges the replies: a socket in a namespace sends through
// a TUN device, the reply is written back, and the socket must see the connection refused.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "extension/ipv6_refusal.h"
#include "lab/tun.h"
#include "platform/ip_address.h"
#include "platform/testing/netns.h"
#include "platform/unique_fd.h"

namespace veskar {
namespace {

using testing::Netns;

// Reads packets from `tun` until one with next header `nextHeader` arrives (router and listener
// chatter is skipped); empty after 5 s.
Bytes nextPacket(int tun, std::uint8_t nextHeader) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  Bytes buf(2048);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each wait is at most 200 ms, so the deadline is looked at again even when the device stays
    // silent.
    pollfd p{tun, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::read(tun, buf.data(), buf.size());
    // n is signed, so a failed read (-1) falls out at the length test before any header byte is
    // looked at.
    if (n >= 40 && buf[0] >> 4 == 6 && buf[6] == nextHeader) {
      return Bytes(buf.begin(), buf.begin() + n);
    }
  }
  return {};
}

// The address lies in the prefix that SetUp routes to the TUN device, so whatever is sent to it
// can be read there.
sockaddr_in6 target(std::uint16_t port) {
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port);
  const auto ip = IpAddress::parse("2001:db8::1");
  std::copy(ip->bytes().begin(), ip->bytes().end(), to.sin6_addr.s6_addr);
  return to;
}

// A failed non-blocking connect makes the socket ready and leaves its error in SO_ERROR. Zero
// comes back when no error is pending, including after the 3 s wait runs out.
int socketError(int fd) {
  pollfd p{fd, POLLOUT | POLLIN, 0};
  ::poll(&p, 1, 3000);
  int error = 0;
  socklen_t len = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
  return error;
}

class IPv6RefusalKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    VESKAR_REQUIRE_NETNS();
    ns_ = Netns::create("v6r");
    // The device is opened inside the namespace so that it belongs there; its descriptor stays
    // usable from outside.
    ns_->enter([&] {
      auto fd = lab::open_tun("rf0");
      if (fd.ok()) tun_ = UniqueFd(*fd);
    });
    ASSERT_TRUE(tun_.valid());
    // nodad skips duplicate address detection, so fd00::2 can be used as a source at once. The
    // route sends the test destinations into the device.
    ASSERT_EQ(ns_->run("ip addr add fd00::2/64 dev rf0 nodad && ip link set rf0 up && "
                       "ip -6 route add 2001:db8::/64 dev rf0"),
              0);
  }

  std::unique_ptr<Netns> ns_;
  UniqueFd tun_;
};

TEST_F(IPv6RefusalKernel, TcpConnectIsRefusedByTheReset) {
  // A fatal assertion inside the lambda leaves only the lambda, so the -1 stays and the last check
  // fails too.
  int error = -1;
  ns_->enter([&] {
    // The socket must not block: connect has to return with the SYN on its way, because this same
    // thread then reads it from the device and writes the answer.
    UniqueFd s(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0));
    const auto to = target(443);
    ::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const Bytes syn = nextPacket(tun_.get(), IPv6Refusal::nextHeaderTCP);
    ASSERT_FALSE(syn.empty());
    const auto reply = IPv6Refusal::reply(syn, {});
    ASSERT_TRUE(reply);
    ASSERT_EQ(::write(tun_.get(), reply->data(), reply->size()),
              static_cast<ssize_t>(reply->size()));
    error = socketError(s.get());
  });
  EXPECT_EQ(error, ECONNREFUSED);
}

TEST_F(IPv6RefusalKernel, UdpSenderLearnsThePortIsUnreachable) {
  int error = -1;
  ns_->enter([&] {
    UniqueFd s(::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    const auto to = target(53);
    // Connecting a UDP socket sends nothing. It ties the socket to one peer, which lets the kernel
    // report an ICMPv6 error from that peer on a later call.
    ASSERT_EQ(::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const char query[] = "question";
    ASSERT_GT(::send(s.get(), query, sizeof query, 0), 0);
    const Bytes datagram = nextPacket(tun_.get(), IPv6Refusal::nextHeaderUDP);
    ASSERT_FALSE(datagram.empty());
    const auto reply = IPv6Refusal::reply(datagram, {});
    ASSERT_TRUE(reply);
    ASSERT_EQ(::write(tun_.get(), reply->data(), reply->size()),
              static_cast<ssize_t>(reply->size()));
    // A pending socket error ends the poll even though only POLLIN is asked for; recv then returns
    // it in errno.
    pollfd p{s.get(), POLLIN, 0};
    ::poll(&p, 1, 3000);
    char buf[64];
    error = ::recv(s.get(), buf, sizeof buf, 0) < 0 ? errno : 0;
  });
  EXPECT_EQ(error, ECONNREFUSED);
}

}  // namespace
}  // namespace veskar
