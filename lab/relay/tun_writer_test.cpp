// The relay's TUN writer: packets reach the device whole and in order.
#include "lab/relay/tun_writer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace veskar::lab {
namespace {

// A datagram socket pair keeps packet boundaries, as a TUN device does.
struct Pair {
  int fds[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0); }
  ~Pair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  std::vector<std::uint8_t> read_one() {
    pollfd p{fds[1], POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return {};
    std::vector<std::uint8_t> buf(70000);
    const ssize_t n = ::read(fds[1], buf.data(), buf.size());
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }
};

TEST(TunWriter, PacketsArriveWholeAndInOrder) {
  Pair pair;
  TunWriter writer(pair.fds[0]);
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::size_t i = 0; i < 200; ++i) {
    sent.emplace_back(20 + (i * 37) % 1260, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(writer.write(sent.back()));
  }
  for (const auto& packet : sent) EXPECT_EQ(pair.read_one(), packet);
}

}  // namespace
}  // namespace veskar::lab
