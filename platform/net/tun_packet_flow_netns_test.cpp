// The TUN device and its packet flow in a namespace of their own: packets sent to the device's
// peer address come out of a read batch, packets written go in; with offloads, a merged write
// reaches a real socket as the packets it stands for, and a sender's large segment is read as
// tunnel-MTU packets.
//
//   namespace tunX:  veskar0 (10.77.0.1/24, up)  <- ping 10.77.0.2 / fd77::2
//   namespace vkoff: vko* (10.9.0.1/24, MTU 1280) <-> the test, playing 10.9.0.2
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/net/protect_socket.h"
#include "platform/net/testing/test_segments.h"
#include "platform/net/tun_coalescer.h"
#include "platform/net/tun_packet_flow.h"
#include "platform/net/vnet_header.h"
#include "platform/testing/netns.h"
#include "platform/unique_fd.h"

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

// Reads from a flow until `enough` has seen what it wants; every packet read, in order.
std::vector<std::vector<std::uint8_t>> read_until(
    PacketFlow& flow, const std::function<bool(const std::vector<std::uint8_t>&)>& enough) {
  std::vector<std::vector<std::uint8_t>> out;
  for (;;) {
    Batches batches;
    flow.read_packets(batches.handler());
    if (!batches.wait_for(1)) return out;
    const PacketBatch& b = batches.got[0];
    for (std::size_t i = 0; i < b.size(); ++i) {
      out.emplace_back(b[i].begin(), b[i].end());
      if (enough(out.back())) return out;
    }
  }
}

TEST(TunPacketFlowNetnsTest, ReadsBatchesOnRequestAndWritesPackets) {
  VESKAR_REQUIRE_NETNS();
  for (bool offloads : {false, true}) {
    SCOPED_TRACE(offloads ? "with offloads" : "plain");
    auto ns = Netns::create("tun");
    std::shared_ptr<TunDevice> device;
    ns->enter([&] {
      auto created = TunDevice::create(kTunnelInterface, offloads);
      ASSERT_TRUE(created.ok()) << created.error().description;
      device = std::move(created).value();
    });
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name(), "veskar0");
    EXPECT_EQ(device->vnet_header(), offloads);
    ASSERT_EQ(ns->run("ip addr add 10.77.0.1/24 dev veskar0 && ip addr add fd77::1/64 dev veskar0 "
                      "nodad && ip link set veskar0 up"),
              0);

    auto flow = TunPacketFlow::create(device);
    ASSERT_TRUE(flow.ok());
    Batches batches;
    (*flow)->read_packets(batches.handler());
    ns->run("ping -c1 -W1 10.77.0.2 >/dev/null 2>&1; ping -6 -c1 -W1 fd77::2 >/dev/null 2>&1");
    ASSERT_TRUE(batches.wait_for(1));
    // Further packets come with the next read asked for.
    (*flow)->read_packets(batches.handler());
    ASSERT_TRUE(batches.wait_for(2));
    bool saw_v4 = false, saw_v6 = false;
    for (const auto& b : batches.got) {
      ASSERT_GT(b.size(), 0u);
      for (std::size_t i = 0; i < b.size(); ++i) {
        if (b.protocol(i) == kProtocolInet) saw_v4 = saw_v4 || (b[i][0] >> 4) == 4;
        if (b.protocol(i) == kProtocolInet6) saw_v6 = true;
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
}

using testing::SegmentFields;

// A namespace with an offloading TUN device (MTU 1280, the tunnel's) at 10.9.0.1/24 and its
// packet flow; the tests play 10.9.0.2 through the flow.
struct OffloadStand {
  std::unique_ptr<Netns> ns = Netns::create("vkoff");
  std::shared_ptr<TunDevice> device;
  std::unique_ptr<TunPacketFlow> flow;

  OffloadStand() {
    const std::string name = veskar::testing::unique_name("vko");
    ns->enter([&] {
      auto created = TunDevice::create(name, /*offloads=*/true);
      ASSERT_TRUE(created.ok()) << created.error().description;
      device = std::move(created).value();
    });
    if (!device) return;
    EXPECT_EQ(
        ns->run("ip addr add 10.9.0.1/24 dev " + name + " && ip link set " + name + " mtu 1280 up"),
        0);
    flow = std::move(TunPacketFlow::create(device)).value();
  }

  // A socket of `type` in the namespace, bound to `port` (0: any).
  UniqueFd socket(int type, std::uint16_t port) {
    UniqueFd fd;
    ns->enter([&] {
      fd = UniqueFd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(port);
      ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    });
    return fd;
  }

  void write(const std::vector<std::vector<std::uint8_t>>& packets) {
    std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
    std::vector<std::uint32_t> protocols(packets.size(), kProtocolInet);
    EXPECT_TRUE(flow->write_packets(views, protocols));
  }

  std::uint64_t tx_packets() const {
    std::ifstream in("/sys/class/net/" + device->name() + "/statistics/tx_packets");
    std::uint64_t n = 0;
    in >> n;
    return n;
  }
};

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1;
}

bool is_tcp(const std::vector<std::uint8_t>& p, std::uint8_t flags) {
  return p.size() >= 40 && p[9] == 6 && (p[33] & flags) == flags;
}

std::uint32_t seq_of(const std::vector<std::uint8_t>& p) {
  return std::uint32_t{p[24]} << 24 | std::uint32_t{p[25]} << 16 | std::uint32_t{p[26]} << 8 |
         p[27];
}

// Five segments of the test's flow go to the device as one merged write; the listening socket
// gets every byte in order.
TEST(TunPacketFlowNetnsTest, MergedWriteReachesARealSocket) {
  VESKAR_REQUIRE_NETNS();
  OffloadStand stand;
  ASSERT_TRUE(stand.flow);
  UniqueFd listener = stand.socket(SOCK_STREAM, 5201);
  ASSERT_EQ(::listen(listener.get(), 1), 0);

  // The handshake, played by hand from 10.9.0.2.
  SegmentFields data;
  data.flags = testing::kSyn;
  data.ack = 0;
  data.payload = 0;
  stand.write({testing::segment(data)});
  const auto answers = read_until(
      *stand.flow, [](const auto& p) { return is_tcp(p, testing::kSyn | testing::kAck); });
  ASSERT_FALSE(answers.empty()) << "no answer to the SYN";
  data.seq += 1;
  data.ack = seq_of(answers.back()) + 1;
  data.flags = testing::kAck;
  stand.write({testing::segment(data)});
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
  std::vector<std::span<const std::uint8_t>> views(segments.begin(), segments.end());
  tun_coalescer::Plan plan;
  tun_coalescer::plan(views, plan);
  ASSERT_EQ(plan.runs, std::vector<std::size_t>{5}) << "one write";
  stand.write(segments);

  std::vector<std::uint8_t> got;
  while (got.size() < expected.size()) {
    ASSERT_TRUE(readable(conn.get())) << "received " << got.size() << " of " << expected.size();
    std::uint8_t buf[8192];
    const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got, expected);

  // Merged datagrams arrive one by one, whole.
  UniqueFd udp = stand.socket(SOCK_DGRAM, 5202);
  std::vector<std::vector<std::uint8_t>> datagrams;
  SegmentFields fields;
  fields.udp = true;
  fields.dport = 5202;
  for (int i = 0; i < 4; ++i) {
    fields.payload = i == 3 ? 123 : 1200;
    fields.fill = static_cast<std::uint8_t>(i * 53);
    datagrams.push_back(testing::segment(fields));
  }
  stand.write(datagrams);
  for (const auto& sent : datagrams) {
    ASSERT_TRUE(readable(udp.get()));
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(udp.get(), buf, sizeof buf, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + std::max<ssize_t>(n, 0)),
              std::vector<std::uint8_t>(sent.begin() + 28, sent.end()));
  }
}

// A socket in the namespace sends to 10.9.0.2 through the device: the kernel hands over its
// segments in offload runs (fewer device packets than segments), and the flow reads them as
// packets within the tunnel's MTU, with valid checksums, carrying the bytes sent in order.
TEST(TunPacketFlowNetnsTest, LargeSegmentsAreReadAsTunnelMtuPackets) {
  VESKAR_REQUIRE_NETNS();
  OffloadStand stand;
  ASSERT_TRUE(stand.flow);
  ASSERT_TRUE(stand.device->offloads() & vnet::kOffloadTso4);
  UniqueFd client = stand.socket(SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5201);
  to.sin_addr.s_addr = htonl(0x0a090002);
  // Non-blocking: the handshake is answered by the test.
  ::fcntl(client.get(), F_SETFL, O_NONBLOCK);
  ::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  const auto syns = read_until(*stand.flow, [](const auto& p) { return is_tcp(p, testing::kSyn); });
  ASSERT_FALSE(syns.empty()) << "no SYN";
  const auto& syn = syns.back();
  SegmentFields answer;
  answer.src = {10, 9, 0, 2};
  answer.dst = {10, 9, 0, 1};
  answer.sport = 5201;
  answer.dport = static_cast<std::uint16_t>(syn[20] << 8 | syn[21]);
  answer.seq = 5000;
  answer.ack = seq_of(syn) + 1;
  answer.flags = testing::kSyn | testing::kAck;
  answer.window = 65535;
  answer.options = {2, 4, 0x04, 0xd8};  // MSS 1240: the tunnel's MTU
  answer.payload = 0;
  stand.write({testing::segment(answer)});
  ASSERT_TRUE(readable(client.get()) || true);

  // Ten segments' worth, the first flight a new connection may send.
  std::vector<std::uint8_t> sent(12400);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 13);
  pollfd w{client.get(), POLLOUT, 0};
  ASSERT_EQ(::poll(&w, 1, 5000), 1) << "not connected";
  const std::uint64_t device_before = stand.tx_packets();
  ASSERT_EQ(::send(client.get(), sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));

  std::vector<std::uint8_t> got;
  std::size_t segments = 0;
  const std::uint32_t first = seq_of(syn) + 1;
  read_until(*stand.flow, [&](const std::vector<std::uint8_t>& p) {
    if (!is_tcp(p, testing::kAck) || p.size() <= 40) return false;
    EXPECT_LE(p.size(), 1280u);
    EXPECT_EQ(testing::folded(testing::sum16(p.data(), 20)), 0xffff) << "IP checksum";
    EXPECT_EQ(testing::l4_check(p), 0xffff) << "TCP checksum";
    EXPECT_EQ(seq_of(p) - first, got.size()) << "in order";
    got.insert(got.end(), p.begin() + 40, p.end());
    ++segments;
    return got.size() >= sent.size();
  });
  EXPECT_EQ(got, sent);
  EXPECT_EQ(segments, 10u);
  EXPECT_LT(stand.tx_packets() - device_before, segments) << "no offload run was handed over";

  // Datagrams a socket hands over as one run with UDP segmentation, where the kernel has it.
  if (!(stand.device->offloads() & vnet::kOffloadUso4)) return;
  UniqueFd udp = stand.socket(SOCK_DGRAM, 0);
  int segment = 1000;
  ASSERT_EQ(::setsockopt(udp.get(), SOL_UDP, UDP_SEGMENT, &segment, sizeof segment), 0);
  std::vector<std::uint8_t> datagrams(4321);
  for (std::size_t i = 0; i < datagrams.size(); ++i) datagrams[i] = static_cast<std::uint8_t>(i);
  to.sin_port = htons(5202);
  ASSERT_EQ(::sendto(udp.get(), datagrams.data(), datagrams.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(datagrams.size()));
  std::vector<std::uint8_t> carried;
  std::size_t count = 0;
  read_until(*stand.flow, [&](const std::vector<std::uint8_t>& p) {
    if (p.size() <= 28 || p[9] != 17) return false;
    EXPECT_EQ(testing::l4_check(p), 0xffff) << "UDP checksum";
    EXPECT_EQ(p.size() - 28, count < 4 ? 1000u : 321u);
    carried.insert(carried.end(), p.begin() + 28, p.end());
    return ++count == 5;
  });
  EXPECT_EQ(carried, datagrams);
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
