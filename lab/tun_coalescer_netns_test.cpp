// The kernel takes a merged TUN write as the segments it stands for: a real TCP socket behind a
// TUN device with a virtio-net header receives every byte, in order.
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

using testing::SegmentSpec;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1;
}

void write_all(int tun, const std::vector<std::vector<std::uint8_t>>& packets) {
  std::vector<std::span<const std::uint8_t>> all(packets.begin(), packets.end());
  std::vector<std::uint8_t> scratch;
  tun_coalescer::write_batch(tun, all, scratch);
}

TEST(TunCoalescerNetns, MergedSegmentsReachTheSocket) {
  VESKAR_REQUIRE_NETNS();
  auto ns = veskar::testing::Netns::create("vkgro");
  const std::string ifname = veskar::testing::unique_name("vkg");
  UniqueFd tun, listener;
  ns->enter([&] {
    auto fd = open_tun(ifname, /*vnet_header=*/true);
    ASSERT_TRUE(fd) << fd.error();
    tun = UniqueFd(*fd);
    listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5201);
    at.sin_addr.s_addr = htonl(INADDR_ANY);  // 10.9.0.1 once the device has it
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
  });
  ASSERT_TRUE(tun.valid());
  ASSERT_EQ(ns->run("ip addr add 10.9.0.1/24 dev " + ifname + " && ip link set " + ifname + " up"),
            0);

  // The handshake, played by hand from 10.9.0.2.
  SegmentSpec syn;
  syn.flags = testing::kSyn;
  syn.seq = 1000;
  syn.ack = 0;
  syn.payload = 0;
  write_all(tun.get(), {testing::segment(syn)});
  std::uint32_t server_seq = 0;
  for (bool answered = false; !answered;) {
    ASSERT_TRUE(readable(tun.get())) << "no answer to the SYN";
    std::uint8_t in[2048];
    const ssize_t n = ::read(tun.get(), in, sizeof in);
    const std::uint8_t* ip = in + tun_coalescer::kVnetHeaderSize;
    if (n < static_cast<ssize_t>(tun_coalescer::kVnetHeaderSize + 40) || ip[9] != 6) continue;
    answered = ip[20 + 13] == (testing::kSyn | testing::kAck);
    server_seq = std::uint32_t{ip[24]} << 24 | std::uint32_t{ip[25]} << 16 |
                 std::uint32_t{ip[26]} << 8 | ip[27];
  }
  SegmentSpec data;
  data.seq = 1001;
  data.ack = server_seq + 1;
  data.payload = 0;
  write_all(tun.get(), {testing::segment(data)});
  ASSERT_TRUE(readable(listener.get()));
  UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn.valid());

  std::vector<std::vector<std::uint8_t>> segments;
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < 5; ++i) {
    data.payload = i == 4 ? 321 : 1000;
    data.fill = static_cast<std::uint8_t>(i * 31);
    data.flags = testing::kAck | (i == 4 ? testing::kPsh : 0);
    segments.push_back(testing::segment(data));
    const auto& s = segments.back();
    expected.insert(expected.end(), s.end() - static_cast<std::ptrdiff_t>(data.payload), s.end());
    data.seq += static_cast<std::uint32_t>(data.payload);
  }
  std::vector<std::span<const std::uint8_t>> all(segments.begin(), segments.end());
  ASSERT_EQ(tun_coalescer::run_length(all), 5u) << "one write";
  write_all(tun.get(), segments);

  std::vector<std::uint8_t> got;
  while (got.size() < expected.size()) {
    ASSERT_TRUE(readable(conn.get())) << "received " << got.size() << " of " << expected.size();
    std::uint8_t buf[8192];
    const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace veskar::lab
