// One claimed TCP flow carried over one outgoing connection bound to the physical interface or
// the tunnel's inner address: bytes both ways with backpressure, each end of stream passed on
// separately, one close with a reason. All of its work runs on the flow host's I/O thread.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "extension/split_tunnel_relay.h"
#include "platform/flow/flow_host.h"

namespace veskar::extension {

// Upstream reads stop above this many unconfirmed bytes and resume at kTcpResumeBelow or less.
inline constexpr std::int64_t kTcpPauseAbove = 1048575;
inline constexpr std::int64_t kTcpResumeAtOrBelow = 262143;
// Largest chunk read at once in either direction.
inline constexpr std::size_t kTcpChunk = 262144;

class SplitTunnelTCPRelay : public SplitTunnelRelay,
                            public std::enable_shared_from_this<SplitTunnelTCPRelay> {
 public:
  using OnClose = std::function<void()>;
  SplitTunnelTCPRelay(FlowRoute route, std::optional<FlowSource> source,
                      FlowDestination destination, std::shared_ptr<flow::TcpAppFlow> flow,
                      asio::io_context& io, OnClose onClose);

  // Opens the connection with `bind` to host:port; on the I/O thread.
  void start(RelayBind bind, asio::ip::tcp::endpoint remote);

  FlowRoute route() const override { return route_; }
  const std::optional<FlowSource>& source() const override { return source_; }
  FlowDestination destination() const override { return destination_; }
  void close() override;
  // The one way the relay ends.
  void close(const std::string& reason);

 private:
  void connected(const std::error_code& error);
  void readFromApp();
  void appData(const std::error_code& error, std::size_t n);
  void sendNext();
  void sent(const std::error_code& error, std::size_t n);
  void receive();
  void received(const std::error_code& error, std::size_t n);
  void continueDown(bool complete, const std::error_code& error);

  FlowRoute route_;
  std::optional<FlowSource> source_;
  FlowDestination destination_;
  std::shared_ptr<flow::TcpAppFlow> flow_;
  asio::io_context& io_;
  asio::ip::tcp::socket connection_;
  OnClose onClose_;
  bool closed_ = false;
  bool opened_ = false;
  std::int64_t inFlight_ = 0;
  bool readPaused_ = false;
  bool upDone_ = false;
  bool downDone_ = false;
  bool finalSent_ = false;
  std::vector<std::uint8_t> upBuffer_, downBuffer_;
  // Chunks handed to the connection and not yet written, in order; one write at a time.
  std::deque<std::vector<std::uint8_t>> sendQueue_;
  bool sending_ = false;
};

}  // namespace veskar::extension
