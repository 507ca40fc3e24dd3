// Batched datagrams over real loopback sockets: every datagram arrives whole, alone and in order,
// whatever mix of sizes breaks the batch into offloaded runs.
#include "platform/net/udp_batch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/unique_fd.h"

namespace veskar::net {
namespace {

// Two UDP sockets on 127.0.0.1 connected to each other.
struct Pair {
  UniqueFd a, b;
  Pair() {
    a.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    b.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    // Room for a whole flush to wait until it is read. Forcing the size needs privileges; the
    // result is not checked, so without them the default size stays.
    const int big = 4 << 20;
    ::setsockopt(b.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is left at 0, so the kernel picks a free one for each socket; getsockname then
    // reads both back for the crosswise connect.
    for (int fd : {a.get(), b.get()}) ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    sockaddr_in pa{}, pb{};
    len = sizeof pa;
    ::getsockname(a.get(), reinterpret_cast<sockaddr*>(&pa), &len);
    ::getsockname(b.get(), reinterpret_cast<sockaddr*>(&pb), &len);
    ::connect(a.get(), reinterpret_cast<sockaddr*>(&pb), len);
    ::connect(b.get(), reinterpret_cast<sockaddr*>(&pa), len);
  }
};

// The first byte is index * 7 modulo 256 and the rest count up from it, so neighbours differ:
// index 1 starts 7, 8, 9. Swapped or merged datagrams therefore fail the comparison.
std::vector<std::uint8_t> datagram(std::size_t size, std::size_t index) {
  std::vector<std::uint8_t> d(size);
  for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(index * 7 + i);
  return d;
}

TEST(UdpBatch, EveryDatagramArrivesWholeAndInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"one", {1312}},
      {"a full batch of equal sizes", std::vector<std::size_t>(UdpSendBatch::kSlots, 1312)},
      {"runs broken by short and longer datagrams",
       {1312, 1312, 1312, 96, 1312, 1312, 48, 48, 48, 1500, 1312, 1312, 1312, 700}},
      {"largest slots, past one run's byte limit",
       std::vector<std::size_t>(UdpSendBatch::kSlots, UdpSendBatch::kSlotSize)},
      {"more than a batch", std::vector<std::size_t>(3 * UdpSendBatch::kSlots + 5, 1200)},
  };
  // Fresh sockets and batches keep one case's leftovers out of the next. With offload on, the 14
  // mixed sizes form runs of 4, 3, 2, 2 and 3, and the last case takes three full batches and one
  // of 5.
  for (const auto& c : cases) {
    Pair pair;
    UdpSendBatch out;
    UdpRecvBatch in;
    std::size_t queued = 0, received = 0;
    while (received < c.sizes.size()) {
      while (queued < c.sizes.size() && !out.full()) {
        const auto d = datagram(c.sizes[queued], queued);
        std::copy(d.begin(), d.end(), out.slot().begin());
        out.commit(d.size());
        ++queued;
      }
      // Once everything is queued, later rounds flush an empty batch, which returns 0, and just
      // read again for late arrivals.
      ASSERT_EQ(out.flush(pair.a.get()), 0) << c.name;
      EXPECT_TRUE(out.empty());
      for (;;) {
        auto next = in.next(pair.b.get());
        if (next.error == EAGAIN) break;
        ASSERT_EQ(next.error, 0) << c.name;
        // Stops an extra datagram, such as a duplicate or a wrongly split run, from indexing past
        // the sizes.
        ASSERT_LT(received, c.sizes.size()) << c.name;
        const auto expected = datagram(c.sizes[received], received);
        EXPECT_EQ(std::vector<std::uint8_t>(next.datagram.begin(), next.datagram.end()), expected)
            << c.name << " #" << received;
        ++received;
      }
    }
    EXPECT_FALSE(in.has_buffered()) << c.name;
  }
}

TEST(UdpBatch, LongDatagramsAreCutAndFailuresReported) {
  Pair pair;
  const std::vector<std::uint8_t> big(3000, 0xab);
  // One datagram longer than a slot: its first 2048 bytes are kept and the other 952 are lost, not
  // returned by a later read.
  ASSERT_EQ(::send(pair.a.get(), big.data(), big.size(), 0), 3000);
  UdpRecvBatch in;
  auto next = in.next(pair.b.get());
  ASSERT_EQ(next.error, 0);
  EXPECT_EQ(next.datagram.size(), UdpRecvBatch::kSlotSize);

  // Nothing listens at the peer any more: the port-unreachable answer fails a later flush.
  pair.b.reset();
  UdpSendBatch out;
  int error = 0;
  // The first send can succeed because the refusal comes back only afterwards and is reported by a
  // later call on the connected socket, hence up to three tries. The slot is left unwritten, as
  // only the error matters here.
  for (int i = 0; i < 3 && error == 0; ++i) {
    out.commit(100);
    error = out.flush(pair.a.get());
  }
  EXPECT_EQ(error, ECONNREFUSED);
  // A failed flush drops its datagrams instead of keeping them for a retry.
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace veskar::net
