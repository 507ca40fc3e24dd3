// The tunnel device: a TUN interface without packet information headers, owned by the daemon for
// as long as the object lives (the kernel removes it when the descriptor closes). With offloads,
// every packet read or written carries a virtio-net header, reads may be whole segmentation-offload
// runs (tun_splitter) and writes may be merged runs (tun_coalescer).
#pragma once

#include <memory>
#include <string>

#include "platform/net/net_error.h"
#include "platform/net/routing.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace veskar::net {

// Tells a TUN device opened with IFF_VNET_HDR that it may hand over packets with open checksums
// and TCP (and, where the kernel has it, UDP) segmentation-offload runs. Returns the TUN_F_* bits
// set, 0 when the device takes none.
unsigned enable_tun_offloads(int fd);

class TunDevice {
 public:
  // Creates the device in the calling thread's network namespace; non-blocking descriptor.
  static Result<std::unique_ptr<TunDevice>, NetError> create(
      const std::string& name = kTunnelInterface, bool offloads = false);

  const std::string& name() const { return name_; }
  unsigned index() const { return index_; }
  int fd() const { return fd_.get(); }
  // Every packet carries a virtio-net header.
  bool vnet_header() const { return vnet_header_; }
  // The TUN_F_* offloads the device was given.
  unsigned offloads() const { return offloads_; }

 private:
  TunDevice(UniqueFd fd, std::string name, unsigned index, bool vnet_header, unsigned offloads)
      : fd_(std::move(fd)),
        name_(std::move(name)),
        index_(index),
        vnet_header_(vnet_header),
        offloads_(offloads) {}
  UniqueFd fd_;
  std::string name_;
  unsigned index_ = 0;
  bool vnet_header_ = false;
  unsigned offloads_ = 0;
};

}  // namespace veskar::net
