// The UDP relay.
#include "extension/split_tunnel_udp_relay.h"

#include "shared/split_tunnel_decision.h"

namespace veskar::extension {

using asio::ip::udp;

namespace {
// The UDP length field has 16 bits and counts the header too, so an ordinary datagram fits and is
// not cut short.
constexpr std::size_t kMaxDatagram = 65536;
auto now() {
  return std::chrono::steady_clock::now();
}
}  // namespace

SplitTunnelUDPRelay::SplitTunnelUDPRelay(FlowRoute route, std::optional<FlowSource> source,
                                         std::shared_ptr<flow::UdpAppFlow> flow, BindFor bindFor,
                                         OnClose onClose)
    : route_(route),
      source_(std::move(source)),
      flow_(std::move(flow)),
      bindFor_(std::move(bindFor)),
      onClose_(std::move(onClose)),
      sweeper_(flow_->executor()) {}

void SplitTunnelUDPRelay::open() {
  // The program's socket is open already; the sweeper starts with the first read.
  scheduleSweep();
  readFromApp();
}

void SplitTunnelUDPRelay::scheduleSweep() {
  sweeper_.expires_after(kUdpSweepInterval);
  // The weak pointer keeps the timer from prolonging the relay's life. Cancelling delivers an
  // error, and the closed_ test covers a wait that had already expired when close ran.
  sweeper_.async_wait([weak = weak_from_this()](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->closed_) return;
    self->sweep();
    self->scheduleSweep();
  });
}

void SplitTunnelUDPRelay::sweep() {
  for (const auto& key : sessions_.idle(now())) dropSession(key, nullptr, "idle");
}

void SplitTunnelUDPRelay::readFromApp() {
  if (closed_) return;
  flow_->read([weak = weak_from_this()](std::vector<flow::Datagram> list) {
    if (auto self = weak.lock()) self->appDatagrams(std::move(list));
  });
}

void SplitTunnelUDPRelay::appDatagrams(std::vector<flow::Datagram> list) {
  if (closed_) return;
  // An empty list is how the flow signals its end, so it closes the whole relay instead of asking
  // for another read.
  if (list.empty()) {
    close("app closed");
    return;
  }
  for (auto& d : list) send(d);
  // Asked for only after the whole batch has been sent, so one read is outstanding at a time.
  readFromApp();
}

void SplitTunnelUDPRelay::send(flow::Datagram& datagram) {
  std::string host = datagram.peer.address.to_string();
  std::string key = host + "|" + std::to_string(datagram.peer.port);
  auto* entry = sessions_.find(key);
  if (entry == nullptr) {
    std::optional<RelayBind> bind;
    // A full book skips the path lookup. Either way only this datagram is lost: no session is
    // recorded, so the next one to the same peer tries again.
    if (!sessions_.full()) bind = bindFor_(host);
    if (!bind || datagram.peer.port == 0) {
      splitLog().debug("split: udp datagram dropped (no path or too many sessions)");
      return;
    }
    auto connection = std::make_shared<udp::socket>(flow_->executor());
    std::error_code ec;
    auto remote = udp::endpoint(flow::to_asio(datagram.peer.address), datagram.peer.port);
    connection->open(remote.protocol(), ec);
    // Applied between open and connect: it needs a descriptor, and connect already fixes the route
    // and local address. Connecting also makes the kernel deliver only this peer's datagrams.
    if (!ec) ec = bind->apply(connection->native_handle());
    if (!ec) connection->connect(remote, ec);
    if (ec) {
      splitLog().debug("split: udp session dropped: session failed: " + networkErrorText(ec));
      return;
    }
    // Owned jointly by the session and the pending receive, so dropping the session cannot free
    // memory that the receive still refers to.
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(kMaxDatagram);
    entry = &sessions_.add(key, Session{connection, datagram.peer, buffer}, now());
    receiveNext(key, connection, buffer);
  }
  entry->lastActive = now();
  // A failed send costs this datagram and not the session. The activity time was updated just
  // before, so the attempt still postpones the idle sweep.
  std::error_code ignored;
  entry->session.connection->send(asio::buffer(datagram.data), 0, ignored);
}

void SplitTunnelUDPRelay::receiveNext(const std::string& key,
                                      std::shared_ptr<udp::socket> connection,
                                      std::shared_ptr<std::vector<std::uint8_t>> buffer) {
  connection->async_receive(asio::buffer(*buffer), [weak = weak_from_this(), key, connection,
                                                    buffer](std::error_code ec, std::size_t n) {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    auto* entry = self->sessions_.find(key);
    // The session may have been dropped and a new one opened for the same peer since this receive
    // began. Comparing sockets stops the old handler from touching its successor.
    if (entry == nullptr || entry->session.connection != connection) return;
    if (ec) {
      self->dropSession(key, connection.get(), "receive failed: " + networkErrorText(ec));
      return;
    }
    if (n > 0) {
      entry->lastActive = now();
      auto e = self->flow_->write(std::span(buffer->data(), n), entry->session.reply);
      if (e) {
        splitLog().debug("split: udp write to app failed: " + networkErrorText(e));
        // The sessions share one flow back to the program, so a failed write ends the whole relay,
        // while a receive error above ends only its own session.
        self->close("closed by provider");
        return;
      }
    }
    self->receiveNext(key, connection, buffer);
  });
}

void SplitTunnelUDPRelay::dropSession(const std::string& key, const udp::socket* connection,
                                      const std::string& reason) {
  auto* entry = sessions_.find(key);
  // The sweeper passes no connection and drops whatever the key holds; the receive handler passes
  // its own socket, so it can drop only the session it belongs to.
  if (entry == nullptr || (connection && entry->session.connection.get() != connection)) return;
  splitLog().debug("split: udp session dropped: " + reason);
  std::error_code ignored;
  entry->session.connection->close(ignored);
  sessions_.remove(key);
}

void SplitTunnelUDPRelay::close() {
  // Posted to the flow's executor because the other overload changes state without a lock. The
  // strong reference keeps the relay alive until it runs.
  asio::post(flow_->executor(), [self = shared_from_this()] { self->close("closed by provider"); });
}

void SplitTunnelUDPRelay::close(const std::string& reason) {
  if (closed_) return;
  // Set before anything is torn down, so handlers that run later return early and a second close
  // does nothing.
  closed_ = true;
  splitLog().debug("split: udp relay closed: " + reason + ", " + std::to_string(sessions_.size()) +
                   " sessions");
  sweeper_.cancel();
  for (auto& [key, entry] : sessions_.entries()) {
    std::error_code ignored;
    entry.session.connection->close(ignored);
  }
  sessions_.entries().clear();
  flow_->close();
  // Moved into a local first, so whatever the callback holds is released when this returns, not
  // when the relay is destroyed.
  if (auto onClose = std::move(onClose_)) onClose();
}

}  // namespace veskar::extension
