// The tunnel device: a TUN interface without packet information headers, owned by the daemon for
// as long as the object lives (the kernel removes it when the descriptor closes).
#pragma once

#include <memory>
#include <string>

#include "platform/net/net_error.h"
#include "platform/net/routing.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace veskar::net {

class TunDevice {
 public:
  // Creates the device in the calling thread's network namespace; non-blocking descriptor.
  static Result<std::unique_ptr<TunDevice>, NetError> create(
      const std::string& name = kTunnelInterface);

  const std::string& name() const { return name_; }
  unsigned index() const { return index_; }
  int fd() const { return fd_.get(); }

 private:
  TunDevice(UniqueFd fd, std::string name, unsigned index)
      : fd_(std::move(fd)), name_(std::move(name)), index_(index) {}
  UniqueFd fd_;
  std::string name_;
  unsigned index_ = 0;
};

}  // namespace veskar::net
