// The kill switch in a namespace of its own: what gets out with it on, with and without local
// networks, and that the table outlives a SIGKILLed owner and is found by the next one.
//
//   namespace ks (client)                          namespace peer
//   va  198.51.100.1/24  2001:db8:99::1/64  <-veth->  vb  198.51.100.2/24  2001:db8:99::2/64
//       192.168.77.1/24                                  192.168.77.2/24
//   veskar0 (TUN) 10.200.0.1/24
#include "platform/net/kill_switch.h"

#include "platform/ip_address.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/net/protect_socket.h"
#include "platform/net/tun_device.h"
#include "platform/testing/child_process.h"
#include "platform/testing/netns.h"
#include "platform/unique_fd.h"

namespace veskar::net {
namespace {

using veskar::testing::Netns;

// A TCP listener and a UDP socket on port 53 of one address in the peer namespace.
struct PeerSockets {
  UniqueFd tcp;
  UniqueFd udp;
};

sockaddr_storage address_of(const char* text, std::uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  *len = IpAddress::parse(text).value().to_sockaddr(port, ss);
  return ss;
}

PeerSockets listen_on(const Netns& peer, const char* address) {
  PeerSockets s;
  peer.enter([&] {
    socklen_t len;
    auto ss = address_of(address, 53, &len);
    s.tcp.reset(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    s.udp.reset(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_EQ(::bind(s.tcp.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << address;
    ASSERT_EQ(::listen(s.tcp.get(), 16), 0);
    ASSERT_EQ(::bind(s.udp.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << address;
  });
  return s;
}

// Connects from the client namespace; true when the connection was made within 3 s.
bool tcp_reaches(const Netns& ns, const char* address, bool marked) {
  bool ok = false;
  ns.enter([&] {
    socklen_t len;
    auto ss = address_of(address, 53, &len);
    UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (marked) {
      ASSERT_TRUE(protect_socket(fd.get()));
    }
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) {
      ok = true;
      return;
    }
    if (errno != EINPROGRESS) return;
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, 3000) != 1) return;
    int error = 0;
    socklen_t elen = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &elen);
    ok = error == 0;
  });
  return ok;
}

// Sends a DNS-sized datagram from the client namespace; true when the peer got it.
bool udp_reaches(const Netns& ns, const PeerSockets& peer, const char* address, bool marked) {
  ns.enter([&] {
    socklen_t len;
    auto ss = address_of(address, 53, &len);
    UniqueFd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (marked) {
      ASSERT_TRUE(protect_socket(fd.get()));
    }
    const char query[] = "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00";
    ::sendto(fd.get(), query, sizeof query - 1, 0, reinterpret_cast<sockaddr*>(&ss), len);
  });
  pollfd p{peer.udp.get(), POLLIN, 0};
  if (::poll(&p, 1, 500) != 1) return false;
  char buf[64];
  return ::recv(peer.udp.get(), buf, sizeof buf, MSG_DONTWAIT) > 0;
}

struct Bed {
  std::unique_ptr<Netns> client = Netns::create("ks");
  std::unique_ptr<Netns> peer = Netns::create("ksp");
  std::unique_ptr<TunDevice> tun;
  std::unique_ptr<KillSwitch> kill_switch;
  PeerSockets public4, public6, local4;

  Bed() {
    auto [a, b] = veskar::testing::link_veth(*client, "198.51.100.1/24", *peer, "198.51.100.2/24");
    client->run("ip addr add 192.168.77.1/24 dev " + a + " && ip addr add 2001:db8:99::1/64 dev " +
                a + " nodad");
    peer->run("ip addr add 192.168.77.2/24 dev " + b + " && ip addr add 2001:db8:99::2/64 dev " +
              b + " nodad");
    client->enter([&] {
      tun = std::move(TunDevice::create()).value();
      kill_switch = std::move(make_kill_switch()).value();
    });
    client->run("ip addr add 10.200.0.1/24 dev veskar0 && ip link set veskar0 up");
    public4 = listen_on(*peer, "198.51.100.2");
    public6 = listen_on(*peer, "2001:db8:99::2");
    local4 = listen_on(*peer, "192.168.77.2");
  }

  Result<void, NetError> in_client(const std::function<Result<void, NetError>(KillSwitch&)>& f) {
    Result<void, NetError> r;
    client->enter([&] { r = f(*kill_switch); });
    return r;
  }

  // Whether an unmarked datagram for the tunnel's network comes out of the TUN device.
  bool tunnel_passes() {
    client->enter([&] {
      socklen_t len;
      auto ss = address_of("10.200.0.2", 9, &len);
      UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ::sendto(fd.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&ss), len);
    });
    for (;;) {
      pollfd p{tun->fd(), POLLIN, 0};
      if (::poll(&p, 1, 1000) != 1) return false;
      std::uint8_t buf[2048];
      ssize_t n = ::read(tun->fd(), buf, sizeof buf);
      // Skip whatever else the stack sends (IPv6 router solicitations).
      if (n >= 20 && (buf[0] >> 4) == 4 && buf[9] == IPPROTO_UDP) return true;
    }
  }
};

TEST(KillSwitchNetnsTest, OnlyTheTunnelAndMarkedSocketsGetOut) {
  VESKAR_REQUIRE_NETNS();
  Bed bed;
  ASSERT_TRUE(tcp_reaches(*bed.client, "198.51.100.2", false));  // the bed works without it
  ASSERT_TRUE(bed.in_client([](KillSwitch& k) { return k.enable({}); }).ok());

  struct Case {
    const char* address;
    PeerSockets* peer;
    bool marked;
    bool passes;
  } cases[] = {
      {"198.51.100.2", &bed.public4, false, false}, {"2001:db8:99::2", &bed.public6, false, false},
      {"192.168.77.2", &bed.local4, false, false},  {"198.51.100.2", &bed.public4, true, true},
      {"2001:db8:99::2", &bed.public6, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tcp_reaches(*bed.client, c.address, c.marked), c.passes)
        << "tcp " << c.address << (c.marked ? " marked" : "");
    EXPECT_EQ(udp_reaches(*bed.client, *c.peer, c.address, c.marked), c.passes)
        << "udp " << c.address << (c.marked ? " marked" : "");
  }
  EXPECT_TRUE(bed.tunnel_passes());

  // Local networks allowed: the peer on the attached network passes, the rest of the world still
  // does not.
  KillSwitchOptions local;
  local.allow_local_networks = true;
  local.local_networks = {*IpPrefix::parse("192.168.77.1/24")};
  ASSERT_TRUE(bed.in_client([&](KillSwitch& k) { return k.enable(local); }).ok());
  EXPECT_TRUE(tcp_reaches(*bed.client, "192.168.77.2", false));
  EXPECT_TRUE(udp_reaches(*bed.client, bed.local4, "192.168.77.2", false));
  EXPECT_FALSE(tcp_reaches(*bed.client, "198.51.100.2", false));
  EXPECT_FALSE(tcp_reaches(*bed.client, "2001:db8:99::2", false));

  ASSERT_TRUE(bed.in_client([](KillSwitch& k) { return k.disable(); }).ok());
  EXPECT_TRUE(tcp_reaches(*bed.client, "198.51.100.2", false));
  // Removing an absent table is no error.
  EXPECT_TRUE(bed.in_client([](KillSwitch& k) { return k.disable(); }).ok());
}

TEST(KillSwitchNetnsTest, TableOutlivesAKilledOwnerAndIsFoundByTheNext) {
  VESKAR_REQUIRE_NETNS();
  Bed bed;
  {
    std::string path = "/run/netns/" + bed.client->name();
    veskar::testing::ChildProcess owner([&] {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return 3;
      auto k = make_kill_switch();
      if (!k.ok() || !(*k)->enable({}).ok()) return 4;
      ::kill(::getpid(), SIGKILL);
      return 5;
    });
    EXPECT_EQ(owner.wait(), -1);  // died by the signal, not by returning
  }
  EXPECT_EQ(bed.client->run("nft list table inet veskar_ks >/dev/null"), 0);
  EXPECT_FALSE(tcp_reaches(*bed.client, "198.51.100.2", false));

  // The next start finds the table and keeps it in place while it takes over.
  Result<bool, NetError> found = false;
  bed.client->enter([&] { found = bed.kill_switch->installed(); });
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(*found);
  ASSERT_TRUE(bed.in_client([](KillSwitch& k) { return k.enable({}); }).ok());
  EXPECT_FALSE(tcp_reaches(*bed.client, "198.51.100.2", false));
  EXPECT_EQ(bed.client->output("nft list tables").find("veskar_ks") != std::string::npos, true);

  ASSERT_TRUE(bed.in_client([](KillSwitch& k) { return k.disable(); }).ok());
  bed.client->enter([&] { found = bed.kill_switch->installed(); });
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(*found);
  EXPECT_TRUE(tcp_reaches(*bed.client, "198.51.100.2", false));
}

}  // namespace
}  // namespace veskar::net
