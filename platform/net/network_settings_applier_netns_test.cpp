// The rtnetlink settings applier on a real TUN device in a namespace of its own, with the
// resolvers going to a resolver file in a temporary folder or to a recording stand-in for
// systemd-resolved on a private bus.
//
//   namespace appl:  lo, veskar0 (TUN, made by the test)
//   private bus:     unix:path=<tmp>/bus, org.freedesktop.resolve1 (python3-dbusmock)
#include "platform/net/network_settings_applier.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/net/dns_configurator.h"
#include "platform/net/protect_socket.h"
#include "platform/net/tun_device.h"
#include "platform/testing/files.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_dir.h"
#include "platform/unique_fd.h"

namespace veskar::net {
namespace {

using nlohmann::json;
using veskar::testing::Netns;
using veskar::testing::TempDir;

using veskar::testing::read_text;

TunnelNetworkSettings tunnel_settings(const char* v4, const char* v6, const char* dns) {
  TunnelNetworkSettings s;
  s.tunnel_remote_address = "192.0.2.10";
  s.ipv4 = IpSettings{
      {*IpPrefix::parse(v4)},
      {IpPrefix::default_route(IpAddress::Family::V4), *IpPrefix::parse(std::string(dns) + "/32")}};
  s.ipv6 = IpSettings{{*IpPrefix::parse(v6)}, {IpPrefix::default_route(IpAddress::Family::V6)}};
  s.dns = DnsSettings{{dns}, {""}};
  s.mtu = 1280;
  return s;
}

// A namespace with the TUN device and an applier made inside it.
struct Bed {
  // Members are destroyed in reverse order: the applier goes first, then the device, the folder
  // and finally the namespace. Keep this order, since the applier works on the device and both
  // were made inside the namespace.
  std::unique_ptr<Netns> ns = Netns::create("appl");
  TempDir dir;
  std::shared_ptr<TunDevice> tun;
  std::unique_ptr<NetworkSettingsApplier> applier;

  explicit Bed(NetworkSettingsApplierOptions options = {}) {
    std::ofstream(dir / "resolv.conf") << "nameserver 192.0.2.53\n";
    // An untouched default path would point at the machine's own resolver file, so it is swapped
    // for the one in the temporary folder, and an automatic backend is pinned to the file so that
    // no bus is consulted. A test that names its own resolver file keeps its backend as given,
    // which is how the systemd-resolved test stays on automatic.
    if (options.resolver_file == NetworkSettingsApplierOptions{}.resolver_file) {
      options.resolver_file = dir / "resolv.conf";
      if (options.dns == DnsBackend::automatic) options.dns = DnsBackend::resolver_file;
    }
    // Both are made inside the namespace because the applier binds to the namespace of the calling
    // thread. The tests later call apply from outside it.
    ns->enter([&] {
      tun = std::move(TunDevice::create()).value();
      applier = std::move(make_network_settings_applier(options)).value();
    });
  }

  // Turns the asynchronous call into a blocking one. A completion that does not arrive within 20
  // seconds comes back as an ETIMEDOUT error of domain "test", so a hang fails the assertion
  // instead of blocking the run.
  std::optional<NetError> apply(std::optional<TunnelNetworkSettings> settings) {
    std::promise<std::optional<NetError>> done;
    applier->apply(std::move(settings), [&](std::optional<NetError> e) { done.set_value(e); });
    // The future may be taken after the completion has already run: the promise's shared state
    // keeps the value until it is read.
    auto f = done.get_future();
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      return NetError{"test", ETIMEDOUT, "no completion"};
    }
    return f.get();
  }

  json ip(const std::string& args) const {
    // json::parse throws on empty input, so no output is turned into an empty array, and the loops
    // in the helpers below then find nothing.
    auto out = ns->output("ip -j " + args);
    return out.empty() ? json::array() : json::parse(out);
  }

  // "address/prefix" of the device's global addresses.
  std::vector<std::string> addresses() const {
    std::vector<std::string> found;
    for (const auto& link : ip("addr show dev veskar0")) {
      for (const auto& a : link["addr_info"]) {
        // The kernel can give the device an IPv6 link-local address by itself. The scope filter
        // keeps it out, so the lists hold just what was applied.
        if (a["scope"] == "global") {
          found.push_back(a["local"].get<std::string>() + "/" +
                          std::to_string(a["prefixlen"].get<int>()));
        }
      }
    }
    return found;
  }

  // Our two rules of one family as "priority:text".
  std::vector<std::string> rules(const char* family) const {
    std::vector<std::string> found;
    for (const auto& r : ip(std::string(family) + " rule show")) {
      int priority = r.value("priority", 0);
      // The kernel's own rules have priorities 0, 32766 and 32767, so ours are evaluated just
      // ahead of the standard lookup of the main table. Skipping the others lets a test expect an
      // empty list after clearing.
      if (priority != 32764 && priority != 32765) continue;
      std::string text = std::to_string(priority) + ":";
      // The presence of the key is what counts here, not its value. A rule with priority 32765,
      // "not", fwmark 0x1 and table 51820 becomes "32765:not fwmark 0x1 lookup 51820".
      if (r.contains("not")) text += "not ";
      if (r.contains("fwmark")) text += "fwmark " + r["fwmark"].get<std::string>() + " ";
      text += "lookup " + r["table"].get<std::string>();
      if (r.contains("suppress_prefixlen")) {
        text += " suppress_prefixlength " + std::to_string(r["suppress_prefixlen"].get<int>());
      }
      found.push_back(text);
    }
    return found;
  }

  std::vector<std::string> routes(const std::string& args) const {
    std::vector<std::string> found;
    for (const auto& r : ip(args)) {
      // Routes over other links, such as the veth pair's, are left out, and a route without a
      // device falls back to "" and is skipped too. The destination is kept as ip prints it:
      // "default", or a bare address for a /32.
      if (r.value("dev", "") == "veskar0") found.push_back(r["dst"].get<std::string>());
    }
    return found;
  }
};

TEST(NetworkSettingsApplierNetnsTest, AppliesAndClearsAddressesRoutesRulesAndResolvers) {
  VESKAR_REQUIRE_NETNS();
  Bed bed;
  ASSERT_EQ(bed.apply(tunnel_settings("10.64.0.2/32", "fd00::2/128", "10.64.0.1")), std::nullopt);

  EXPECT_EQ(bed.addresses(), (std::vector<std::string>{"10.64.0.2/32", "fd00::2/128"}));
  auto link = bed.ip("link show dev veskar0");
  ASSERT_EQ(link.size(), 1u);
  EXPECT_EQ(link[0]["mtu"], 1280);
  EXPECT_NE(std::find(link[0]["flags"].begin(), link[0]["flags"].end(), "UP"),
            link[0]["flags"].end());
  EXPECT_EQ(bed.routes("route show table 51820"), (std::vector<std::string>{"default"}));
  EXPECT_EQ(bed.routes("-6 route show table 51820"), (std::vector<std::string>{"default"}));
  // The resolver's host route sits in the main table, ahead of any local route covering it.
  EXPECT_EQ(bed.routes("route show table main"), (std::vector<std::string>{"10.64.0.1"}));
  // The two rules work as a pair. The first consults the main table but ignores matches of prefix
  // length 0, so specific routes there still win while its default route does not. The second
  // sends what is left to table 51820 unless it carries mark 0x1; marked traffic falls through to
  // the kernel's rule for the main table and can use the default route there.
  for (const char* family : {"-4", "-6"}) {
    EXPECT_EQ(bed.rules(family),
              (std::vector<std::string>{"32764:lookup main suppress_prefixlength 0",
                                        "32765:not fwmark 0x1 lookup 51820"}))
        << family;
  }
  EXPECT_NE(read_text(bed.dir / "resolv.conf").find("nameserver 10.64.0.1\n"), std::string::npos);

  // New settings replace the old ones: nothing of the previous application stays.
  ASSERT_EQ(bed.apply(tunnel_settings("10.64.0.3/32", "fd00::3/128", "10.64.0.9")), std::nullopt);
  EXPECT_EQ(bed.addresses(), (std::vector<std::string>{"10.64.0.3/32", "fd00::3/128"}));
  EXPECT_EQ(bed.routes("route show table main"), (std::vector<std::string>{"10.64.0.9"}));
  // Rules added again without removing the earlier pair would show up here as four.
  EXPECT_EQ(bed.rules("-4").size(), 2u);
  EXPECT_NE(read_text(bed.dir / "resolv.conf").find("nameserver 10.64.0.9\n"), std::string::npos);

  ASSERT_EQ(bed.apply(std::nullopt), std::nullopt);
  EXPECT_TRUE(bed.addresses().empty());
  EXPECT_TRUE(bed.routes("route show table 51820").empty());
  EXPECT_TRUE(bed.routes("-6 route show table 51820").empty());
  EXPECT_TRUE(bed.routes("route show table main").empty());
  EXPECT_TRUE(bed.rules("-4").empty());
  EXPECT_TRUE(bed.rules("-6").empty());
  // The whole text is compared, so the original must come back exactly, even though two
  // applications came in between and the second one found our file already in place.
  EXPECT_EQ(read_text(bed.dir / "resolv.conf"), "nameserver 192.0.2.53\n");
  // The device stays.
  EXPECT_EQ(bed.ip("link show dev veskar0").size(), 1u);
  // Clearing again finds nothing to remove and succeeds.
  EXPECT_EQ(bed.apply(std::nullopt), std::nullopt);
}

TEST(NetworkSettingsApplierNetnsTest, FailuresCarryDomainAndErrnoAndCompletionsKeepOrder) {
  VESKAR_REQUIRE_NETNS();
  NetworkSettingsApplierOptions options;
  // The bed still creates veskar0, but the applier is pointed at a device that does not exist, so
  // each application fails with ENODEV.
  options.interface_name = "nosuch0";
  Bed bed(options);
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> last;
  // The three calls are issued without waiting for one another, so later ones can queue up behind
  // an earlier one. That is what puts the order of completions to the test.
  for (int i = 0; i < 3; ++i) {
    bed.applier->apply(tunnel_settings("10.64.0.2/32", "fd00::2/128", "10.64.0.1"),
                       [&, i](std::optional<NetError> e) {
                         std::lock_guard lock(mutex);
                         // A failed ASSERT returns from this lambda alone, not from the test. If
                         // that happens in the last completion, the promise stays unset and the
                         // wait below fails after 20 seconds.
                         ASSERT_TRUE(e.has_value());
                         EXPECT_EQ(e->domain, domain::kRtnetlink);
                         EXPECT_EQ(e->code, ENODEV);
                         order.push_back(i);
                         // Fulfilled after the push_back, so once the future is ready all three
                         // entries are in `order` and the test thread can read it without the
                         // mutex.
                         if (i == 2) last.set_value();
                       });
  }
  ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

  // An address the kernel refuses (a multicast address as the device's own).
  Bed real;
  auto settings = tunnel_settings("10.64.0.2/32", "fd00::2/128", "10.64.0.1");
  settings.ipv4->addresses = {*IpPrefix::parse("224.0.0.1/32")};
  auto e = real.apply(settings);
  // Either outcome is accepted, since the refusal is up to the kernel. If there is an error, it
  // must name the rtnetlink domain and carry a nonzero code.
  if (e) {
    EXPECT_EQ(e->domain, domain::kRtnetlink);
    EXPECT_NE(e->code, 0);
  }
  // Whatever got in place is removed by the clearing that follows a failure.
  EXPECT_EQ(real.apply(std::nullopt), std::nullopt);
  EXPECT_TRUE(real.rules("-4").empty());
}

TEST(NetworkSettingsApplierNetnsTest, ANewApplierClearsWhatAKilledRunLeft) {
  VESKAR_REQUIRE_NETNS();
  Bed bed;
  ASSERT_EQ(bed.apply(tunnel_settings("10.64.0.2/32", "fd00::2/128", "10.64.0.1")), std::nullopt);
  // The original waits beside the file, on its filesystem.
  EXPECT_EQ(read_text(bed.dir / "resolv.conf.veskar-orig"), "nameserver 192.0.2.53\n");
  // A new applier (the service started again after a kill; the device was kept) puts the
  // original back and takes the addresses, routes and rules away on its first clearing.
  NetworkSettingsApplierOptions options;
  // The bed adjusted its own copy of the options, so the new applier has to be given the same
  // backend and file again. With another path it would not find the original kept beside this one.
  options.dns = DnsBackend::resolver_file;
  options.resolver_file = bed.dir / "resolv.conf";
  // The new applier is built before the assignment destroys the old one, and no clearing is
  // requested through the old one. The first clearing therefore starts from an object that has
  // applied nothing itself.
  bed.ns->enter([&] { bed.applier = std::move(make_network_settings_applier(options)).value(); });
  ASSERT_EQ(bed.apply(std::nullopt), std::nullopt);
  EXPECT_EQ(read_text(bed.dir / "resolv.conf"), "nameserver 192.0.2.53\n");
  // The kept copy must be gone as well as restored, otherwise a later run could take it for an
  // original still waiting to be put back.
  EXPECT_FALSE(std::filesystem::exists(bed.dir / "resolv.conf.veskar-orig"));
  EXPECT_TRUE(bed.rules("-4").empty());
  EXPECT_TRUE(bed.rules("-6").empty());
  EXPECT_TRUE(bed.addresses().empty());
  EXPECT_TRUE(bed.routes("route show table 51820").empty());
  EXPECT_TRUE(bed.routes("-6 route show table 51820").empty());
}

// With the tunnel's default routes in place, an unmarked datagram to the world enters the tunnel
// while a marked one leaves by the main table's default route.
//
//   namespace appl                              namespace wan
//   va* 198.51.100.1/24 default via .2  <-veth->  vb* 198.51.100.2/24, 203.0.113.2/32
//   veskar0 10.64.0.2/32
TEST(NetworkSettingsApplierNetnsTest, MarkedSocketsLeaveByTheMainTable) {
  VESKAR_REQUIRE_NETNS();
  Bed bed;
  auto wan = Netns::create("wan");
  auto [a, b] = veskar::testing::link_veth(*bed.ns, "198.51.100.1/24", *wan, "198.51.100.2/24");
  ASSERT_EQ(wan->run("ip addr add 203.0.113.2/32 dev " + b), 0);
  // The main table gets a working default route before the settings are applied. Without it a
  // marked datagram would have no way out.
  ASSERT_EQ(bed.ns->run("ip route add default via 198.51.100.2"), 0);
  ASSERT_EQ(bed.apply(tunnel_settings("10.64.0.2/32", "fd00::2/128", "10.64.0.1")), std::nullopt);

  int receiver = -1;
  wan->enter([&] {
    // A socket belongs to the namespace it was created in, so it can be polled later from outside
    // while still receiving in `wan`.
    receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(4242);
    // The address was left zero, which is INADDR_ANY, so the socket also receives datagrams sent
    // to 203.0.113.2.
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  });
  UniqueFd owned(receiver);
  auto send = [&](bool marked) {
    bed.ns->enter([&] {
      UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      if (marked) {
        // The socket has to be protected before sendto, because the route of an unconnected
        // datagram is chosen when it is sent.
        ASSERT_TRUE(protect_socket(fd.get()));
      }
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(4242);
      to.sin_addr.s_addr = htonl(0xcb007102);  // 203.0.113.2
      ASSERT_EQ(::sendto(fd.get(), "m", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    });
  };
  // True once one datagram has arrived within the wait, and it is taken off the queue, so each
  // call accounts for a different datagram.
  auto peer_got = [&](int wait_ms) {
    pollfd p{receiver, POLLIN, 0};
    char c;
    return ::poll(&p, 1, wait_ms) == 1 && ::recv(receiver, &c, 1, 0) == 1;
  };
  // Other packets can come out of the device too, for instance IPv6 ones the kernel sends when the
  // link comes up. They are read and skipped until the expected one appears. The two seconds start
  // anew for each packet; only a quiet device ends the loop with false.
  auto tunnel_got = [&] {
    for (;;) {
      pollfd p{bed.tun->fd(), POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) return false;
      std::uint8_t buf[2048];
      ssize_t n = ::read(bed.tun->fd(), buf, sizeof buf);
      // 20 bytes is the shortest IPv4 header, so the fields below are present. A first byte of
      // 0x45 gives version 4, byte 9 is the protocol and bytes 16 to 19 are the destination
      // address.
      if (n >= 20 && (buf[0] >> 4) == 4 && buf[9] == IPPROTO_UDP && buf[16] == 203 &&
          buf[17] == 0 && buf[18] == 113 && buf[19] == 2) {
        return true;
      }
    }
  };
  send(false);
  EXPECT_TRUE(tunnel_got());
  // Absence can only be shown by waiting, so this wait is kept short. It also shows that the
  // receiver's queue is empty, so what arrives next must be the marked datagram.
  EXPECT_FALSE(peer_got(300));
  send(true);
  // The long limit costs nothing on success, as poll returns once the datagram is there.
  EXPECT_TRUE(peer_got(5000));
}

TEST(ResolverFileTextTest, ListsOnlyAddressLiterals) {
  // The last entry begins like an address but is not one as a whole, so it is dropped rather than
  // cut at the line break; written as it stands, it would add a search line of its own to the
  // file. The two valid servers must follow each other directly, in the order given.
  auto text = resolver_file_text(
      DnsSettings{{"10.64.0.1", "dns.example", "fd00:a17::1", "1.2.3.4\nsearch evil"}, {""}});
  EXPECT_NE(text.find("nameserver 10.64.0.1\nnameserver fd00:a17::1\n"), std::string::npos);
  EXPECT_EQ(text.find("example"), std::string::npos);
  EXPECT_EQ(text.find("evil"), std::string::npos);
}

// A private bus with a recording stand-in for systemd-resolved.
class FakeResolved {
 public:
  explicit FakeResolved(const std::filesystem::path& dir) : dir_(dir) {
    address_ = "unix:path=" + (dir / "bus").string();
    // The template tells dbusmock which methods to offer. The signatures are those of the calls
    // the configurator makes, and the empty return type and body mean that a call is logged and
    // answered with nothing.
    std::ofstream(dir / "resolved.py") << "BUS_NAME = 'org.freedesktop.resolve1'\n"
                                          "MAIN_OBJ = '/org/freedesktop/resolve1'\n"
                                          "MAIN_IFACE = 'org.freedesktop.resolve1.Manager'\n"
                                          "SYSTEM_BUS = False\n"
                                          "def load(mock, parameters):\n"
                                          "    mock.AddMethods(MAIN_IFACE, [\n"
                                          "        ('SetLinkDNS', 'ia(iay)', '', ''),\n"
                                          "        ('SetLinkDomains', 'ia(sb)', '', ''),\n"
                                          "        ('SetLinkDefaultRoute', 'ib', '', ''),\n"
                                          "        ('RevertLink', 'i', '', ''),\n"
                                          "    ])\n";
    std::string d = dir.string();
    // With --fork the daemon goes to the background and the command returns. Its process id lands
    // in bus.pid, from where the destructor reads it.
    veskar::testing::run_host("dbus-daemon --session --address=" + address_ +
                              " --fork --print-pid=1 > " + d + "/bus.pid");
    // The mock runs in the background as well, so its id is taken from $!. It can only be started
    // after the bus it connects to.
    veskar::testing::run_host(
        "DBUS_SESSION_BUS_ADDRESS=" + address_ + " /usr/bin/python3 -m dbusmock --session -t " + d +
        "/resolved.py -l " + d + "/calls.log >/dev/null 2>&1 & echo $! > " + d + "/mock.pid");
    // The mock takes its bus name some time after the shell returns. This polls for at most 200
    // times 50 ms, about ten seconds, and gives up silently, so a test has to check availability
    // itself.
    for (int i = 0; i < 200 && !resolved_available(address_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Reads both process ids from the folder, so the folder must outlive this object. The test
  // declares its TempDir first for that reason.
  ~FakeResolved() {
    veskar::testing::run_host("kill $(cat " + dir_.string() + "/mock.pid) $(cat " + dir_.string() +
                              "/bus.pid) 2>/dev/null");
  }
  const std::string& address() const { return address_; }
  std::string calls() const { return read_text(dir_ / "calls.log"); }

 private:
  std::filesystem::path dir_;
  std::string address_;
};

TEST(NetworkSettingsApplierNetnsTest, ResolversGoToSystemdResolvedWhenItRuns) {
  VESKAR_REQUIRE_NETNS();
  if (veskar::testing::run_host(
          "command -v dbus-daemon >/dev/null && /usr/bin/python3 -c 'import dbusmock' "
          "2>/dev/null") != 0) {
    GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";
  }
  TempDir bus_dir;
  FakeResolved resolved(bus_dir.path());
  ASSERT_TRUE(resolved_available(resolved.address()));

  NetworkSettingsApplierOptions options;
  // The backend stays automatic, so this also covers the detection: the mock owns the name on this
  // bus and is therefore chosen over the file.
  options.dbus_address = resolved.address();
  TempDir files;
  options.resolver_file = files / "resolv.conf";  // must stay untouched
  Bed bed(options);
  auto settings = tunnel_settings("10.64.0.2/32", "fd00::2/128", "10.64.0.1");
  // An IPv6 server next to the IPv4 one, so that both address families show up in the logged call.
  settings.dns->servers.push_back("fd00:a17::1");
  ASSERT_EQ(bed.apply(settings), std::nullopt);
  ASSERT_EQ(bed.apply(std::nullopt), std::nullopt);
  // This path was never created, so its mere existence would show that the file backend had been
  // used.
  EXPECT_FALSE(std::filesystem::exists(files / "resolv.conf"));

  std::string calls = resolved.calls();
  // The bus methods name the link by its interface index, not by its name.
  std::string index = std::to_string(bed.tun->index());
  auto at = [&](const std::string& what) { return calls.find(what); };
  // dbusmock logs the arguments in their Python form.
  EXPECT_NE(at("SetLinkDNS " + index +
               " [dbus.Struct((dbus.Int32(2), dbus.Array([dbus.Byte(10), "
               "dbus.Byte(64), dbus.Byte(0), dbus.Byte(1)]"),
            std::string::npos)
      << calls;
  // The Linux family number 10 is expected here, not the packet flow's 30. The bytes 253, 0, 10,
  // 23 are fd, 00, 0a, 17, the start of fd00:a17::1.
  EXPECT_NE(at("dbus.Int32(10), dbus.Array([dbus.Byte(253), dbus.Byte(0), dbus.Byte(10), "
               "dbus.Byte(23)"),
            std::string::npos)
      << calls;
  // The root domain "." with True is a routing-only domain, which makes systemd-resolved send
  // lookups for all names to this link.
  EXPECT_NE(at("SetLinkDomains " + index +
               " [dbus.Struct((dbus.String('.'), dbus.Boolean(True)), signature=None)]"),
            std::string::npos)
      << calls;
  EXPECT_NE(at("SetLinkDefaultRoute " + index + " True"), std::string::npos) << calls;
  EXPECT_NE(at("RevertLink " + index), std::string::npos) << calls;
  // The log is in call order, so comparing text offsets shows that the servers were set before the
  // link was reverted.
  EXPECT_LT(at("SetLinkDNS"), at("RevertLink"));
}

}  // namespace
}  // namespace veskar::net
