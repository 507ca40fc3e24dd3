// One claimed TCP flow carried over one outgoing connection bound to the physical interface or
// the tunnel's inner address: bytes both ways with backpressure, each end of stream passed on
// separately, one close with a reason. All of its work runs on the lane of the program's socket.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "extension/split_tunnel_relay.h"
#include "platform/flow/flow_host.h"
#include "platform/flow/splice_pump.h"

namespace veskar::extension {

// Upstream reads stop while more than this many bytes wait to be sent, and resume at
// kTcpResumeAtOrBelow or fewer.
inline constexpr std::int64_t kTcpPauseAbove = 1048575;
inline constexpr std::int64_t kTcpResumeAtOrBelow = 262143;
// Largest chunk read at once downstream. Upstream reads as much as its pipe has room for: each
// read is sent on as one piece, and larger pieces leave fewer part-filled segments and calls per
// byte (about a third less lane CPU per byte than 256 KiB reads).
inline constexpr std::size_t kTcpChunk = 262144;

class SplitTunnelTCPRelay : public SplitTunnelRelay,
                            public std::enable_shared_from_this<SplitTunnelTCPRelay> {
 public:
  using OnClose = std::function<void()>;
  SplitTunnelTCPRelay(FlowRoute route, std::optional<FlowSource> source,
                      FlowDestination destination, std::shared_ptr<flow::TcpAppFlow> flow,
                      OnClose onClose);

  // Opens the connection with `bind` to host:port; on the relay's lane.
  void start(RelayBind bind, asio::ip::tcp::endpoint remote);

  FlowRoute route() const override { return route_; }
  const std::optional<FlowSource>& source() const override { return source_; }
  FlowDestination destination() const override { return destination_; }
  void close() override;
  const asio::any_io_executor& executor() const { return executor_; }
  // The one way the relay ends.
  void close(const std::string& reason);

 private:
  void connected(const std::error_code& error);
  void upEnded();
  void downEnded();

  FlowRoute route_;
  std::optional<FlowSource> source_;
  FlowDestination destination_;
  std::shared_ptr<flow::TcpAppFlow> flow_;
  asio::any_io_executor executor_;
  asio::ip::tcp::socket connection_;
  OnClose onClose_;
  bool closed_ = false;
  bool opened_ = false;
  bool upDone_ = false;
  bool downDone_ = false;
  // Program to network and back, each through a pipe of its own.
  std::shared_ptr<flow::SplicePump> up_, down_;
};

}  // namespace veskar::extension
