// The TCP relay.
#include "extension/split_tunnel_tcp_relay.h"

namespace veskar::extension {

using asio::ip::tcp;

SplitTunnelTCPRelay::SplitTunnelTCPRelay(FlowRoute route, std::optional<FlowSource> source,
                                         FlowDestination destination,
                                         std::shared_ptr<flow::TcpAppFlow> flow,
                                         asio::io_context& io, OnClose onClose)
    : route_(route),
      source_(std::move(source)),
      destination_(destination),
      flow_(std::move(flow)),
      io_(io),
      connection_(io),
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
  if (!upDone_) readFromApp();
  if (!closed_ && !downDone_) receive();
}

void SplitTunnelTCPRelay::readFromApp() {
  if (closed_ || upDone_) return;
  upBuffer_.resize(kTcpChunk);
  flow_->socket.async_read_some(
      asio::buffer(upBuffer_),
      [self = shared_from_this()](std::error_code e, std::size_t n) { self->appData(e, n); });
}

void SplitTunnelTCPRelay::appData(const std::error_code& error, std::size_t n) {
  if (closed_) return;
  if (error && error != asio::error::eof) {
    close("app read failed");
    return;
  }
  if (n > 0) {
    inFlight_ += static_cast<std::int64_t>(n);
    sendQueue_.emplace_back(upBuffer_.begin(), upBuffer_.begin() + static_cast<long>(n));
    sendNext();
    if (inFlight_ > kTcpPauseAbove) {
      readPaused_ = true;
    } else if (!error) {
      readFromApp();
      return;
    }
    if (!error) return;
  }
  // End of stream from the program: the final message follows the queued bytes.
  upDone_ = true;
  sendNext();
  if (downDone_ && sendQueue_.empty() && !sending_) close("done");
}

void SplitTunnelTCPRelay::sendNext() {
  if (closed_ || sending_) return;
  if (sendQueue_.empty()) {
    if (upDone_ && !finalSent_) {
      finalSent_ = true;
      std::error_code ignored;
      connection_.shutdown(tcp::socket::shutdown_send, ignored);
      if (downDone_) close("done");
    }
    return;
  }
  sending_ = true;
  asio::async_write(
      connection_, asio::buffer(sendQueue_.front()),
      [self = shared_from_this()](std::error_code e, std::size_t n) { self->sent(e, n); });
}

void SplitTunnelTCPRelay::sent(const std::error_code& error, std::size_t n) {
  sending_ = false;
  if (closed_) return;
  if (error) {
    close("send failed");
    return;
  }
  sendQueue_.pop_front();
  inFlight_ -= static_cast<std::int64_t>(n);
  if (readPaused_ && inFlight_ <= kTcpResumeAtOrBelow) {
    readPaused_ = false;
    readFromApp();
  }
  sendNext();
}

void SplitTunnelTCPRelay::receive() {
  if (closed_ || downDone_) return;
  downBuffer_.resize(kTcpChunk);
  connection_.async_read_some(
      asio::buffer(downBuffer_),
      [self = shared_from_this()](std::error_code e, std::size_t n) { self->received(e, n); });
}

void SplitTunnelTCPRelay::received(const std::error_code& error, std::size_t n) {
  if (closed_) return;
  bool complete = error == asio::error::eof;
  std::error_code other = complete ? std::error_code() : error;
  if (n == 0) {
    continueDown(complete, other);
    return;
  }
  asio::async_write(flow_->socket, asio::buffer(downBuffer_.data(), n),
                    [self = shared_from_this(), complete, other](std::error_code e, std::size_t) {
                      if (self->closed_) return;
                      if (e) {
                        self->close("app write failed");
                        return;
                      }
                      self->continueDown(complete, other);
                    });
}

void SplitTunnelTCPRelay::continueDown(bool complete, const std::error_code& error) {
  if (complete) {
    downDone_ = true;
    std::error_code ignored;
    flow_->socket.shutdown(tcp::socket::shutdown_send, ignored);
    if (upDone_ && finalSent_) close("done");
    return;
  }
  if (!error) {
    receive();
    return;
  }
  close("receive failed " + networkErrorText(error));
}

void SplitTunnelTCPRelay::close() {
  asio::post(io_, [self = shared_from_this()] { self->close("closed by provider"); });
}

void SplitTunnelTCPRelay::close(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  if (reason != "done") splitLog().debug("split: tcp relay closed: " + reason);
  std::error_code ignored;
  connection_.close(ignored);
  flow_->socket.shutdown(tcp::socket::shutdown_both, ignored);
  flow_->socket.close(ignored);
  sendQueue_.clear();
  if (auto onClose = std::move(onClose_)) onClose();
}

}  // namespace veskar::extension
