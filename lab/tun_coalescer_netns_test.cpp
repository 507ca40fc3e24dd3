// The kernel takes a merged TUN write as the packets it stands for: behind a TUN device with a
// virtio-net header, a real TCP socket receives every byte in order, and a UDP socket every
// datagram, whole.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lab/test_segments.h"
#include "lab/tun.h"
#include "lab/tun_coalescer.h"
#include "platform/testing/netns.h"
#include "platform/unique_fd.h"

namespace veskar::lab {
namespace {

using testing::SegmentFields;

// Gives up after five seconds, so a packet that never arrives fails the test instead of hanging
// it.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1;
}

// The grouping is checked apart from the write because the socket would receive the same bytes if
// nothing had been merged.
std::vector<std::size_t> runs(const std::vector<std::vector<std::uint8_t>>& packets) {
  std::vector<std::span<const std::uint8_t>> all(packets.begin(), packets.end());
  tun_coalescer::Plan plan;
  tun_coalescer::plan(all, plan);
  return plan.runs;
}

void write_all(int tun, const std::vector<std::vector<std::uint8_t>>& packets) {
  std::vector<std::span<const std::uint8_t>> all(packets.begin(), packets.end());
  tun_coalescer::Scratch scratch;
  tun_coalescer::write_batch(tun, all, scratch);
}

// A namespace with a TUN device (virtio-net header) at 10.9.0.1/24 and a socket of `type` bound
// to its port 5201; the tests play 10.9.0.2 by writing to the device.
struct Stand {
  // Declared first and so destroyed last: the descriptors close before the namespace object goes.
  std::unique_ptr<veskar::testing::Netns> ns;
  UniqueFd tun, socket;

  // A failed ASSERT inside the lambda leaves only the lambda, not the constructor or the test.
  // That is why each test checks both descriptors before using them.
  explicit Stand(int type) {
    ns = veskar::testing::Netns::create("vkgro");
    const std::string ifname = veskar::testing::unique_name("vkg");
    // The device and the socket belong to the namespace they are created in, and stay usable
    // through their descriptors after this call returns.
    ns->enter([&] {
      auto fd = open_tun(ifname, /*vnet_header=*/true);
      ASSERT_TRUE(fd) << fd.error();
      tun = UniqueFd(*fd);
      socket = UniqueFd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(5201);
      at.sin_addr.s_addr = htonl(INADDR_ANY);  // 10.9.0.1 once the device has it
      ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
      if (type == SOCK_STREAM) {
        ASSERT_EQ(::listen(socket.get(), 1), 0);
      }
    });
    // Needs the device to exist already, and has to come before the first write, since a TUN
    // device that is down refuses packets.
    EXPECT_EQ(
        ns->run("ip addr add 10.9.0.1/24 dev " + ifname + " && ip link set " + ifname + " up"), 0);
  }
};

TEST(TunCoalescerNetns, MergedSegmentsReachTheSocket) {
  VESKAR_REQUIRE_NETNS();
  Stand stand(SOCK_STREAM);
  ASSERT_TRUE(stand.tun.valid() && stand.socket.valid());
  const UniqueFd& tun = stand.tun;
  const UniqueFd& listener = stand.socket;

  // The handshake, played by hand from 10.9.0.2.
  SegmentFields syn;
  syn.flags = testing::kSyn;
  // A SYN takes up one sequence number, so the client's data starts at 1001.
  syn.seq = 1000;
  syn.ack = 0;
  syn.payload = 0;
  write_all(tun.get(), {testing::segment(syn)});
  std::uint32_t server_seq = 0;
  // The kernel may send packets of its own through a new interface, so anything that is not the
  // SYN-ACK is skipped.
  for (bool answered = false; !answered;) {
    ASSERT_TRUE(readable(tun.get())) << "no answer to the SYN";
    std::uint8_t in[2048];
    const ssize_t n = ::read(tun.get(), in, sizeof in);
    const std::uint8_t* ip = in + tun_coalescer::kVnetHeaderSize;
    // The least a TCP answer can hold is 20 bytes of IPv4 header and 20 of TCP behind the
    // virtio-net header. Byte 9 of the IPv4 header is the protocol, 6 for TCP.
    if (n < static_cast<ssize_t>(tun_coalescer::kVnetHeaderSize + 40) || ip[9] != 6) continue;
    answered = ip[20 + 13] == (testing::kSyn | testing::kAck);
    // The TCP sequence number sits 4 bytes into the TCP header, hence bytes 24 to 27 of the
    // packet.
    server_seq = std::uint32_t{ip[24]} << 24 | std::uint32_t{ip[25]} << 16 |
                 std::uint32_t{ip[26]} << 8 | ip[27];
  }
  SegmentFields data;
  data.seq = 1001;
  // The server's SYN also counts as one, so the acknowledgement is one past its sequence number.
  data.ack = server_seq + 1;
  data.payload = 0;
  write_all(tun.get(), {testing::segment(data)});
  // The listener turns readable once the handshake is complete, so the accept below does not
  // block.
  ASSERT_TRUE(readable(listener.get()));
  UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn.valid());

  std::vector<std::vector<std::uint8_t>> segments;
  std::vector<std::uint8_t> expected;
  // Four segments of 1000 bytes and a last one of 321 with PSH, 4321 bytes in all, starting at
  // 1001, 2001, 3001, 4001 and 5001. Only the last may be shorter or carry PSH, as either ends a
  // run. The fill differs per segment, so swapped or repeated data would show.
  for (int i = 0; i < 5; ++i) {
    data.payload = i == 4 ? 321 : 1000;
    data.fill = static_cast<std::uint8_t>(i * 31);
    data.flags = testing::kAck | (i == 4 ? testing::kPsh : 0);
    segments.push_back(testing::segment(data));
    const auto& s = segments.back();
    expected.insert(expected.end(), s.end() - static_cast<std::ptrdiff_t>(data.payload), s.end());
    data.seq += static_cast<std::uint32_t>(data.payload);
  }
  ASSERT_EQ(runs(segments), std::vector<std::size_t>{5}) << "one write";
  write_all(tun.get(), segments);

  std::vector<std::uint8_t> got;
  // TCP keeps no segment boundaries, so one recv may return any part of the stream; the pieces are
  // gathered until all 4321 bytes are in.
  while (got.size() < expected.size()) {
    ASSERT_TRUE(readable(conn.get())) << "received " << got.size() << " of " << expected.size();
    std::uint8_t buf[8192];
    const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got, expected);
}

TEST(TunCoalescerNetns, MergedDatagramsArriveOneByOne) {
  VESKAR_REQUIRE_NETNS();
  Stand stand(SOCK_DGRAM);
  ASSERT_TRUE(stand.tun.valid() && stand.socket.valid());
  std::vector<std::vector<std::uint8_t>> datagrams;
  SegmentFields fields;
  fields.udp = true;
  for (int i = 0; i < 4; ++i) {
    // Three payloads of 1200 bytes and a shorter last one of 123.
    fields.payload = i == 3 ? 123 : 1200;
    fields.fill = static_cast<std::uint8_t>(i * 53);
    datagrams.push_back(testing::segment(fields));
  }
  ASSERT_EQ(runs(datagrams), std::vector<std::size_t>{4}) << "one write";
  write_all(stand.tun.get(), datagrams);

  for (const auto& sent : datagrams) {
    ASSERT_TRUE(readable(stand.socket.get()));
    // Larger than all four payloads together (3723 bytes), so datagrams wrongly delivered as one
    // would show up as a mismatch rather than be cut to fit.
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(stand.socket.get(), buf, sizeof buf, 0);
    // Skips 20 bytes of IPv4 header and 8 of UDP.
    const std::vector<std::uint8_t> payload(sent.begin() + 28, sent.end());
    // A failed recv returns -1, which is clamped to an empty payload and so fails the comparison.
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + std::max<ssize_t>(n, 0)), payload);
  }
}

}  // namespace
}  // namespace veskar::lab
