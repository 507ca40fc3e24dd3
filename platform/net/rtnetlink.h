// A small rtnetlink client over libmnl: requests answered by an acknowledgement, dumps, and the
// message builder they share. Used by the settings applier and the path monitor.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "platform/net/net_error.h"
#include "platform/result.h"

struct mnl_socket;

namespace veskar::net {

class NetlinkMessage {
 public:
  NetlinkMessage(std::uint16_t type, std::uint16_t flags);
  // The family header right after the netlink header (ifinfomsg, rtmsg ...), zeroed.
  template <class T>
  T* family_header() {
    return static_cast<T*>(extra(sizeof(T)));
  }
  void put(std::uint16_t type, std::span<const std::uint8_t> data);
  void put_u8(std::uint16_t type, std::uint8_t value);
  void put_u32(std::uint16_t type, std::uint32_t value);
  void put_string(std::uint16_t type, std::string_view value);
  nlmsghdr* header() { return header_; }

 private:
  void* extra(std::size_t size);
  alignas(nlmsghdr) std::uint8_t buffer_[4096];
  nlmsghdr* header_;
};

class Rtnetlink {
 public:
  // A socket in the calling thread's network namespace, joined to `groups` (RTMGRP_* bits).
  static Result<std::unique_ptr<Rtnetlink>, NetError> open(unsigned groups = 0);
  ~Rtnetlink();
  Rtnetlink(const Rtnetlink&) = delete;
  Rtnetlink& operator=(const Rtnetlink&) = delete;

  // Sends the message with an acknowledgement asked for; 0 or the kernel's errno.
  int request(NetlinkMessage& message);
  // Sends a dump request and hands each answer to `each`; 0 or an errno.
  int dump(NetlinkMessage& message, const std::function<void(const nlmsghdr*)>& each);
  // Reads what is waiting on a socket joined to groups and hands each message to `each`; 0, or
  // an errno (EAGAIN when nothing waits, ENOBUFS when events were lost).
  int receive_events(const std::function<void(const nlmsghdr*)>& each);
  int fd() const;

 private:
  explicit Rtnetlink(mnl_socket* socket);
  mnl_socket* socket_;
  unsigned portid_;
  unsigned seq_;
};

}  // namespace veskar::net
