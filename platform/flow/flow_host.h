// The flow host: intercepts other programs' outbound TCP and UDP flows (nftables tproxy to its
// own transparent listeners), finds who opened each, offers it to a handler, and carries the
// flows the handler declines itself over normal routing. Flows are spread over a few I/O threads
// (lanes) so that they run in parallel; owners are looked up and flows offered on threads of
// their own, so a slow answer holds back only the flow it is about.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// The program's side of one intercepted TCP connection; already connected to the program. Its
// socket belongs to one lane: work on it runs on `socket.get_executor()`.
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
// replies written back as coming from those peers. Use on its lane (`executor()`) only.
class UdpAppFlow : public std::enable_shared_from_this<UdpAppFlow> {
 public:
  using ReadHandler = std::function<void(std::vector<Datagram>)>;
  UdpAppFlow(FlowHost& host, asio::any_io_executor lane, FlowEndpoint program);
  ~UdpAppFlow();

  const FlowMetadata& metadata() const { return metadata_; }
  const FlowEndpoint& program() const { return program_; }
  const asio::any_io_executor& executor() const { return lane_; }
  // One read at a time; delivers what waits, or waits. An empty list: the flow has ended.
  void read(ReadHandler handler);
  // Sends `data` to the program as coming from `from`.
  std::error_code write(std::span<const std::uint8_t> data, const FlowEndpoint& from);
  // Ends the flow: a pending read gets an empty list. Later datagrams of the program start a new
  // flow, or, with `discardLater`, are dropped until the program stays quiet for
  // kUdpAppFlowIdle (a flow refused once is not offered again for each datagram).
  void close(bool discardLater = false);

 private:
  friend class FlowHost;
  // From the host's receiving lane.
  bool ended() const;  // closed, and later datagrams start a new flow
  bool closed() const;
  void deliver(Datagram datagram, std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::time_point lastFromProgram() const;

  FlowHost& host_;
  asio::any_io_executor lane_;
  FlowMetadata metadata_;  // set before the flow is offered
  FlowEndpoint program_;
  mutable std::mutex mutex_;  // guards the fields below, shared with the receiving lane
  std::vector<Datagram> waiting_;
  ReadHandler reader_;
  bool closed_ = false;
  bool discarding_ = false;
  std::chrono::steady_clock::time_point lastFromProgram_;
  // The flow's lane only.
  std::map<std::pair<std::vector<std::uint8_t>, std::uint16_t>, UniqueFd> replySockets_;
};

// The answer to one offer, given exactly once from any thread; true: the handler took the flow
// and carries it.
using Verdict = std::function<void(bool taken)>;

class FlowHandler {
 public:
  virtual ~FlowHandler() = default;
  // Called on one of the host's offer threads. Must not wait: answer through `verdict`, now or
  // later. The flow's bytes wait in the kernel until then.
  virtual void newTcpFlow(std::shared_ptr<TcpAppFlow> flow, Verdict verdict) = 0;
  virtual void newUdpFlow(std::shared_ptr<UdpAppFlow> flow, Verdict verdict) = 0;
  // A flow to a local destination, which the interception leaves to the system: each TCP
  // connection, and each UDP socket once per stretch of sending. Told on an offer thread, for
  // counting only.
  virtual void localFlow(const FlowMetadata& metadata) = 0;
};

// A UDP flow that sends nothing for this long ends (a program's socket never says it closed).
inline constexpr std::chrono::seconds kUdpAppFlowIdle{120};
// Datagrams queued for a flow whose reader is slow or not yet decided; beyond it they are dropped.
inline constexpr std::size_t kUdpAppFlowBacklog = 512;
// I/O threads carrying flows: one per core the service may run on, within these bounds. A lane
// is a single thread among the programs' own: with fewer lanes than cores, many flows share the
// few lanes' turns on the processors and queue for them.
inline constexpr std::size_t kMinFlowLanes = 2;
inline constexpr std::size_t kMaxFlowLanes = 16;
std::size_t default_flow_lanes();
// Threads looking up owners (socket tables, /proc) and offering flows.
inline constexpr std::size_t kOfferThreads = 2;

struct FlowHostOptions {
  std::size_t lanes = default_flow_lanes();
};

// Removes the interception a service that ended without stopping it left behind (the table, the
// mark's rule and the loopback route), in the calling thread's network namespace. Without it every
// intercepted program would lose its connections, with nothing listening for them.
Result<void, net::NetError> remove_stale_interception();

class FlowHost {
 public:
  // Listeners and the lanes in the calling thread's network namespace; no interception yet.
  static Result<std::unique_ptr<FlowHost>, net::NetError> create(FlowOwnerLookup& lookup,
                                                                 FlowHostOptions options = {});
  // Removes the interception, ends every flow and joins the threads.
  ~FlowHost();
  FlowHost(const FlowHost&) = delete;
  FlowHost& operator=(const FlowHost&) = delete;

  // nullptr: every flow is declined. Takes effect for flows offered after it returns.
  void setHandler(FlowHandler* handler);
  // Installs (on) or removes (off) the rules and routes that hand flows to the listeners, in the
  // network namespace the host was made in. Not from a lane.
  Result<void, net::NetError> intercept(bool on);
  std::uint16_t port() const { return port_; }
  // Why flows to local destinations are not told to the handler (the packet log could not be
  // read); none when they are.
  const std::optional<net::NetError>& localFlowsUntold() const;
  // Returns once every lane ran what was queued on it before the call. Not from a lane.
  void drain();

  struct Impl;

 private:
  friend class UdpAppFlow;
  explicit FlowHost(FlowOwnerLookup& lookup, FlowHostOptions options);
  asio::io_context& nextLane();
  Result<void, net::NetError> changeInterception(bool on);
  void flowClosed(const UdpAppFlow& flow);
  void acceptNext(asio::ip::tcp::acceptor& acceptor);
  void receiveNext(asio::ip::udp::socket& socket);
  void offerTcp(asio::ip::tcp::socket socket);
  void receiveUdp(asio::ip::udp::socket& socket);
  void scheduleSweep();
  void readLocalFlows();
  Verdict verdictFor(std::function<void()> declined);

  FlowOwnerLookup& lookup_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veskar::flow
