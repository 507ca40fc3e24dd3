// The TUN device and its packet flow in a namespace of their own: packets sent to the device's
// peer address come out of a read batch, packets written go in.
//
//   namespace tunX:  veskar0 (10.77.0.1/24, up)  <- ping 10.77.0.2 / fd77::2
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/net/protect_socket.h"
#include "platform/net/tun_packet_flow.h"
#include "platform/testing/netns.h"

namespace veskar::net {
namespace {

using veskar::testing::Netns;

// Waits for batches handed to a read handler.
struct Batches {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<PacketBatch> got;
  std::function<void(PacketBatch)> handler() {
    return [this](PacketBatch b) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(b));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

TEST(TunPacketFlowNetnsTest, ReadsBatchesOnRequestAndWritesPackets) {
  VESKAR_REQUIRE_NETNS();
  auto ns = Netns::create("tun");
  std::shared_ptr<TunDevice> device;
  ns->enter([&] {
    auto created = TunDevice::create();
    ASSERT_TRUE(created.ok()) << created.error().description;
    device = std::move(created).value();
  });
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name(), "veskar0");
  ASSERT_EQ(ns->run("ip addr add 10.77.0.1/24 dev veskar0 && ip addr add fd77::1/64 dev veskar0 "
                    "nodad && ip link set veskar0 up"),
            0);

  auto flow = TunPacketFlow::create(device);
  ASSERT_TRUE(flow.ok());
  Batches batches;
  (*flow)->read_packets(batches.handler());
  ns->run("ping -c1 -W1 10.77.0.2 >/dev/null 2>&1; ping -6 -c1 -W1 fd77::2 >/dev/null 2>&1");
  ASSERT_TRUE(batches.wait_for(1));
  // Further packets wait in the device until the next read is asked for.
  (*flow)->read_packets(batches.handler());
  ASSERT_TRUE(batches.wait_for(2));
  bool saw_v4 = false, saw_v6 = false;
  for (const auto& b : batches.got) {
    ASSERT_EQ(b.packets.size(), b.protocols.size());
    EXPECT_LE(b.packets.size(), kMaxReadBatch);
    for (std::size_t i = 0; i < b.packets.size(); ++i) {
      if (b.protocols[i] == kProtocolInet) saw_v4 = saw_v4 || (b.packets[i][0] >> 4) == 4;
      if (b.protocols[i] == kProtocolInet6) saw_v6 = true;
    }
  }
  EXPECT_TRUE(saw_v4);
  EXPECT_TRUE(saw_v6);

  // A UDP datagram written into the device reaches a socket bound in the namespace.
  int port = 0;
  int sock = -1;
  ns->enter([&] {
    sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    timeval tv{5, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  });
  // IPv4 header (checksum filled below) + UDP header without checksum + "hi".
  std::vector<std::uint8_t> packet = {0x45,
                                      0,
                                      0,
                                      30,
                                      0,
                                      1,
                                      0,
                                      0,
                                      64,
                                      17,
                                      0,
                                      0,
                                      10,
                                      77,
                                      0,
                                      2,
                                      10,
                                      77,
                                      0,
                                      1,
                                      0x30,
                                      0x39,
                                      static_cast<std::uint8_t>(port >> 8),
                                      static_cast<std::uint8_t>(port),
                                      0,
                                      10,
                                      0,
                                      0,
                                      'h',
                                      'i'};
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (packet[i] << 8) | packet[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  packet[10] = static_cast<std::uint8_t>(~sum >> 8);
  packet[11] = static_cast<std::uint8_t>(~sum);
  std::span<const std::uint8_t> views[] = {packet};
  std::uint32_t protocols[] = {kProtocolInet};
  EXPECT_TRUE((*flow)->write_packets(views, protocols));
  char buf[16];
  EXPECT_EQ(::recv(sock, buf, sizeof buf, 0), 2);
  ::close(sock);
  // Lists of different lengths are refused.
  EXPECT_FALSE((*flow)->write_packets(views, {}));
}

TEST(TunPacketFlowNetnsTest, ClosingWithAReadOutstandingNeverRunsIt) {
  VESKAR_REQUIRE_NETNS();
  auto ns = Netns::create("tun");
  std::shared_ptr<TunDevice> device;
  ns->enter([&] { device = std::move(TunDevice::create("vk%d")).value(); });
  auto flow = std::move(TunPacketFlow::create(device)).value();
  bool ran = false;
  flow->read_packets([&](PacketBatch) { ran = true; });
  flow.reset();
  EXPECT_FALSE(ran);
  EXPECT_EQ(device->name().rfind("vk", 0), 0u);
}

TEST(ProtectSocketNetnsTest, MarksSocketsAndReportsFailure) {
  VESKAR_REQUIRE_NETNS();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(protect_socket(fd));
  unsigned mark = 0;
  socklen_t len = sizeof mark;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len), 0);
  EXPECT_EQ(mark, kProtectedMark);
  ::close(fd);
  EXPECT_FALSE(protect_socket(fd));  // closed: not a socket any more
}

}  // namespace
}  // namespace veskar::net
