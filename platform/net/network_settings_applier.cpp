// The rtnetlink settings applier. One worker thread takes the calls in order; each application
// first puts the new state in place (addresses, routes, then the rules that send traffic to the
// table) and only then takes away what the previous one left, so traffic is never let out
// between two settings.
#include "platform/net/network_settings_applier.h"

#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/log.h"
#include "platform/net/dns_configurator.h"
#include "platform/net/rtnetlink.h"

namespace veskar::net {

namespace {

// Carries out tunnel settings through rtnetlink requests and a DNS backend. apply() only queues a
// job; the worker takes it, runs install() for settings or remove_all() for none, and passes the
// outcome to the job's completion. What was put in place is remembered in addresses_, routes_,
// ifindex_ and dns_, and the next job is worked out against that record. The kernel requests share
// check(), which lets pass errors meaning that the wanted state already holds. Clearing also asks
// the kernel for its tables and addresses, as the record knows nothing of earlier runs.
const log::Logger& logger() {
  static const log::Logger l("com.veskar.ios.tunnel", "net");
  return l;
}

unsigned char family_of(const IpAddress& a) {
  return a.is_v4() ? AF_INET : AF_INET6;
}

// A route the applier put in place: where it goes and in which table.
struct InstalledRoute {
  // Equality covers prefix and table, so a prefix that moves to another table counts as a new
  // route and the old one as left over.
  IpPrefix prefix;
  std::uint32_t table = 0;
  bool operator==(const InstalledRoute&) const = default;
};

// The mutex guards just the queue and the stop flag. The record of installed state belongs to the
// worker thread and is used without a lock, so it must not be touched from apply() or the
// destructor.
class RtnetlinkApplier : public NetworkSettingsApplier {
 public:
  // The thread starts in the body, once the mutex, the queue and the other members that run() uses
  // are constructed.
  RtnetlinkApplier(NetworkSettingsApplierOptions options, std::unique_ptr<Rtnetlink> nl)
      : options_(std::move(options)), nl_(std::move(nl)) {
    worker_ = std::thread([this] { run(); });
  }

  // A job already running is finished and answered by the worker before join() returns. Jobs still
  // queued are answered with ECANCELED. No removal is run here: that takes an apply() without
  // settings beforehand.
  ~RtnetlinkApplier() override {
    std::deque<Job> left;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      // Taken out under the lock but answered after it, so completions never run with the mutex
      // held.
      left.swap(jobs_);
    }
    cv_.notify_all();
    worker_.join();
    // Every call is answered, also those the worker did not reach.
    for (auto& job : left) {
      deliver(std::move(job.completion), NetError{domain::kSettings, ECANCELED, "applier closed"});
    }
  }

  // Returns at once; the result comes through the completion. Settings of nullopt ask for
  // everything to be removed.
  void apply(std::optional<TunnelNetworkSettings> settings, ApplyCompletion completion) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back({std::move(settings), std::move(completion)});
    }
    cv_.notify_all();
  }

 private:
  struct Job {
    std::optional<TunnelNetworkSettings> settings;
    ApplyCompletion completion;
  };

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // Stopping comes before queued work, so the worker starts no further job once the flag is
        // set.
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      std::optional<NetError> result;
      if (job.settings) {
        result = install(*job.settings);
      } else {
        result = remove_all();
      }
      if (result) logger().error("network settings: " + result->description);
      deliver(std::move(job.completion), std::move(result));
    }
  }

  // Without an executor the completion runs on the calling thread, which is the worker, or in the
  // destructor the thread that destroys the applier. An empty completion is skipped.
  void deliver(ApplyCompletion completion, std::optional<NetError> result) {
    if (!completion) return;
    if (options_.completions) {
      options_.completions(
          [completion = std::move(completion), result = std::move(result)] { completion(result); });
    } else {
      completion(result);
    }
  }

  // --- Applying ------------------------------------------------------------------------------

  std::optional<NetError> install(const TunnelNetworkSettings& settings) {
    // Looked up for each application, because a device made again under the same name gets another
    // index.
    unsigned index = ::if_nametoindex(options_.interface_name.c_str());
    if (index == 0) return net_error(domain::kRtnetlink, errno, options_.interface_name);
    if (index != ifindex_) {
      // A new device (the daemon made it again): its addresses and every route through it went
      // with the old one.
      addresses_.clear();
      routes_.clear();
      ifindex_ = index;
    }

    // The link has to be up first: the kernel refuses routes through a device that is down.
    if (auto e = set_link(settings.mtu)) return e;

    std::vector<IpPrefix> addresses;
    for (const auto* family : {&settings.ipv4, &settings.ipv6}) {
      if (*family)
        addresses.insert(addresses.end(), (*family)->addresses.begin(), (*family)->addresses.end());
    }
    for (const auto& a : addresses) {
      // An address kept from the previous settings is left alone, so connections bound to it are
      // not disturbed.
      if (std::find(addresses_.begin(), addresses_.end(), a) != addresses_.end()) continue;
      if (auto e = change_address(RTM_NEWADDR, a)) return e;
      // Recorded as soon as the kernel has accepted it, so that if a later step fails, the next
      // application or removal still knows of it.
      addresses_.push_back(a);
    }

    // Default routes go to the tunnel table; narrower routes (the resolvers' host routes) to the
    // main table, where they beat a local network that happens to cover the same address.
    std::vector<InstalledRoute> routes;
    for (const auto* family : {&settings.ipv4, &settings.ipv6}) {
      if (!*family) continue;
      for (const auto& r : (*family)->included_routes) {
        routes.push_back({r, r.is_default() ? options_.table : RT_TABLE_MAIN});
      }
    }
    for (const auto& r : routes) {
      // Sent for known routes too: create-or-replace makes the repetition harmless, and the search
      // below keeps the record free of duplicates.
      if (auto e = change_route(RTM_NEWROUTE, r)) return e;
      if (std::find(routes_.begin(), routes_.end(), r) == routes_.end()) routes_.push_back(r);
    }

    // The rules come after the routes. Looked up in a table that has no route yet, a packet would
    // go on to the following rules and could leave outside the tunnel.
    if (auto e = change_rules(RTM_NEWRULE)) return e;
    set_src_valid_mark();

    // Only now that the new state is complete, drop what the previous one had beyond it.
    for (auto it = routes_.begin(); it != routes_.end();) {
      // With A and B in place and B and C wanted, the record holds A, B and C by now, and this
      // pass takes away A alone.
      if (std::find(routes.begin(), routes.end(), *it) == routes.end()) {
        change_route(RTM_DELROUTE, *it);
        it = routes_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = addresses_.begin(); it != addresses_.end();) {
      if (std::find(addresses.begin(), addresses.end(), *it) == addresses.end()) {
        change_address(RTM_DELADDR, *it);
        it = addresses_.erase(it);
      } else {
        ++it;
      }
    }

    // The backend is chosen once and kept while settings name resolvers, so the one that set them
    // is also the one that clears them.
    if (settings.dns) {
      if (!dns_) dns_ = pick_dns();
      if (auto r = dns_->set(ifindex_, *settings.dns); !r) return r.error();
    } else if (dns_) {
      if (auto r = dns_->clear(ifindex_); !r) return r.error();
      dns_.reset();
    }
    return std::nullopt;
  }

  std::unique_ptr<DnsConfigurator> pick_dns() const {
    // Only the automatic choice asks whether resolved is available; otherwise the option decides.
    bool resolved =
        options_.dns == DnsBackend::resolved ||
        (options_.dns == DnsBackend::automatic && resolved_available(options_.dbus_address));
    if (resolved) return make_resolved_dns(options_.dbus_address);
    return make_resolver_file_dns(options_.resolver_file);
  }

  // --- Clearing ------------------------------------------------------------------------------

  std::optional<NetError> remove_all() {
    std::optional<NetError> first;
    // Removing goes on past a failure, so that one refused request does not leave the rest in
    // place. The first error is the one reported.
    auto keep = [&](std::optional<NetError> e) {
      if (e && !first) first = std::move(e);
    };
    // The rules go first, so that nothing is sent to a table being emptied.
    keep(change_rules(RTM_DELRULE));
    for (const auto& r : routes_) keep(change_route(RTM_DELROUTE, r));
    routes_.clear();
    keep(flush_table());
    for (const auto& a : addresses_) keep(change_address(RTM_DELADDR, a));
    addresses_.clear();
    keep(flush_addresses());
    // Dropping the backend lets the next settings choose again.
    if (dns_) {
      if (auto r = dns_->clear(ifindex_); !r) keep(r.error());
      dns_.reset();
    } else if (options_.dns != DnsBackend::resolved) {
      // A resolver file a crashed run left in place comes back too (resolved forgets a link's
      // servers with the link itself).
      auto file = make_resolver_file_dns(options_.resolver_file);
      if (auto r = file->clear(ifindex_); !r) keep(r.error());
    }
    return first;
  }

  // --- Kernel requests -----------------------------------------------------------------------

  // A missing object is what removing wanted; an existing one is what adding wanted.
  static bool harmless(std::uint16_t type, int e) {
    // A route that is already gone answers ESRCH, for instance, and a vanished device ENODEV; both
    // count as removed. When adding, only EEXIST passes, which is what a rule already in place
    // gives.
    bool removing = type == RTM_DELADDR || type == RTM_DELROUTE || type == RTM_DELRULE;
    return removing ? (e == ENOENT || e == ESRCH || e == EADDRNOTAVAIL || e == ENODEV)
                    : e == EEXIST;
  }

  std::optional<NetError> check(int e, std::uint16_t type, const std::string& what) {
    if (e == 0 || harmless(type, e)) return std::nullopt;
    return net_error(domain::kRtnetlink, e, what);
  }

  // ifi_change names the flags to be altered, so only the up flag is touched.
  std::optional<NetError> set_link(std::optional<std::uint16_t> mtu) {
    NetlinkMessage m(RTM_NEWLINK, 0);
    auto* ifi = m.family_header<ifinfomsg>();
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(ifindex_);
    ifi->ifi_flags = IFF_UP;
    ifi->ifi_change = IFF_UP;
    // Without an MTU, or with zero, the attribute is left out and the device keeps its current
    // value.
    if (mtu && *mtu > 0) m.put_u32(IFLA_MTU, *mtu);
    return check(nl_->request(m), RTM_NEWLINK, "link up " + options_.interface_name);
  }

  std::optional<NetError> change_address(std::uint16_t type, const IpPrefix& a) {
    NetlinkMessage m(type, type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_REPLACE : 0);
    auto* ifa = m.family_header<ifaddrmsg>();
    ifa->ifa_family = family_of(a.address);
    ifa->ifa_prefixlen = a.length;
    ifa->ifa_index = ifindex_;
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    // Local address and peer address are the same, which means that no separate peer is set.
    m.put(IFA_LOCAL, a.address.bytes());
    m.put(IFA_ADDRESS, a.address.bytes());
    // A point-to-point device has no neighbours to detect duplicates with.
    if (a.address.is_v6()) m.put_u32(IFA_FLAGS, IFA_F_NODAD);
    return check(nl_->request(m), type,
                 (type == RTM_NEWADDR ? "add address " : "remove address ") + a.to_string());
  }

  std::optional<NetError> change_route(std::uint16_t type, const InstalledRoute& r) {
    NetlinkMessage m(type, type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_REPLACE : 0);
    auto* rtm = m.family_header<rtmsg>();
    rtm->rtm_family = family_of(r.prefix.address);
    rtm->rtm_dst_len = r.prefix.length;
    // The header field has eight bits. Main is 254 and fits, but a table such as 1000 does not, so
    // the header says unspecified and RTA_TABLE below carries the full number.
    rtm->rtm_table = r.table < 256 ? r.table : RT_TABLE_UNSPEC;
    rtm->rtm_protocol = RTPROT_STATIC;
    // Link scope because the route names no gateway, only the device to send through.
    rtm->rtm_scope = RT_SCOPE_LINK;
    rtm->rtm_type = RTN_UNICAST;
    m.put_u32(RTA_TABLE, r.table);
    // A default route has length 0 and is expressed by leaving the destination out.
    if (r.prefix.length > 0) m.put(RTA_DST, r.prefix.address.bytes());
    m.put_u32(RTA_OIF, ifindex_);
    return check(nl_->request(m), type,
                 (type == RTM_NEWROUTE ? "add route " : "remove route ") + r.prefix.to_string() +
                     " table " + std::to_string(r.table));
  }

  // Routes a crashed run may have left in the tunnel table.
  std::optional<NetError> flush_table() {
    // Matches are collected first and dealt with after the dump, so no other request goes out from
    // inside the dump's callback.
    std::vector<InstalledRoute> found;
    for (unsigned char family : {AF_INET, AF_INET6}) {
      NetlinkMessage m(RTM_GETROUTE, NLM_F_DUMP);
      m.family_header<rtmsg>()->rtm_family = family;
      nl_->dump(m, [&](const nlmsghdr* nlh) {
        const auto* rtm = static_cast<const rtmsg*>(NLMSG_DATA(nlh));
        // Only a first value: the attribute, when present, replaces it, since the header cannot
        // hold table numbers above 255.
        std::uint32_t table = rtm->rtm_table;
        std::optional<IpAddress> dst;
        int len = static_cast<int>(RTM_PAYLOAD(nlh));
        for (auto* a = RTM_RTA(rtm); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
          if (a->rta_type == RTA_TABLE) table = *static_cast<const std::uint32_t*>(RTA_DATA(a));
          if (a->rta_type == RTA_DST) dst = address_from(family, RTA_DATA(a), RTA_PAYLOAD(a));
        }
        if (table != options_.table || rtm->rtm_type != RTN_UNICAST) return;
        // The kernel sends no destination attribute for a default route, so its prefix is made up
        // from the family.
        IpPrefix p = dst ? IpPrefix{*dst, rtm->rtm_dst_len}
                         : IpPrefix::default_route(family == AF_INET ? IpAddress::Family::V4
                                                                     : IpAddress::Family::V6);
        found.push_back({p, table});
      });
    }
    std::optional<NetError> first;
    for (const auto& r : found) {
      NetlinkMessage m(RTM_DELROUTE, 0);
      auto* rtm = m.family_header<rtmsg>();
      rtm->rtm_family = family_of(r.prefix.address);
      rtm->rtm_dst_len = r.prefix.length;
      rtm->rtm_table = RT_TABLE_UNSPEC;
      m.put_u32(RTA_TABLE, r.table);
      if (r.prefix.length > 0) m.put(RTA_DST, r.prefix.address.bytes());
      if (auto e = check(nl_->request(m), RTM_DELROUTE, "flush " + r.prefix.to_string());
          e && !first) {
        first = e;
      }
    }
    return first;
  }

  // Addresses an earlier run left on the device (it kept the device, or someone made it
  // persistent); the kernel's own link-local ones stay.
  std::optional<NetError> flush_addresses() {
    unsigned index = ::if_nametoindex(options_.interface_name.c_str());
    // Without the device there are no addresses to remove, so this is a success.
    if (index == 0) return std::nullopt;
    // Happens when the device was made again, or when nothing was installed yet and the index is
    // still 0. change_address() uses ifindex_, so it has to be current before the removals below.
    if (index != ifindex_) {
      routes_.clear();
      ifindex_ = index;
    }
    std::vector<IpPrefix> found;
    NetlinkMessage dump(RTM_GETADDR, NLM_F_DUMP);
    dump.family_header<ifaddrmsg>()->ifa_family = AF_UNSPEC;
    nl_->dump(dump, [&](const nlmsghdr* nlh) {
      const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(nlh));
      // The dump covers all devices, so others are filtered out here. Link-local addresses have
      // link scope and drop out by the second test.
      if (ifa->ifa_index != index || ifa->ifa_scope != RT_SCOPE_UNIVERSE) return;
      int len = static_cast<int>(IFA_PAYLOAD(nlh));
      for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        // For IPv4, IFA_ADDRESS can be the peer's address, so only IFA_LOCAL counts. An IPv6
        // address without a peer comes with IFA_ADDRESS alone.
        if (a->rta_type != IFA_LOCAL &&
            !(a->rta_type == IFA_ADDRESS && ifa->ifa_family == AF_INET6))
          continue;
        if (auto address = address_from(ifa->ifa_family, RTA_DATA(a), RTA_PAYLOAD(a))) {
          found.push_back({*address, ifa->ifa_prefixlen});
          break;
        }
      }
    });
    std::optional<NetError> first;
    for (const auto& a : found) {
      if (auto e = change_address(RTM_DELADDR, a); e && !first) first = e;
    }
    return first;
  }

  // The bytes are copied out rather than cast, and a size that does not fit the family gives
  // nullopt.
  static std::optional<IpAddress> address_from(unsigned char family, const void* data,
                                               std::size_t size) {
    if (family == AF_INET && size == 4) {
      std::array<std::uint8_t, 4> b;
      std::memcpy(b.data(), data, 4);
      return IpAddress::v4(b);
    }
    if (family == AF_INET6 && size == 16) {
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), data, 16);
      return IpAddress::v6(b);
    }
    return std::nullopt;
  }

  // Both families: "not fwmark <mark> lookup <table>" and "lookup main suppress_prefixlength 0".
  std::optional<NetError> change_rules(std::uint16_t type) {
    std::optional<NetError> first;
    for (unsigned char family : {AF_INET, AF_INET6}) {
      // When adding, the suppress rule goes in first. With the tunnel rule alone, traffic to local
      // networks would be caught by the default route in the tunnel table.
      for (bool suppress : {true, false}) {
        // NLM_F_EXCL makes the kernel answer EEXIST for a rule it already has, which check()
        // accepts. Repeated applications therefore do not pile up copies.
        NetlinkMessage m(type, type == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0);
        auto* frh = m.family_header<fib_rule_hdr>();
        frh->family = family;
        frh->action = FR_ACT_TO_TBL;
        if (suppress) {
          frh->table = RT_TABLE_MAIN;
          m.put_u32(FRA_PRIORITY, kSuppressRulePriority);
          m.put_u32(FRA_TABLE, RT_TABLE_MAIN);
          // Discards a match in main of prefix length 0, its default route, and lets the lookup go
          // on to the next rule. A match on a /24 or /32 is still used.
          m.put_u32(FRA_SUPPRESS_PREFIXLEN, 0);
        } else {
          frh->table = RT_TABLE_UNSPEC;
          // Inverted, the rule matches packets that do not carry the mark. Marked sockets pass it
          // by and can use main's default route, which keeps them out of the tunnel.
          frh->flags = FIB_RULE_INVERT;
          m.put_u32(FRA_PRIORITY, kTunnelRulePriority);
          m.put_u32(FRA_TABLE, options_.table);
          m.put_u32(FRA_FWMARK, options_.fwmark);
          m.put_u32(FRA_FWMASK, 0xffffffff);
        }
        auto e = check(nl_->request(m), type,
                       std::string(type == RTM_NEWRULE ? "add" : "remove") +
                           (suppress ? " suppress rule" : " tunnel rule") +
                           (family == AF_INET ? " (IPv4)" : " (IPv6)"));
        // Adding stops at the first error so that install() can report it, while removing tries
        // all four rules.
        if (e && type == RTM_NEWRULE) return e;
        if (e && !first) first = e;
      }
    }
    return first;
  }

  // Replies to marked sockets pass the reverse-path filter only when it also looks at marks.
  static void set_src_valid_mark() {
    std::ofstream("/proc/sys/net/ipv4/conf/all/src_valid_mark") << "1";
  }

  NetworkSettingsApplierOptions options_;
  std::unique_ptr<Rtnetlink> nl_;
  // Worker state.
  unsigned ifindex_ = 0;
  // What the applier itself has put in place and not yet taken away, as opposed to what the device
  // may hold besides.
  std::vector<IpPrefix> addresses_;
  std::vector<InstalledRoute> routes_;
  // Null until settings first name resolvers, and again after clearing.
  std::unique_ptr<DnsConfigurator> dns_;

  // Guards jobs_ and stopping_, on which the worker waits through cv_.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace

// The socket is opened before the applier exists, so a failure is returned without a thread having
// been started.
Result<std::unique_ptr<NetworkSettingsApplier>, NetError> make_network_settings_applier(
    NetworkSettingsApplierOptions options) {
  auto nl = Rtnetlink::open();
  if (!nl) return err(nl.error());
  return std::unique_ptr<NetworkSettingsApplier>(
      new RtnetlinkApplier(std::move(options), std::move(nl).value()));
}

}  // namespace veskar::net
