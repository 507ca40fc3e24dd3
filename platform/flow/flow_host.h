// The flow host: intercepts other programs' outbound TCP and UDP flows (nftables tproxy to its
// own transparent listeners), finds who opened each, offers it to a handler, and carries the
// flows the handler declines itself over normal routing. All flow work runs on its one I/O thread.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/flow/flow_owner.h"
#include "platform/net/net_error.h"
#include "platform/result.h"
#include "platform/unique_fd.h"
#include "platform/value.h"

namespace veskar::flow {

asio::ip::address to_asio(const IpAddress& address);
FlowEndpoint from_asio(const asio::ip::address& address, std::uint16_t port);

// The program's side of one intercepted TCP connection; already connected to the program.
struct TcpAppFlow {
  FlowMetadata metadata;
  asio::ip::tcp::socket socket;
};

struct Datagram {
  Bytes data;
  FlowEndpoint peer;  // where the program sent it, or where it comes from
};

class FlowHost;

// The program's side of one intercepted UDP socket: the datagrams it sends, to any peer, and the
// replies written back as coming from those peers. Use on the host's I/O thread only.
class UdpAppFlow : public std::enable_shared_from_this<UdpAppFlow> {
 public:
  using ReadHandler = std::function<void(std::vector<Datagram>)>;
  UdpAppFlow(FlowHost& host, FlowMetadata metadata, FlowEndpoint program);
  ~UdpAppFlow();

  const FlowMetadata& metadata() const { return metadata_; }
  const FlowEndpoint& program() const { return program_; }
  // One read at a time; delivers what waits, or waits. An empty list: the flow has ended.
  void read(ReadHandler handler);
  // Sends `data` to the program as coming from `from`.
  std::error_code write(std::span<const std::uint8_t> data, const FlowEndpoint& from);
  // Ends the flow: a pending read gets an empty list, later datagrams of the program start a
  // new flow.
  void close();

 private:
  friend class FlowHost;
  void deliver(Datagram datagram, std::chrono::steady_clock::time_point now);

  FlowHost& host_;
  FlowMetadata metadata_;
  FlowEndpoint program_;
  std::vector<Datagram> waiting_;
  ReadHandler reader_;
  bool closed_ = false;
  std::chrono::steady_clock::time_point lastFromProgram_;
  std::map<std::pair<std::vector<std::uint8_t>, std::uint16_t>, UniqueFd> replySockets_;
};

// Called on the host's I/O thread; true: the handler took the flow and carries it.
class FlowHandler {
 public:
  virtual ~FlowHandler() = default;
  virtual bool newTcpFlow(std::shared_ptr<TcpAppFlow> flow) = 0;
  virtual bool newUdpFlow(std::shared_ptr<UdpAppFlow> flow) = 0;
};

// A UDP flow that sends nothing for this long ends (a program's socket never says it closed).
inline constexpr std::chrono::seconds kUdpAppFlowIdle{120};
// Datagrams queued for a flow whose reader is slow; beyond it they are dropped.
inline constexpr std::size_t kUdpAppFlowBacklog = 512;

// Removes the interception a service that ended without stopping it left behind (the table, the
// mark's rule and the loopback route), in the calling thread's network namespace. Without it every
// intercepted program would lose its connections, with nothing listening for them.
Result<void, net::NetError> remove_stale_interception();

class FlowHost {
 public:
  // Listeners and the I/O thread in the calling thread's network namespace; no interception yet.
  static Result<std::unique_ptr<FlowHost>, net::NetError> create(FlowOwnerLookup& lookup);
  // Removes the interception, ends every flow and joins the I/O thread.
  ~FlowHost();
  FlowHost(const FlowHost&) = delete;
  FlowHost& operator=(const FlowHost&) = delete;

  // nullptr: every flow is declined. Takes effect for flows offered after it returns.
  void setHandler(FlowHandler* handler);
  // Installs (on) or removes (off) the rules and routes that hand flows to the listeners.
  Result<void, net::NetError> intercept(bool on);
  asio::io_context& io() { return io_; }
  std::uint16_t port() const { return port_; }
  // Runs `block` on the I/O thread after everything queued there before it.
  void post(std::function<void()> block) { asio::post(io_, std::move(block)); }

  struct Impl;

 private:
  friend class UdpAppFlow;
  FlowHost(FlowOwnerLookup& lookup);
  void flowClosed(const UdpAppFlow& flow);
  void acceptNext(asio::ip::tcp::acceptor& acceptor);
  void receiveNext(asio::ip::udp::socket& socket);
  void offerTcp(asio::ip::tcp::socket socket);
  void receiveUdp(asio::ip::udp::socket& socket);
  void scheduleSweep();

  asio::io_context io_;
  FlowOwnerLookup& lookup_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veskar::flow
