// rtnetlink requests and dumps over libmnl.
#include "platform/net/rtnetlink.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace veskar::net {

namespace {
// Room for one read of a dump: the kernel fills up to 32 KiB per message batch.
constexpr std::size_t kReceiveBufferSize = 32768;
}  // namespace

// Builds rtnetlink messages in a fixed buffer and exchanges them with the kernel over one bound
// socket. A message grows from front to back, because libmnl appends at the current nlmsg_len: the
// family header has to come before the attributes, and everything has to fit in the 4096 bytes of
// buffer_. request() is dump() with an acknowledgement asked for, so both share one send and
// receive loop that matches answers by sequence number and port id. receive_events() reads group
// notifications, which answer no request and are not matched.
NetlinkMessage::NetlinkMessage(std::uint16_t type, std::uint16_t flags) {
  std::memset(buffer_, 0, sizeof buffer_);
  header_ = mnl_nlmsg_put_header(buffer_);
  header_->nlmsg_type = type;
  header_->nlmsg_flags = NLM_F_REQUEST | flags;
}

void* NetlinkMessage::extra(std::size_t size) {
  return mnl_nlmsg_put_extra_header(header_, size);
}

void NetlinkMessage::put(std::uint16_t type, std::span<const std::uint8_t> data) {
  mnl_attr_put(header_, type, data.size(), data.data());
}
void NetlinkMessage::put_u8(std::uint16_t type, std::uint8_t value) {
  mnl_attr_put_u8(header_, type, value);
}
void NetlinkMessage::put_u32(std::uint16_t type, std::uint32_t value) {
  mnl_attr_put_u32(header_, type, value);
}
void NetlinkMessage::put_string(std::uint16_t type, std::string_view value) {
  // A string_view need not end in a zero byte, which mnl_attr_put_strz relies on to find the
  // length.
  std::string copy(value);
  mnl_attr_put_strz(header_, type, copy.c_str());
}

Result<std::unique_ptr<Rtnetlink>, NetError> Rtnetlink::open(unsigned groups) {
  mnl_socket* socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (socket == nullptr) return err(net_error(domain::kRtnetlink, errno, "netlink socket"));
  if (mnl_socket_bind(socket, groups, MNL_SOCKET_AUTOPID) < 0) {
    // Saved first, since closing the socket may overwrite errno.
    int e = errno;
    mnl_socket_close(socket);
    return err(net_error(domain::kRtnetlink, e, "netlink bind"));
  }
  if (groups != 0) {
    // A burst of events must not overflow the socket between two coalesced reads.
    int size = 1 << 20;
    ::setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  return std::unique_ptr<Rtnetlink>(new Rtnetlink(socket));
}

// The socket must already be bound, as binding is what gives it the port id read here.
Rtnetlink::Rtnetlink(mnl_socket* socket)
    : socket_(socket),
      portid_(mnl_socket_get_portid(socket)),
      seq_(static_cast<unsigned>(std::time(nullptr))) {}

Rtnetlink::~Rtnetlink() {
  mnl_socket_close(socket_);
}

int Rtnetlink::fd() const {
  return mnl_socket_get_fd(socket_);
}

namespace {
int call_each(const nlmsghdr* nlh, void* data) {
  (*static_cast<const std::function<void(const nlmsghdr*)>*>(data))(nlh);
  return MNL_CB_OK;
}
}  // namespace

// The acknowledgement is an error message whose code is 0 on success, which ends the loop in
// dump(). A refusal such as -EEXIST makes mnl_cb_run set errno to EEXIST, and that becomes the
// return value.
int Rtnetlink::request(NetlinkMessage& message) {
  std::function<void(const nlmsghdr*)> ignore = [](const nlmsghdr*) {};
  message.header()->nlmsg_flags |= NLM_F_ACK;
  return dump(message, ignore);
}

int Rtnetlink::dump(NetlinkMessage& message, const std::function<void(const nlmsghdr*)>& each) {
  nlmsghdr* nlh = message.header();
  nlh->nlmsg_seq = ++seq_;
  if (mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) < 0) return errno;
  std::vector<std::uint8_t> buffer(kReceiveBufferSize);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    int rc = mnl_cb_run(buffer.data(), n, nlh->nlmsg_seq, portid_, call_each,
                        const_cast<std::function<void(const nlmsghdr*)>*>(&each));
    if (rc == MNL_CB_ERROR) return errno != 0 ? errno : EPROTO;
    // The end-of-dump message or an acknowledgement stops the loop; any other result means more of
    // the answer is still to be read.
    if (rc == MNL_CB_STOP) return 0;
  }
}

int Rtnetlink::receive_events(const std::function<void(const nlmsghdr*)>& each) {
  std::vector<std::uint8_t> buffer(kReceiveBufferSize);
  for (;;) {
    ssize_t n = ::recv(fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Zero for sequence and port id turns off libmnl's matching. The loop leaves through a recv
    // error, so a drained socket shows up as EAGAIN.
    mnl_cb_run(buffer.data(), n, 0, 0, call_each,
               const_cast<std::function<void(const nlmsghdr*)>*>(&each));
  }
}

}  // namespace veskar::net
