// The rtnetlink path monitor in a namespace of its own: satisfied while a default route exists or
// an address reaches the attached network (link-local ones do not), interfaces in route order with
// their type and addresses, the default gateways, new links seen, bursts coalesced.
//
//   namespace path                                  namespace gw
//   va* 10.98.0.1/24  <------------- veth -------------> vb* 10.98.0.2/24
//   vc* 10.97.0.1/24  <--- veth (added by the test) ---> vd* 10.97.0.2/24
#include "platform/net/path_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/net/tun_device.h"
#include "platform/testing/netns.h"

namespace veskar::net {
namespace {

using veskar::testing::Netns;

// Records the updates handed to the monitor's executor.
struct Updates {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<NetworkPath> seen;

  Executor executor() {
    return [this](std::function<void()> block) { block(); };
  }
  PathHandler handler() {
    return [this](const NetworkPath& p) {
      std::lock_guard lock(mutex);
      seen.push_back(p);
      cv.notify_all();
    };
  }
  // Waits until the latest update satisfies `want`; returns it.
  std::optional<NetworkPath> wait_for(const std::function<bool(const NetworkPath&)>& want) {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(10),
                     [&] { return !seen.empty() && want(seen.back()); })) {
      return std::nullopt;
    }
    return seen.back();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

std::vector<std::string> names(const NetworkPath& p) {
  std::vector<std::string> out;
  for (const auto& i : p.interfaces) out.push_back(i.name);
  return out;
}

TEST(PathMonitorNetnsTest, FollowsDefaultRoutesLinksAndCoalescesBursts) {
  VESKAR_REQUIRE_NETNS();
  auto ns = Netns::create("path");
  auto gw = Netns::create("gw");
  auto [first, first_peer] = veskar::testing::link_veth(*ns, "10.98.0.1/24", *gw, "10.98.0.2/24");
  std::unique_ptr<PathMonitor> monitor;
  ns->enter(
      [&] { monitor = std::move(make_path_monitor(std::chrono::milliseconds(300))).value(); });
  Updates updates;
  monitor->start(updates.executor(), updates.handler());

  // Right after start, before any change: no default route, but the address reaches the attached
  // network (a relay there needs no router).
  auto path = updates.wait_for([](const NetworkPath&) { return true; });
  ASSERT_TRUE(path);
  EXPECT_EQ(path->status, PathStatus::satisfied);
  EXPECT_FALSE(path->ipv4_gateway);

  // Link-local addresses alone (the link's own, no network behind it) are no way out.
  ASSERT_EQ(ns->run("ip addr add 169.254.7.1/16 dev " + first +
                    " && ip addr del 10.98.0.1/24 dev " + first),
            0);
  path = updates.wait_for([&](const NetworkPath& p) {
    const auto i = std::find_if(p.interfaces.begin(), p.interfaces.end(),
                                [&](const PathInterface& i) { return i.name == first; });
    return i != p.interfaces.end() &&
           i->addresses.front() == InterfaceAddress{*IpAddress::parse("169.254.7.1"), 16};
  });
  ASSERT_TRUE(path);
  EXPECT_EQ(path->status, PathStatus::unsatisfied);

  ASSERT_EQ(
      ns->run("ip addr add 10.98.0.1/24 dev " + first + " && ip addr del 169.254.7.1/16 dev " +
              first + " && ip route add default via 10.98.0.2"),
      0);
  path = updates.wait_for([](const NetworkPath& p) { return p.ipv4_gateway.has_value(); });
  ASSERT_TRUE(path);
  EXPECT_EQ(path->status, PathStatus::satisfied);
  ASSERT_FALSE(path->interfaces.empty());
  EXPECT_EQ(path->interfaces[0].name, first);
  EXPECT_EQ(path->interfaces[0].type, InterfaceType::wired);
  for (const auto& i : path->interfaces) {
    if (i.name == "lo") {
      EXPECT_EQ(i.type, InterfaceType::loopback);
    }
  }

  // A second link with a better default route comes first.
  auto [second, second_peer] = veskar::testing::link_veth(*ns, "10.97.0.1/24", *gw, "10.97.0.2/24");
  ASSERT_EQ(ns->run("ip route add default via 10.97.0.2 metric 5 && ip route del default via "
                    "10.98.0.2 && ip route add default via 10.98.0.2 metric 10"),
            0);
  // Both routed links first, best metric first.
  path = updates.wait_for([&](const NetworkPath& p) {
    auto n = names(p);
    return n.size() >= 2 && n[0] == second && n[1] == first;
  });
  ASSERT_TRUE(path) << "links not in route order";

  // The tunnel's own device is listed after the routed links, as "other".
  std::unique_ptr<TunDevice> tun;
  ns->enter([&] { tun = std::move(TunDevice::create()).value(); });
  ASSERT_EQ(ns->run("ip addr add 10.64.0.2/32 dev veskar0 && ip link set veskar0 up"), 0);
  path = updates.wait_for([](const NetworkPath& p) {
    return std::any_of(p.interfaces.begin(), p.interfaces.end(),
                       [](const PathInterface& i) { return i.name == "veskar0"; });
  });
  ASSERT_TRUE(path) << "tunnel device not listed";
  EXPECT_EQ(names(*path)[0], second);
  for (const auto& i : path->interfaces) {
    if (i.name == "veskar0") {
      EXPECT_EQ(i.type, InterfaceType::other);
    }
  }

  ASSERT_EQ(ns->run("ip route flush default"), 0);
  path = updates.wait_for([](const NetworkPath& p) { return !p.ipv4_gateway; });
  ASSERT_TRUE(path);

  // A burst that flips the default route back and forth within the window makes at most two
  // updates (the burst may straddle the window's start), not one per flip.
  std::size_t before = updates.count();
  ASSERT_EQ(ns->run("(for i in $(seq 1 10); do echo \"route add default via 10.98.0.2\"; "
                    "echo \"route del default\"; done; echo \"route add default via 10.98.0.2\") "
                    "| ip -batch -"),
            0);
  ASSERT_TRUE(updates.wait_for([](const NetworkPath& p) { return p.ipv4_gateway.has_value(); }));
  EXPECT_LE(updates.count() - before, 2u);

  // Nothing after cancel.
  monitor->cancel();
  std::size_t at_cancel = updates.count();
  ns->run("ip route flush default");
  monitor.reset();
  EXPECT_EQ(updates.count(), at_cancel);
}

const PathInterface* find(const NetworkPath& p, const std::string& name) {
  for (const auto& i : p.interfaces) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

InterfaceAddress address(const char* text, std::uint8_t length) {
  return {*IpAddress::parse(text), length};
}

// Another network on the same device (a new address, a new router) is a new path, though the
// interfaces stay the same.
TEST(PathMonitorNetnsTest, AddressAndGatewayChangesOnOneInterfaceAreNewPaths) {
  VESKAR_REQUIRE_NETNS();
  auto ns = Netns::create("path");
  auto gw = Netns::create("gw");
  auto [link, peer] = veskar::testing::link_veth(*ns, "10.98.0.1/24", *gw, "10.98.0.2/24");
  ASSERT_EQ(ns->run("ip addr add fd98::1/64 dev " + link +
                    " nodad && ip route add default via "
                    "10.98.0.2 && ip -6 route add default via fd98::2 dev " +
                    link),
            0);
  ASSERT_EQ(gw->run("ip addr add 10.99.0.2/24 dev " + peer), 0);
  std::unique_ptr<PathMonitor> monitor;
  ns->enter([&] { monitor = std::move(make_path_monitor(std::chrono::milliseconds(50))).value(); });
  Updates updates;
  monitor->start(updates.executor(), updates.handler());

  auto path = updates.wait_for([&](const NetworkPath& p) {
    return p.status == PathStatus::satisfied && p.ipv6_gateway.has_value();
  });
  ASSERT_TRUE(path);
  const PathInterface* i = find(*path, link);
  ASSERT_NE(i, nullptr);
  const std::uint32_t index = i->index;
  // The link-local address comes and goes with the link; only ours are compared.
  auto ours = [](const PathInterface& i) {
    std::vector<InterfaceAddress> out;
    for (const auto& a : i.addresses) {
      if (!(a.address.is_v6() && a.address.bytes()[0] == 0xfe)) out.push_back(a);
    }
    return out;
  };
  EXPECT_EQ(ours(*i),
            (std::vector<InterfaceAddress>{address("10.98.0.1", 24), address("fd98::1", 64)}));
  EXPECT_EQ(path->ipv4_gateway, (PathGateway{*IpAddress::parse("10.98.0.2"), index}));
  EXPECT_EQ(path->ipv6_gateway, (PathGateway{*IpAddress::parse("fd98::2"), index}));

  // The address moves to another network on the same interface, with a new router.
  ASSERT_EQ(ns->run("ip addr add 10.99.0.1/24 dev " + link + " && ip addr del 10.98.0.1/24 dev " +
                    link + " && ip route replace default via 10.99.0.2"),
            0);
  path = updates.wait_for([&](const NetworkPath& p) {
    const PathInterface* i = find(p, link);
    return i && p.ipv4_gateway && p.ipv4_gateway->address == *IpAddress::parse("10.99.0.2") &&
           ours(*i).front() == address("10.99.0.1", 24);
  });
  ASSERT_TRUE(path) << "the new address and gateway were not seen";
  EXPECT_EQ(path->interfaces.front().name, link);
  EXPECT_EQ(path->ipv4_gateway->interface_index, index);

  // Only the IPv6 router changes.
  std::size_t before = updates.count();
  ASSERT_EQ(ns->run("ip -6 route replace default via fd98::3 dev " + link), 0);
  path = updates.wait_for([](const NetworkPath& p) {
    return p.ipv6_gateway && p.ipv6_gateway->address == *IpAddress::parse("fd98::3");
  });
  ASSERT_TRUE(path) << "the new IPv6 gateway was not seen";
  EXPECT_GT(updates.count(), before);

  // A default route with no gateway (a point-to-point way out) leaves the family without one.
  ASSERT_EQ(ns->run("ip route replace default dev " + link), 0);
  path = updates.wait_for([](const NetworkPath& p) { return !p.ipv4_gateway.has_value(); });
  ASSERT_TRUE(path);
  EXPECT_EQ(path->status, PathStatus::satisfied);
  monitor->cancel();
}

}  // namespace
}  // namespace veskar::net
