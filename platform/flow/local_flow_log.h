// The packets the interception logs for new flows to local destinations, read from the kernel's
// packet log (nfnetlink_log): the flows the interception leaves to the system, told to the proxy
// so that it can still count them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/flow/logged_packet.h"
#include "platform/net/net_error.h"
#include "platform/result.h"

struct mnl_socket;

namespace veskar::flow {

class LocalFlowLog {
 public:
  // Joins the log group in the calling thread's network namespace (one reader per group).
  static Result<std::unique_ptr<LocalFlowLog>, net::NetError> open(std::uint16_t group);
  ~LocalFlowLog();
  LocalFlowLog(const LocalFlowLog&) = delete;
  LocalFlowLog& operator=(const LocalFlowLog&) = delete;

  int fd() const;
  // Hands the flow of each logged packet waiting now to `each`, without waiting for more. Packets
  // the kernel dropped while the reader was slow are lost.
  void read(const std::function<void(const LoggedFlow&)>& each);

 private:
  explicit LocalFlowLog(mnl_socket* socket) : socket_(socket) {}
  mnl_socket* socket_;
};

}  // namespace veskar::flow
