// The TUN writer: packets reach the device whole and in order, one at a time or in batches.
#include "platform/net/tun_writer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace veskar::net {
namespace {

// A datagram socket pair keeps packet boundaries, as a TUN device does.
struct SeqpacketPair {
  int fds[2] = {-1, -1};
  SeqpacketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0); }
  ~SeqpacketPair() {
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
  SeqpacketPair pair;
  TunWriter writer(pair.fds[0], /*vnet_header=*/false);
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::size_t i = 0; i < 200; ++i) {
    sent.emplace_back(20 + (i * 37) % 1260, static_cast<std::uint8_t>(i));
  }
  // The first half one by one, the rest in batches of 25.
  for (std::size_t i = 0; i < 100; ++i) ASSERT_TRUE(writer.write(sent[i]));
  for (std::size_t i = 100; i < 200; i += 25) {
    std::vector<std::span<const std::uint8_t>> batch(sent.begin() + i, sent.begin() + i + 25);
    ASSERT_TRUE(writer.write(batch));
  }
  for (const auto& packet : sent) EXPECT_EQ(pair.read_one(), packet);
}

}  // namespace
}  // namespace veskar::net
