// The flow host: transparent listeners, the interception rules and routes, the offer of each
// flow, and the carrying of declined flows over normal routing.
#include "platform/flow/flow_host.h"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "platform/dispatch/serial_queue.h"
#include "platform/flow/interception_rules.h"
#include "platform/flow/local_flow_log.h"
#include "platform/flow/splice_pump.h"
#include "platform/log.h"
#include "platform/net/nftables.h"
#include "platform/net/rtnetlink.h"

namespace veskar::flow {

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using net::NetError;

constexpr const char* kDomain = "flow";
// Sweep of idle UDP flows.
constexpr std::chrono::seconds kSweepInterval{15};
constexpr std::size_t kChunk = 256 * 1024;
// Exceeds the largest UDP payload over IPv4 (65535 - 20 - 8 = 65507 bytes), so a receive into a
// buffer of this size does not cut a datagram short.
constexpr std::size_t kMaxDatagram = 65536;

NetError errno_error(const std::string& what, int code = errno) {
  return NetError{kDomain, code, what + ": " + std::strerror(code)};
}

// `fwmark kInterceptMark lookup kInterceptRouteTable` and `local default dev lo` in that table.
Result<void, NetError> change_routing(bool add) {
  // Sends a rule and a route for each address family. With add the first failure returns at once
  // and leaves the earlier steps in place, so callers undo them with change_routing(false).
  // Removal ignores each request's result, so one missing entry does not keep the others from
  // being removed.
  auto nl = net::Rtnetlink::open();
  if (!nl) return err(nl.error());
  unsigned lo = if_nametoindex("lo");
  for (unsigned char family : {AF_INET, AF_INET6}) {
    {
      std::uint16_t type = add ? RTM_NEWRULE : RTM_DELRULE;
      net::NetlinkMessage m(type, add ? NLM_F_CREATE : 0);
      auto* frh = m.family_header<fib_rule_hdr>();
      frh->family = family;
      frh->action = FR_ACT_TO_TBL;
      m.put_u32(FRA_PRIORITY, kInterceptRulePriority);
      m.put_u32(FRA_TABLE, kInterceptRouteTable);
      m.put_u32(FRA_FWMARK, kInterceptMark);
      // The mask equals the mark, so the rule looks only at the mark's own bits and matches
      // whatever else is set in the packet's mark.
      m.put_u32(FRA_FWMASK, kInterceptMark);
      int e = (*nl)->request(m);
      // A rule reported as already there serves as well as a new one, so EEXIST counts as success.
      if (add && e != 0 && e != EEXIST) return err(errno_error("add interception rule", e));
    }
    {
      std::uint16_t type = add ? RTM_NEWROUTE : RTM_DELROUTE;
      net::NetlinkMessage m(type, add ? NLM_F_CREATE | NLM_F_REPLACE : 0);
      auto* rtm = m.family_header<rtmsg>();
      rtm->rtm_family = family;
      // The header's table field has only eight bits; the table's number travels in the RTA_TABLE
      // attribute instead.
      rtm->rtm_table = RT_TABLE_UNSPEC;
      rtm->rtm_protocol = RTPROT_STATIC;
      rtm->rtm_scope = RT_SCOPE_HOST;
      // A local route makes the kernel deliver packets for any destination on this machine instead
      // of forwarding them, which is how packets for remote addresses can reach a listener here.
      rtm->rtm_type = RTN_LOCAL;
      m.put_u32(RTA_TABLE, kInterceptRouteTable);
      m.put_u32(RTA_OIF, lo);
      int e = (*nl)->request(m);
      if (add && e != 0) return err(errno_error("add interception route", e));
    }
  }
  return {};
}

// The option lets a socket work with addresses that are not this machine's. An accepted connection
// then has the address the program dialled as its local endpoint, and offerTcp reads the
// destination from there.
template <class Socket>
std::error_code set_transparent(Socket& s, bool v6) {
  int one = 1;
  int r = v6 ? setsockopt(s.native_handle(), SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one)
             : setsockopt(s.native_handle(), SOL_IP, IP_TRANSPARENT, &one, sizeof one);
  return r == 0 ? std::error_code() : std::error_code(errno, std::generic_category());
}

// Copies one TCP connection to another until both directions ended, passing each end of
// stream on separately; a failure on either side closes both.
class Splice : public std::enable_shared_from_this<Splice> {
 public:
  Splice(tcp::socket a, tcp::socket b) : a_(std::move(a)), b_(std::move(b)) {}
  // Makes one pump for each direction, and both before either starts, so that a failure in making
  // the second finds no bytes already moving.
  void start() {
    // The pumps' callbacks hold this pointer; pass_through keeps none of its own once it has
    // called start().
    auto self = shared_from_this();
    const SplicePump::Limits limits{.pipe = kChunk, .chunk = kChunk, .pauseAbove = kChunk};
    auto failed = [self](SplicePump::Side, std::error_code) { self->abort(); };
    // When a_ has no more to send, only the sending half of b_ is shut. A program that sends its
    // request and then half-closes still gets the whole answer through the other pump.
    auto e = SplicePump::make(a_, b_, limits, {[self] { self->ended(self->b_); }, failed}, ab_);
    if (!e) e = SplicePump::make(b_, a_, limits, {[self] { self->ended(self->a_); }, failed}, ba_);
    if (e) return abort();
    ab_->start();
    ba_->start();
  }

 private:
  void ended(tcp::socket& to) {
    std::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }
  void abort() {
    // Either pump may be null, because start() also comes here when making one failed. The pumps
    // stop before the sockets they work on are closed.
    if (ab_) ab_->stop();
    if (ba_) ba_->stop();
    std::error_code ignored;
    a_.close(ignored);
    b_.close(ignored);
  }
  tcp::socket a_, b_;
  std::shared_ptr<SplicePump> ab_, ba_;
};

// A declined UDP flow: sent from an unbound socket of its own over normal routing.
class UdpPassThrough : public std::enable_shared_from_this<UdpPassThrough> {
 public:
  // Both sockets use the flow's own executor, so their handlers and the flow's reads run on one
  // lane, as UdpAppFlow requires of its users.
  explicit UdpPassThrough(std::shared_ptr<UdpAppFlow> flow)
      : flow_(std::move(flow)), v4_(flow_->executor()), v6_(flow_->executor()) {}
  void start() {
    for (auto* s : {&v4_, &v6_}) {
      std::error_code ec;
      s->open(s == &v4_ ? udp::v4() : udp::v6(), ec);
      // A family that cannot be opened is left out and the flow goes on with the other; datagrams
      // to peers of the missing family then fail in send_to and are dropped.
      if (ec) continue;
      int mark = kPassThroughMark;
      // Set before read() starts the sending, because a mark applies only to packets sent after it
      // is set.
      setsockopt(s->native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
      receive(*s);
    }
    read();
  }

 private:
  void read() {
    flow_->read([self = shared_from_this()](std::vector<Datagram> list) {
      // The empty list is the flow's end. Closing the sockets aborts their pending receives, whose
      // handlers then return without starting another and let go of this object.
      if (list.empty()) {
        std::error_code ignored;
        self->v4_.close(ignored);
        self->v6_.close(ignored);
        return;
      }
      for (auto& d : list) {
        // The peer is chosen for each datagram, since one program socket may talk to many peers of
        // either family. A failed send loses that datagram only, as UDP allows.
        auto& s = d.peer.address.is_v4() ? self->v4_ : self->v6_;
        std::error_code ignored;
        s.send_to(asio::buffer(d.data), udp::endpoint(to_asio(d.peer.address), d.peer.port), 0,
                  ignored);
      }
      // Asked for again only after the whole batch is sent, which keeps to one read at a time;
      // meanwhile new datagrams gather in the flow's backlog.
      self->read();
    });
  }
  void receive(udp::socket& s) {
    s.async_receive_from(asio::buffer(buf_), from_,
                         [self = shared_from_this(), &s](std::error_code ec, std::size_t n) {
                           if (ec) return;
                           auto ignored = self->flow_->write(
                               std::span(self->buf_.data(), n),
                               from_asio(self->from_.address(), self->from_.port()));
                           (void)ignored;
                           self->receive(s);
                         });
  }
  std::shared_ptr<UdpAppFlow> flow_;
  udp::socket v4_, v6_;
  std::array<std::uint8_t, kMaxDatagram> buf_{};
  udp::endpoint from_;
};

}  // namespace

// Counts the processors the calling thread may run on, not those of the machine. One core gives 2
// lanes, 8 give 8 and 64 give 16; if the affinity cannot be read, the count stays 0 and is raised
// to the minimum of 2.
std::size_t default_flow_lanes() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  std::size_t cores = 0;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0)
    cores = static_cast<std::size_t>(CPU_COUNT(&cpus));
  return std::clamp(cores, kMinFlowLanes, kMaxFlowLanes);
}

asio::ip::address to_asio(const IpAddress& address) {
  auto b = address.bytes();
  if (address.is_v4()) {
    asio::ip::address_v4::bytes_type a;
    std::copy(b.begin(), b.end(), a.begin());
    return asio::ip::address_v4(a);
  }
  asio::ip::address_v6::bytes_type a;
  std::copy(b.begin(), b.end(), a.begin());
  return asio::ip::address_v6(a);
}

FlowEndpoint from_asio(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v4()) return {IpAddress::v4(address.to_v4().to_bytes()), port};
  auto v6 = address.to_v6();
  // An IPv4 address in its IPv6-mapped form is turned back to plain IPv4, so that one peer does
  // not appear under two different addresses and two different keys.
  if (v6.is_v4_mapped())
    return {IpAddress::v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes()), port};
  return {IpAddress::v6(v6.to_bytes()), port};
}

namespace {

// The address bytes are 4 or 16 long, so an IPv4 and an IPv6 endpoint never share a key even where
// their leading bytes and port agree.
auto flow_key(const FlowEndpoint& e) {
  auto b = e.address.bytes();
  return std::make_pair(std::vector<std::uint8_t>(b.begin(), b.end()), e.port);
}

// A declined TCP flow: the destination dialled over normal routing, bytes copied both ways.
void pass_through(std::shared_ptr<TcpAppFlow> flow) {
  // Made on the executor of the flow's socket, so both ends of the later Splice belong to one lane
  // and its pumps need no lock between them.
  auto out = std::make_shared<tcp::socket>(flow->socket.get_executor());
  const auto& destination = flow->metadata.remote;
  auto target = tcp::endpoint(to_asio(destination.address), destination.port);
  std::error_code ec;
  out->open(target.protocol(), ec);
  int mark = kPassThroughMark;
  // The mark has to be there before the connect, because the first packet of the handshake is
  // already routed by it.
  if (!ec) setsockopt(out->native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  out->set_option(tcp::no_delay(true), ec);
  // The handler holds both the flow and the new socket, which keeps the program's connection open
  // while the destination is being dialled.
  out->async_connect(target, [flow, out](std::error_code cec) {
    // The program's own connect already succeeded against the listener, so a destination that
    // refuses can only show to it as a connection that closes.
    if (cec) {
      std::error_code ignored;
      flow->socket.close(ignored);
      return;
    }
    std::make_shared<Splice>(std::move(flow->socket), std::move(*out))->start();
  });
}

}  // namespace

struct FlowHost::Impl {
  // One I/O thread and the flows it carries.
  struct Lane {
    asio::io_context io{1};
    // Keeps run() from returning while the lane has no flow to carry.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
  };
  // Makes at least one lane even when asked for none, because home() takes the first. Lanes are
  // held by pointer since an io_context cannot be moved when the vector grows.
  static std::vector<std::unique_ptr<Lane>> make_lanes(std::size_t count) {
    std::vector<std::unique_ptr<Lane>> lanes;
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i)
      lanes.push_back(std::make_unique<Lane>());
    return lanes;
  }

  explicit Impl(std::size_t laneCount)
      : lanes(make_lanes(laneCount)),
        tcp4(home()),
        tcp6(home()),
        udp4(home()),
        udp6(home()),
        sweep(home()) {}
  asio::io_context& home() { return lanes.front()->io; }

  // The first lane also holds the listeners, the UDP flows by program and their sweep.
  std::vector<std::unique_ptr<Lane>> lanes;
  std::atomic<std::size_t> next{0};
  // Declared after the lanes, and the order matters: home() reads the lanes while these are
  // constructed, and members are destroyed in reverse, so the sockets go before the io_context
  // they use.
  tcp::acceptor tcp4, tcp6;
  udp::socket udp4, udp6;
  asio::steady_timer sweep;
  std::unique_ptr<LocalFlowLog> localLog;
  std::optional<NetError> localLogError;
  std::optional<asio::posix::stream_descriptor> localLogWait;
  // Connection requests to local destinations told lately, so a repeated one is told once.
  std::map<std::pair<FlowEndpoint, FlowEndpoint>, std::chrono::steady_clock::time_point> localTcp;
  std::unique_ptr<dispatch::ConcurrentPool> offers;
  // Held during the calls into the handler, so once setHandler() returns no call to the previous
  // handler is still running. For the same reason a handler must not call setHandler() from inside
  // a callback: it would wait for itself.
  std::mutex handlerLock;
  FlowHandler* handler = nullptr;
  // Read and written only by changeInterception() on the first lane, so it needs no lock.
  bool intercepting = false;
  // UDP flows by program; a closed one that discards stays until the program is quiet.
  std::map<std::pair<std::vector<std::uint8_t>, std::uint16_t>, std::shared_ptr<UdpAppFlow>>
      udpFlows;
  // Shared by the IPv4 and IPv6 listeners: both are read on the first lane, and each datagram is
  // copied out before the next recvmsg.
  std::array<std::uint8_t, kMaxDatagram> buffer{};
};

FlowHost::FlowHost(FlowOwnerLookup& lookup, FlowHostOptions options)
    : lookup_(lookup), impl_(std::make_unique<Impl>(options.lanes)) {}

Result<std::unique_ptr<FlowHost>, NetError> FlowHost::create(FlowOwnerLookup& lookup,
                                                             FlowHostOptions options) {
  // A carried flow holds two sockets and two pipes: the process's soft limit on descriptors (1024
  // for a service by default) would cap it at a few hundred flows. Nothing here uses select().
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::unique_ptr<FlowHost> host(new FlowHost(lookup, options));
  auto& m = *host->impl_;
  std::error_code ec;
  m.tcp4.open(tcp::v4(), ec);
  if (!ec) ec = set_transparent(m.tcp4, false);
  // Port 0 lets the kernel choose. The other listeners then bind to the number it chose, so one
  // port serves TCP and UDP in both families and is all the rules need to be given.
  if (!ec) m.tcp4.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) m.tcp4.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return err(errno_error("transparent TCP listener", ec.value()));
  host->port_ = m.tcp4.local_endpoint().port();
  m.udp4.open(udp::v4(), ec);
  if (!ec) ec = set_transparent(m.udp4, false);
  int one = 1;
  // A UDP listener has no connection whose local address would tell the destination, so the kernel
  // is asked to attach it to each datagram as a control message, which receiveUdp reads.
  if (!ec && setsockopt(m.udp4.native_handle(), SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one))
    ec = std::error_code(errno, std::generic_category());
  if (!ec) m.udp4.bind(udp::endpoint(asio::ip::address_v4::loopback(), host->port_), ec);
  if (ec) return err(errno_error("transparent UDP listener", ec.value()));
  // IPv6 only where the namespace has it.
  std::error_code ec6;
  m.tcp6.open(tcp::v6(), ec6);
  if (!ec6) m.tcp6.set_option(asio::ip::v6_only(true), ec6);
  if (!ec6) ec6 = set_transparent(m.tcp6, true);
  if (!ec6) m.tcp6.bind(tcp::endpoint(asio::ip::address_v6::loopback(), host->port_), ec6);
  if (!ec6) m.tcp6.listen(asio::socket_base::max_listen_connections, ec6);
  // A failure here only leaves this listener closed; the open below sets ec6 anew, so UDP over
  // IPv6 is still tried.
  if (ec6) m.tcp6.close(ec6);
  m.udp6.open(udp::v6(), ec6);
  if (!ec6) m.udp6.set_option(asio::ip::v6_only(true), ec6);
  if (!ec6) ec6 = set_transparent(m.udp6, true);
  if (!ec6 && setsockopt(m.udp6.native_handle(), SOL_IPV6, IPV6_RECVORIGDSTADDR, &one, sizeof one))
    ec6 = std::error_code(errno, std::generic_category());
  if (!ec6) m.udp6.bind(udp::endpoint(asio::ip::address_v6::loopback(), host->port_), ec6);
  if (ec6) m.udp6.close(ec6);

  // Made here so that they look up sockets in this thread's network namespace.
  m.offers = std::make_unique<dispatch::ConcurrentPool>("veskar-flow-offer", kOfferThreads);
  // Without the packet log, flows to local destinations still go to the system, uncounted.
  if (auto opened = LocalFlowLog::open(kLocalFlowLogGroup)) {
    m.localLog = std::move(*opened);
    // The descriptor object closes what it is given, so it gets a duplicate and the log keeps its
    // own.
    m.localLogWait.emplace(m.home(), ::dup(m.localLog->fd()));
  } else {
    m.localLogError = opened.error();
  }
  FlowHost* self = host.get();
  // The first operations are queued before any lane's thread exists, so this thread can still use
  // the sockets without a lock. A listener that is not open is passed over.
  if (m.tcp4.is_open()) self->acceptNext(m.tcp4);
  if (m.tcp6.is_open()) self->acceptNext(m.tcp6);
  if (m.udp4.is_open()) self->receiveNext(m.udp4);
  if (m.udp6.is_open()) self->receiveNext(m.udp6);
  host->scheduleSweep();
  if (m.localLogWait) host->readLocalFlows();
  for (auto& lane : m.lanes)
    lane->thread = std::thread([l = lane.get()] {
      // Named so that a profile or `top -H` tells the lanes apart from other threads.
      pthread_setname_np(pthread_self(), "veskar-lane");
      l->io.run();
    });
  return host;
}

FlowHost::~FlowHost() {
  // The interception goes before the listeners do, so that new connections of programs take normal
  // routing again instead of being sent to a port where nobody listens.
  auto r = intercept(false);
  (void)r;
  setHandler(nullptr);
  // Offers already queued end declined, on lanes that still run.
  impl_->offers.reset();
  asio::post(impl_->home(), [this] {
    std::error_code ignored;
    impl_->tcp4.close(ignored);
    impl_->tcp6.close(ignored);
    impl_->udp4.close(ignored);
    impl_->udp6.close(ignored);
    impl_->sweep.cancel();
    if (impl_->localLogWait) impl_->localLogWait->close(ignored);
    impl_->udpFlows.clear();
  });
  // Every lane is told to stop before the first is joined, so they wind down together.
  for (auto& lane : impl_->lanes) {
    lane->guard.reset();
    lane->io.stop();
  }
  for (auto& lane : impl_->lanes)
    if (lane->thread.joinable()) lane->thread.join();
}

void FlowHost::setHandler(FlowHandler* handler) {
  std::lock_guard lock(impl_->handlerLock);
  impl_->handler = handler;
}

Result<void, NetError> remove_stale_interception() {
  // The rules and the routing are both removed even if the first fails; only the failure of the
  // rules is reported.
  auto r = net::run_nftables(interception_rules::remove(), "interception leftovers");
  auto routing = change_routing(false);
  (void)routing;  // removing finds nothing to remove on a clean machine
  if (!r) return err(r.error());
  return {};
}

// Puts a marker at the end of each lane's queue and waits for all of them. A lane's single thread
// takes its queue in order, so a marker reached means the earlier work ran; work which that work
// queued in turn may still be pending. Posting all markers first lets the lanes drain side by
// side.
void FlowHost::drain() {
  std::vector<std::future<void>> done;
  for (auto& lane : impl_->lanes) {
    auto reached = std::make_shared<std::promise<void>>();
    done.push_back(reached->get_future());
    asio::post(lane->io, [reached] { reached->set_value(); });
  }
  for (auto& d : done) d.wait();
}

asio::io_context& FlowHost::nextLane() {
  auto& lanes = impl_->lanes;
  // Takes the lanes in turn: with three lanes the picks go 0, 1, 2, 0. Only the count matters and
  // no other data is published through it, so relaxed order is enough.
  return lanes[impl_->next.fetch_add(1, std::memory_order_relaxed) % lanes.size()]->io;
}

Result<void, NetError> FlowHost::intercept(bool on) {
  // In the network namespace the host was made in, whichever thread asks.
  std::promise<Result<void, NetError>> done;
  // The reference to the local promise stays valid because this call does not return before the
  // result is set. Called on the first lane, it would wait for work that only its own thread can
  // do.
  asio::post(impl_->home(), [this, on, &done] { done.set_value(changeInterception(on)); });
  return done.get_future().get();
}

Result<void, NetError> FlowHost::changeInterception(bool on) {
  if (on) {
    // Routing comes first and the rules last, so that a packet finds its way to the listeners from
    // the moment it is marked. If either step fails, the routing is taken away again.
    if (auto r = change_routing(true); !r) {
      auto undo = change_routing(false);
      (void)undo;
      return r;
    }
    auto r = net::run_nftables(interception_rules::install({port_}), "interception on");
    if (!r) {
      auto undo = change_routing(false);
      (void)undo;
      return err(r.error());
    }
    impl_->intercepting = true;
    return {};
  }
  // Turning off what is not on succeeds and does nothing, so the destructor may ask again after an
  // explicit intercept(false).
  if (!impl_->intercepting) return {};
  impl_->intercepting = false;
  // The reverse of turning on: marking stops first, then the route the marked packets needed goes.
  auto r = net::run_nftables(interception_rules::remove(), "interception off");
  auto routing = change_routing(false);
  (void)routing;
  if (!r) return err(r.error());
  return {};
}

void FlowHost::acceptNext(tcp::acceptor& acceptor) {
  // The lane is picked before a connection arrives. The accepted socket will belong to it, while
  // the handler below runs on the acceptor's own lane, the first.
  asio::any_io_executor lane = nextLane().get_executor();
  acceptor.async_accept(lane, [this, &acceptor](std::error_code ec, tcp::socket socket) {
    // Only a cancelled accept or a closed acceptor ends the loop; another error costs just the one
    // connection.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) offerTcp(std::move(socket));
    acceptNext(acceptor);
  });
}

void FlowHost::receiveNext(udp::socket& socket) {
  socket.async_wait(udp::socket::wait_read, [this, &socket](std::error_code ec) {
    if (ec || !socket.is_open()) return;
    receiveUdp(socket);
    receiveNext(socket);
  });
}

// A taken flow needs nothing more from the host. A declined one is started by the given function,
// which posts to the flow's lane and so may be called from any thread. A second refusal would
// start carrying the flow twice, hence the rule of one answer.
Verdict FlowHost::verdictFor(std::function<void()> declined) {
  return [declined = std::move(declined)](bool taken) {
    if (!taken) declined();
  };
}

void FlowHost::offerTcp(tcp::socket socket) {
  std::error_code e1, e2;
  auto local = socket.local_endpoint(e1);
  auto remote = socket.remote_endpoint(e2);
  // The connection broke before it could be looked at; returning drops the socket, which closes
  // it.
  if (e1 || e2) return;
  // The program chose its own buffering; the proxy's side must not add Nagle's delay to it.
  socket.set_option(tcp::no_delay(true), e1);
  auto destination = from_asio(local.address(), local.port());
  auto program = from_asio(remote.address(), remote.port());
  auto flow = std::make_shared<TcpAppFlow>(TcpAppFlow{{}, std::move(socket)});
  // Nothing else touches the flow until it is offered.
  impl_->offers->async([this, flow, program, destination] {
    flow->metadata = lookup_.metadata(FlowProtocol::Tcp, program, destination);
    // Written over whatever the lookup returned, so that pass_through can rely on the destination
    // even when no owner was found.
    flow->metadata.protocol = FlowProtocol::Tcp;
    flow->metadata.remote = destination;
    auto verdict = verdictFor(
        [flow] { asio::post(flow->socket.get_executor(), [flow] { pass_through(flow); }); });
    // Taken only after the lookup, so a slow one does not hold up the other offer thread or
    // setHandler().
    std::lock_guard lock(impl_->handlerLock);
    if (impl_->handler) {
      impl_->handler->newTcpFlow(flow, std::move(verdict));
    } else {
      verdict(false);
    }
  });
}

void FlowHost::receiveUdp(udp::socket& s) {
  auto& m = *impl_;
  auto now = std::chrono::steady_clock::now();
  // At most 64 datagrams for one readiness, so that a busy sender cannot keep accepts and the
  // sweep waiting on this lane. The rest stay in the socket and are found by the next wait.
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage from{};
    std::array<char, 256> control{};
    iovec iov{m.buffer.data(), m.buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ssize_t n = recvmsg(s.native_handle(), &msg, MSG_DONTWAIT);
    // Usually the queue is empty, which MSG_DONTWAIT reports as an error instead of blocking the
    // lane.
    if (n < 0) return;
    std::optional<FlowEndpoint> destination;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
          (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR)) {
        sockaddr_storage dst{};
        // The payload's length is the message's length without its header. For an IPv4 address on
        // a 64-bit system that is 32 - 16 = 16 bytes; the copy is capped at the size of the
        // target.
        std::memcpy(&dst, CMSG_DATA(c),
                    std::min<std::size_t>(c->cmsg_len - CMSG_LEN(0), sizeof dst));
        std::uint16_t port = 0;
        if (auto a = IpAddress::from_sockaddr(dst, &port)) destination = FlowEndpoint{*a, port};
      }
    }
    std::uint16_t fromPort = 0;
    auto fromAddress = IpAddress::from_sockaddr(from, &fromPort);
    // Without both ends the datagram could be neither assigned to a flow nor sent on, so it is
    // dropped.
    if (!destination || !fromAddress) continue;
    FlowEndpoint program{*fromAddress, fromPort};
    Datagram d{Bytes(m.buffer.begin(), m.buffer.begin() + n), *destination};
    // The key is the program's address and port alone, so datagrams from one socket to different
    // peers share one flow.
    auto key = flow_key(program);
    auto it = m.udpFlows.find(key);
    std::shared_ptr<UdpAppFlow> flow = it == m.udpFlows.end() ? nullptr : it->second;
    // A flow closed with discardLater does not count as ended: it still gets the datagram, drops
    // it and notes the time, which keeps the program from being offered again.
    if (flow && !flow->ended()) {
      flow->deliver(std::move(d), now);
      continue;
    }
    // A new flow, also in place of one that ended and was not yet forgotten.
    flow = std::make_shared<UdpAppFlow>(*this, nextLane().get_executor(), program);
    m.udpFlows[key] = flow;
    // Delivered before the offer, so the first datagram already waits for whoever reads the flow.
    // Later ones join it while the owner is looked up.
    flow->deliver(std::move(d), now);
    impl_->offers->async([this, flow, program, destination = *destination] {
      flow->metadata_ = lookup_.metadata(FlowProtocol::Udp, program, destination);
      flow->metadata_.protocol = FlowProtocol::Udp;
      flow->metadata_.remote = destination;
      auto verdict = verdictFor([flow] {
        asio::post(flow->executor(), [flow] { std::make_shared<UdpPassThrough>(flow)->start(); });
      });
      std::lock_guard lock(impl_->handlerLock);
      if (impl_->handler) {
        impl_->handler->newUdpFlow(flow, std::move(verdict));
      } else {
        verdict(false);
      }
    });
  }
}

const std::optional<NetError>& FlowHost::localFlowsUntold() const {
  return impl_->localLogError;
}

void FlowHost::readLocalFlows() {
  impl_->localLogWait->async_wait(
      asio::posix::descriptor_base::wait_read, [this](std::error_code ec) {
        if (ec || !impl_->localLogWait->is_open()) return;
        auto now = std::chrono::steady_clock::now();
        impl_->localLog->read([&](const LoggedFlow& f) {
          // A connection request repeated (its retransmission) is the same flow.
          if (f.protocol == FlowProtocol::Tcp) {
            // The stored time is that of the first request and repeats do not renew it. Sent at 0
            // s and again at 1 s and 3 s, a request is told once, and the sweep forgets it after
            // kUdpAppFlowIdle.
            auto [it, fresh] = impl_->localTcp.try_emplace({f.source, f.destination}, now);
            if (!fresh) return;
          }
          // The flow's description is captured by copy, since the offer runs on another thread
          // after this callback has returned.
          impl_->offers->async([this, f] {
            auto metadata = lookup_.metadata(f.protocol, f.source, f.destination);
            metadata.protocol = f.protocol;
            metadata.remote = f.destination;
            std::lock_guard lock(impl_->handlerLock);
            if (impl_->handler) impl_->handler->localFlow(metadata);
          });
        });
        readLocalFlows();
      });
}

// Only datagrams from the program count as activity, not replies. With sweeps every 15 s and a
// limit of 120 s, a last datagram at 1 s is 119 s old at the sweep at 120 s and stays; the sweep
// at 135 s closes the flow.
void FlowHost::scheduleSweep() {
  impl_->sweep.expires_after(kSweepInterval);
  impl_->sweep.async_wait([this](std::error_code ec) {
    if (ec) return;
    auto limit = std::chrono::steady_clock::now() - kUdpAppFlowIdle;
    std::erase_if(impl_->localTcp, [&](const auto& entry) { return entry.second < limit; });
    for (auto it = impl_->udpFlows.begin(); it != impl_->udpFlows.end();) {
      auto f = it->second;
      if (f->lastFromProgram() >= limit) {
        ++it;
      } else if (f->closed()) {
        // Flows closed with discardLater leave the map here, once their program is quiet.
        it = impl_->udpFlows.erase(it);
      } else {
        // Closed on its own lane, because close() touches the reply sockets. The entry stays for
        // now and is removed when flowClosed() posts back.
        asio::post(f->executor(), [f] { f->close(); });
        ++it;
      }
    }
    scheduleSweep();
  });
}

void FlowHost::flowClosed(const UdpAppFlow& flow) {
  // Called on the flow's lane but posted to the first, the only one that touches the map. A new
  // flow may have taken the same key by then, so the entry goes only if it is still this flow; an
  // expired pointer matches none.
  asio::post(impl_->home(), [this, key = flow_key(flow.program()),
                             weak = std::weak_ptr<const UdpAppFlow>(flow.weak_from_this())] {
    auto it = impl_->udpFlows.find(key);
    if (it == impl_->udpFlows.end()) return;
    if (it->second == weak.lock()) impl_->udpFlows.erase(it);
  });
}

UdpAppFlow::UdpAppFlow(FlowHost& host, asio::any_io_executor lane, FlowEndpoint program)
    : host_(host), lane_(std::move(lane)), program_(std::move(program)) {}

UdpAppFlow::~UdpAppFlow() = default;

bool UdpAppFlow::ended() const {
  std::lock_guard lock(mutex_);
  return closed_ && !discarding_;
}

bool UdpAppFlow::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::chrono::steady_clock::time_point UdpAppFlow::lastFromProgram() const {
  std::lock_guard lock(mutex_);
  return lastFromProgram_;
}

void UdpAppFlow::deliver(Datagram datagram, std::chrono::steady_clock::time_point now) {
  ReadHandler reader;
  std::vector<Datagram> list;
  {
    std::lock_guard lock(mutex_);
    // Noted before the checks that may drop the datagram, so a program that keeps sending to a
    // discarding flow keeps that flow in the map.
    lastFromProgram_ = now;
    if (closed_ || waiting_.size() >= kUdpAppFlowBacklog) return;
    waiting_.push_back(std::move(datagram));
    // A reader is stored only while nothing waits, so when there is one, the list it gets holds
    // just this datagram.
    if (!reader_) return;
    reader = std::move(reader_);
    reader_ = nullptr;
    list = std::move(waiting_);
    waiting_.clear();
  }
  // Posted and not called here, so the reader runs on the flow's lane and without the lock, and
  // may call read() itself.
  asio::post(lane_, [reader = std::move(reader), list = std::move(list)]() mutable {
    reader(std::move(list));
  });
}

void UdpAppFlow::read(ReadHandler handler) {
  std::vector<Datagram> list;
  {
    std::lock_guard lock(mutex_);
    // A closed flow holds no datagrams, because close() clears them and deliver() adds none later,
    // so a read then gets the empty list at once. A read while another waits would replace its
    // handler, which would then never be called.
    if (!closed_ && waiting_.empty()) {
      reader_ = std::move(handler);
      return;
    }
    list = std::move(waiting_);
    waiting_.clear();
  }
  asio::post(lane_, [handler = std::move(handler), list = std::move(list)]() mutable {
    handler(std::move(list));
  });
}

std::error_code UdpAppFlow::write(std::span<const std::uint8_t> data, const FlowEndpoint& from) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::make_error_code(std::errc::not_connected);
  }
  auto key = flow_key(from);
  // The program must see the reply come from the peer it wrote to, so each peer gets a socket
  // bound to the peer's own address. It is made on the first reply and kept until close().
  auto it = replySockets_.find(key);
  if (it == replySockets_.end()) {
    bool v6 = from.address.is_v6();
    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::error_code(errno, std::generic_category());
    int one = 1;
    // Flows of different programs may talk to the same peer, and each binds a socket to that
    // address and port. It has to be set before the bind.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int r = v6 ? setsockopt(fd.get(), SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one)
               : setsockopt(fd.get(), SOL_IP, IP_TRANSPARENT, &one, sizeof one);
    sockaddr_storage sa{};
    unsigned len = from.address.to_sockaddr(from.port, sa);
    if (r != 0 || bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0)
      return std::error_code(errno, std::generic_category());
    it = replySockets_.emplace(key, std::move(fd)).first;
  }
  sockaddr_storage to{};
  unsigned len = program_.address.to_sockaddr(program_.port, to);
  // A full send buffer comes back as an error for the caller to handle, and does not hold up the
  // lane's other flows.
  if (sendto(it->second.get(), data.data(), data.size(), MSG_DONTWAIT,
             reinterpret_cast<sockaddr*>(&to), len) < 0)
    return std::error_code(errno, std::generic_category());
  return {};
}

void UdpAppFlow::close(bool discardLater) {
  ReadHandler reader;
  {
    std::lock_guard lock(mutex_);
    // The first call decides: a later one changes nothing, not even whether datagrams are
    // discarded.
    if (closed_) return;
    closed_ = true;
    discarding_ = discardLater;
    waiting_.clear();
    reader = std::move(reader_);
    reader_ = nullptr;
  }
  replySockets_.clear();
  // A discarding flow stays known to the host until the sweep finds it quiet.
  if (!discardLater) host_.flowClosed(*this);
  // The waiting reader is told of the end by an empty list, on which UdpPassThrough closes its
  // sockets. With no read pending, the next read() gets it.
  if (reader) asio::post(lane_, [reader = std::move(reader)] { reader({}); });
}

}  // namespace veskar::flow
