// The endpoint's sending thread: runs leave as their datagrams, in order, and what is queued when
// the thread stops still leaves (a server's closing packets go out before its socket closes).
#include "transport/quic/send_thread.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <vector>

#include "platform/unique_fd.h"

namespace veskar::quic {
namespace {

UniqueFd loopback_udp() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  return fd;
}

Endpoint local_endpoint(int fd) {
  sockaddr_in at{};
  socklen_t length = sizeof at;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length), 0);
  return Endpoint(asio::ip::address_v4(ntohl(at.sin_addr.s_addr)), ntohs(at.sin_port));
}

TEST(SendThread, RunsLeaveInOrderAndWhatIsQueuedAtStopStillLeaves) {
  UniqueFd from = loopback_udp();
  UniqueFd to = loopback_udp();
  const Endpoint destination = local_endpoint(to.get());
  // Three runs: five datagrams of 100 bytes, one of 7, and 300 + 300 + 50.
  std::vector<std::vector<std::uint8_t>> expected;
  auto run = [&](std::size_t count, std::size_t segment, std::size_t last) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t length = i + 1 == count ? last : segment;
      expected.emplace_back(length, static_cast<std::uint8_t>(expected.size()));
      bytes.insert(bytes.end(), expected.back().begin(), expected.back().end());
    }
    return bytes;
  };
  const auto first = run(5, 100, 100);
  const auto second = run(1, 7, 7);
  const auto third = run(3, 300, 50);
  {
    SendThread sender(from.get());
    EXPECT_TRUE(sender.send(destination, first, 100));
    EXPECT_TRUE(sender.send(destination, second, 7));
    EXPECT_TRUE(sender.send(destination, third, 300));
  }
  for (const auto& datagram : expected) {
    pollfd p{to.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    std::vector<std::uint8_t> got(2000);
    const ssize_t n = ::recv(to.get(), got.data(), got.size(), 0);
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(got, datagram);
  }
}

}  // namespace
}  // namespace veskar::quic
