// The rtnetlink path monitor. A thread listens to the link, address and route groups; after the
// first event of a burst it waits out the coalescing window, reads the whole picture again with
// dumps on a second socket (links, their addresses, default routes and their gateways), and hands
// over the path when it differs from the last one. Interfaces with a default route come first;
// one without still makes the path satisfied when it reaches its attached network.
#include "platform/net/path_monitor.h"

#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "platform/net/rtnetlink.h"
#include "platform/unique_fd.h"

namespace veskar::net {

namespace {

struct Link {
  std::string name;
  unsigned flags = 0;
  unsigned short arp_type = 0;
  std::string kind;  // IFLA_INFO_KIND: "veth", "tun", "bridge" ...
};

std::string sysfs_devtype(const std::string& name) {
  std::ifstream in("/sys/class/net/" + name + "/uevent");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("DEVTYPE=", 0) == 0) return line.substr(8);
  }
  return {};
}

std::optional<IpAddress> address_of(unsigned char family, const rtattr* a) {
  const auto* data = static_cast<const std::uint8_t*>(RTA_DATA(a));
  if (family == AF_INET && RTA_PAYLOAD(a) == 4) {
    std::array<std::uint8_t, 4> bytes;
    std::copy_n(data, 4, bytes.begin());
    return IpAddress::v4(bytes);
  }
  if (family == AF_INET6 && RTA_PAYLOAD(a) == 16) {
    std::array<std::uint8_t, 16> bytes;
    std::copy_n(data, 16, bytes.begin());
    return IpAddress::v6(bytes);
  }
  return std::nullopt;
}

InterfaceType type_of(const Link& link) {
  if (link.arp_type == ARPHRD_LOOPBACK || (link.flags & IFF_LOOPBACK))
    return InterfaceType::loopback;
  std::string devtype = sysfs_devtype(link.name);
  if (devtype == "wlan") return InterfaceType::wifi;
  if (devtype == "wwan") return InterfaceType::cellular;
  if (link.arp_type == ARPHRD_ETHER) {
    // Software devices that only join others are not a way out of the machine themselves.
    if (link.kind == "bridge" || link.kind == "dummy" || link.kind == "vxlan") {
      return InterfaceType::other;
    }
    return InterfaceType::wired;
  }
  return InterfaceType::other;  // TUN (ours too), WireGuard, PPP, tunnels
}

class RtnetlinkPathMonitor : public PathMonitor {
 public:
  RtnetlinkPathMonitor(std::unique_ptr<Rtnetlink> events, std::unique_ptr<Rtnetlink> query,
                       UniqueFd wake, std::chrono::milliseconds coalesce)
      : events_(std::move(events)),
        query_(std::move(query)),
        wake_(std::move(wake)),
        coalesce_(coalesce) {}

  ~RtnetlinkPathMonitor() override {
    cancel();
    if (thread_.joinable()) thread_.join();
  }

  void start(Executor executor, PathHandler handler) override {
    std::lock_guard lock(shared_->mutex);
    if (thread_.joinable() || shared_->cancelled) return;
    executor_ = std::move(executor);
    shared_->handler = std::move(handler);
    // Made in the caller's thread, the worker shares its network namespace.
    thread_ = std::thread([this] { run(); });
  }

  void cancel() override {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->cancelled = true;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  void run() {
    std::optional<NetworkPath> last;
    bool dirty = true;  // the first update comes right away
    for (;;) {
      if (dirty) {
        NetworkPath path = read_path();
        if (!last || path != *last) {
          last = path;
          if (!deliver(path)) return;
        }
        dirty = false;
      }
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {events_->fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (is_cancelled()) return;
      if (!(fds[1].revents & POLLIN)) continue;
      // Coalesce: whatever else arrives within the window is read with this one.
      pollfd wake_only{wake_.get(), POLLIN, 0};
      ::poll(&wake_only, 1, static_cast<int>(coalesce_.count()));
      if (is_cancelled()) return;
      events_->receive_events([](const nlmsghdr*) {});
      dirty = true;
    }
  }

  bool is_cancelled() {
    std::lock_guard lock(shared_->mutex);
    return shared_->cancelled;
  }

  bool deliver(const NetworkPath& path) {
    Executor executor;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->cancelled) return false;
      executor = executor_;
    }
    // A block still queued when the monitor is cancelled or gone does nothing.
    auto block = [shared = shared_, path] {
      PathHandler handler;
      {
        std::lock_guard lock(shared->mutex);
        if (shared->cancelled) return;
        handler = shared->handler;
      }
      handler(path);
    };
    if (executor) {
      executor(std::move(block));
    } else {
      block();
    }
    return true;
  }

  NetworkPath read_path() {
    std::map<unsigned, Link> links;
    {
      NetlinkMessage m(RTM_GETLINK, NLM_F_DUMP);
      m.family_header<ifinfomsg>()->ifi_family = AF_UNSPEC;
      query_->dump(m, [&](const nlmsghdr* nlh) {
        const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(nlh));
        Link link;
        link.flags = ifi->ifi_flags;
        link.arp_type = ifi->ifi_type;
        int len = static_cast<int>(IFLA_PAYLOAD(nlh));
        for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
          if (a->rta_type == IFLA_IFNAME) link.name = static_cast<const char*>(RTA_DATA(a));
          if (a->rta_type == IFLA_LINKINFO) {
            int inner = static_cast<int>(RTA_PAYLOAD(a));
            for (auto* b = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(b, inner);
                 b = RTA_NEXT(b, inner)) {
              if (b->rta_type == IFLA_INFO_KIND) link.kind = static_cast<const char*>(RTA_DATA(b));
            }
          }
        }
        links[static_cast<unsigned>(ifi->ifi_index)] = std::move(link);
      });
    }
    // Usable addresses of each interface; one still in duplicate address detection (or failed
    // it) cannot carry traffic yet. IPv6 privacy addresses are left out: they are renewed every
    // day or so on the same network, which is no new way out.
    std::map<unsigned, std::vector<InterfaceAddress>> addresses;
    {
      NetlinkMessage m(RTM_GETADDR, NLM_F_DUMP);
      m.family_header<ifaddrmsg>()->ifa_family = AF_UNSPEC;
      query_->dump(m, [&](const nlmsghdr* nlh) {
        const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(nlh));
        std::uint32_t flags = ifa->ifa_flags;
        std::optional<IpAddress> local, peer;
        int len = static_cast<int>(IFA_PAYLOAD(nlh));
        for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
          if (a->rta_type == IFA_FLAGS) flags = *static_cast<const std::uint32_t*>(RTA_DATA(a));
          if (a->rta_type == IFA_LOCAL) local = address_of(ifa->ifa_family, a);
          if (a->rta_type == IFA_ADDRESS) peer = address_of(ifa->ifa_family, a);
        }
        if (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_TEMPORARY)) return;
        // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on
        // point-to-point links and the same address elsewhere.
        auto own = local ? local : peer;
        if (!own) return;
        addresses[ifa->ifa_index].push_back({*own, ifa->ifa_prefixlen});
      });
    }
    for (auto& [index, list] : addresses) {
      std::sort(list.begin(), list.end(), [](const InterfaceAddress& a, const InterfaceAddress& b) {
        return std::tie(a.address, a.prefix_length) < std::tie(b.address, b.prefix_length);
      });
    }
    auto usable = [&](unsigned index, const Link& l) {
      return (l.flags & IFF_UP) && (l.flags & (IFF_RUNNING | IFF_LOWER_UP)) &&
             addresses.count(index) != 0;
    };

    // Best (lowest) default-route metric of each interface, and each family's preferred gateway
    // over a usable interface, from the main table.
    std::map<unsigned, std::uint32_t> metric;
    NetworkPath path;
    for (unsigned char family : {AF_INET, AF_INET6}) {
      std::optional<std::pair<std::uint32_t, PathGateway>> best;
      NetlinkMessage m(RTM_GETROUTE, NLM_F_DUMP);
      m.family_header<rtmsg>()->rtm_family = family;
      query_->dump(m, [&](const nlmsghdr* nlh) {
        const auto* rtm = static_cast<const rtmsg*>(NLMSG_DATA(nlh));
        if (rtm->rtm_dst_len != 0 || rtm->rtm_type != RTN_UNICAST) return;
        std::uint32_t table = rtm->rtm_table, oif = 0, priority = 0;
        std::optional<IpAddress> gateway;
        int len = static_cast<int>(RTM_PAYLOAD(nlh));
        for (auto* a = RTM_RTA(rtm); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
          if (a->rta_type == RTA_TABLE) table = *static_cast<const std::uint32_t*>(RTA_DATA(a));
          if (a->rta_type == RTA_OIF) oif = *static_cast<const std::uint32_t*>(RTA_DATA(a));
          if (a->rta_type == RTA_PRIORITY)
            priority = *static_cast<const std::uint32_t*>(RTA_DATA(a));
          if (a->rta_type == RTA_GATEWAY) gateway = address_of(rtm->rtm_family, a);
        }
        if (table != RT_TABLE_MAIN || oif == 0) return;
        auto [it, fresh] = metric.emplace(oif, priority);
        if (!fresh) it->second = std::min(it->second, priority);
        auto link = links.find(oif);
        if (!gateway || link == links.end() || !usable(oif, link->second)) return;
        if (!best || priority < best->first) best.emplace(priority, PathGateway{*gateway, oif});
      });
      if (best) (family == AF_INET ? path.ipv4_gateway : path.ipv6_gateway) = best->second;
    }

    std::vector<std::pair<std::uint32_t, unsigned>> routed;  // (metric, index)
    std::vector<unsigned> rest;
    for (const auto& [index, link] : links) {
      if (!usable(index, link)) continue;
      auto m = metric.find(index);
      if (m != metric.end()) {
        routed.emplace_back(m->second, index);
      } else {
        rest.push_back(index);
      }
    }
    std::sort(routed.begin(), routed.end());
    for (const auto& [m, index] : routed) {
      const Link& l = links[index];
      path.interfaces.push_back({l.name, index, type_of(l), addresses[index]});
      if (type_of(l) != InterfaceType::loopback) path.status = PathStatus::satisfied;
    }
    for (unsigned index : rest) {
      const Link& l = links[index];
      path.interfaces.push_back({l.name, index, type_of(l), addresses[index]});
      if (reaches_attached_network(path.interfaces.back())) path.status = PathStatus::satisfied;
    }
    return path;
  }

  struct Shared {
    std::mutex mutex;
    PathHandler handler;
    bool cancelled = false;
  };

  std::unique_ptr<Rtnetlink> events_;
  std::unique_ptr<Rtnetlink> query_;
  UniqueFd wake_;
  std::chrono::milliseconds coalesce_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  Executor executor_;  // set before the thread starts
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<PathMonitor>, NetError> make_path_monitor(
    std::chrono::milliseconds coalesce) {
  auto events = Rtnetlink::open(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                                RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
  if (!events) return err(events.error());
  auto query = Rtnetlink::open();
  if (!query) return err(query.error());
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return err(net_error(domain::kRtnetlink, errno, "eventfd"));
  return std::unique_ptr<PathMonitor>(new RtnetlinkPathMonitor(
      std::move(events).value(), std::move(query).value(), std::move(wake), coalesce));
}

}  // namespace veskar::net
