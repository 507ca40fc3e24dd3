// The TCP relay.
#include "extension/split_tunnel_tcp_relay.h"

namespace veskar::extension {

using asio::ip::tcp;

SplitTunnelTCPRelay::SplitTunnelTCPRelay(FlowRoute route, std::optional<FlowSource> source,
                                         FlowDestination destination,
                                         std::shared_ptr<flow::TcpAppFlow> flow, OnClose onClose)
    : route_(route),
      source_(std::move(source)),
      destination_(destination),
      flow_(std::move(flow)),
      executor_(flow_->socket.get_executor()),
      connection_(executor_),
      onClose_(std::move(onClose)) {}

void SplitTunnelTCPRelay::start(RelayBind bind, tcp::endpoint remote) {
  std::error_code ec;
  connection_.open(remote.protocol(), ec);
  if (!ec) connection_.set_option(tcp::no_delay(true), ec);
  if (!ec) ec = bind.apply(connection_.native_handle());
  if (ec) {
    close("connection failed " + networkErrorText(ec));
    return;
  }
  connection_.async_connect(
      remote, [self = shared_from_this()](std::error_code error) { self->connected(error); });
}

void SplitTunnelTCPRelay::connected(const std::error_code& error) {
  if (closed_) return;
  if (error) {
    // A path that is missing fails at once here; nothing waits for it to come back.
    close("connection failed " + networkErrorText(error));
    return;
  }
  if (opened_) return;
  opened_ = true;
  // The program's side was accepted before the destination was dialled: it is open already.
  auto self = shared_from_this();
  flow::SplicePump::Limits up{.pipe = static_cast<std::size_t>(kTcpPauseAbove) + 1,
                              .chunk = static_cast<std::size_t>(kTcpPauseAbove) + 1,
                              .pauseAbove = static_cast<std::size_t>(kTcpPauseAbove),
                              .resumeAtOrBelow = static_cast<std::size_t>(kTcpResumeAtOrBelow)};
  // Downstream reads one chunk and writes it to the program before it reads again.
  flow::SplicePump::Limits down{.pipe = kTcpChunk, .chunk = kTcpChunk, .oneChunkAtATime = true};
  using Side = flow::SplicePump::Side;
  auto ec =
      flow::SplicePump::make(flow_->socket, connection_, up,
                             {[self] { self->upEnded(); },
                              [self](Side side, std::error_code) {
                                self->close(side == Side::read ? "app read failed" : "send failed");
                              }},
                             up_);
  if (!ec) {
    ec = flow::SplicePump::make(connection_, flow_->socket, down,
                                {[self] { self->downEnded(); },
                                 [self](Side side, std::error_code e) {
                                   self->close(side == Side::read
                                                   ? "receive failed " + networkErrorText(e)
                                                   : std::string("app write failed"));
                                 }},
                                down_);
  }
  if (ec) {
    close("connection failed " + networkErrorText(ec));
    return;
  }
  up_->start();
  if (!closed_) down_->start();
}

// The program ended its sending side and every byte reached the connection.
void SplitTunnelTCPRelay::upEnded() {
  if (closed_) return;
  upDone_ = true;
  std::error_code ignored;
  connection_.shutdown(tcp::socket::shutdown_send, ignored);
  if (downDone_) close("done");
}

// The network side completed and every byte reached the program.
void SplitTunnelTCPRelay::downEnded() {
  if (closed_) return;
  downDone_ = true;
  std::error_code ignored;
  flow_->socket.shutdown(tcp::socket::shutdown_send, ignored);
  if (upDone_) close("done");
}

void SplitTunnelTCPRelay::close() {
  asio::post(executor_, [self = shared_from_this()] { self->close("closed by provider"); });
}

void SplitTunnelTCPRelay::close(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  if (reason != "done") splitLog().debug("split: tcp relay closed: " + reason);
  // The pumps let go of the relay, so it can be released once the provider forgets it.
  if (up_) up_->stop();
  if (down_) down_->stop();
  std::error_code ignored;
  connection_.close(ignored);
  flow_->socket.shutdown(tcp::socket::shutdown_both, ignored);
  flow_->socket.close(ignored);
  if (auto onClose = std::move(onClose_)) onClose();
}

}  // namespace veskar::extension
