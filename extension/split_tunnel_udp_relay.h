// One claimed UDP flow: a session per peer (an outgoing socket bound as the route requires for
// that peer), datagrams from the program to the peer's session and replies back as coming from
// that peer, idle sessions swept. All of its work runs on the lane of the program's flow.
#pragma once

#include <asio.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "extension/split_tunnel_relay.h"
#include "extension/udp_session_book.h"
#include "platform/flow/flow_host.h"

namespace veskar::extension {

class SplitTunnelUDPRelay : public SplitTunnelRelay,
                            public std::enable_shared_from_this<SplitTunnelUDPRelay> {
 public:
  using BindFor = std::function<std::optional<RelayBind>(const std::string& host)>;
  using OnClose = std::function<void()>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  SplitTunnelUDPRelay(FlowRoute route, std::optional<FlowSource> source,
                      std::shared_ptr<flow::UdpAppFlow> flow, BindFor bindFor, OnClose onClose);

  // On the relay's lane, once.
  void open();
  FlowRoute route() const override { return route_; }
  const std::optional<FlowSource>& source() const override { return source_; }
  FlowDestination destination() const override { return FlowDestination::internet; }
  void close() override;
  const asio::any_io_executor& executor() const { return flow_->executor(); }
  void close(const std::string& reason);
  // Ends the sessions idle for longer than the limit (the sweeper runs it every 15 s).
  void sweep();

 private:
  struct Session {
    std::shared_ptr<asio::ip::udp::socket> connection;
    flow::FlowEndpoint reply;
    std::shared_ptr<std::vector<std::uint8_t>> buffer;
  };
  void scheduleSweep();
  void readFromApp();
  void appDatagrams(std::vector<flow::Datagram> list);
  void send(flow::Datagram& datagram);
  void receiveNext(const std::string& key, std::shared_ptr<asio::ip::udp::socket> connection,
                   std::shared_ptr<std::vector<std::uint8_t>> buffer);
  void dropSession(const std::string& key, const asio::ip::udp::socket* connection,
                   const std::string& reason);

  FlowRoute route_;
  std::optional<FlowSource> source_;
  std::shared_ptr<flow::UdpAppFlow> flow_;
  BindFor bindFor_;
  OnClose onClose_;
  UdpSessionBook<Session> sessions_;
  asio::steady_timer sweeper_;
  bool closed_ = false;
};

}  // namespace veskar::extension
