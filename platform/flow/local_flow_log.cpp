// nfnetlink_log over libmnl: bind a group, copy the first bytes of each packet, read them.
#include "platform/flow/local_flow_log.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace veskar::flow {
namespace {

constexpr const char* kDomain = "flow";
// Enough of a packet for its IP header (with options or extension headers) and its ports.
constexpr std::uint32_t kCopyRange = 128;
constexpr std::size_t kReceiveBuffer = 65536;

// The default argument reads errno at the call, so call this straight after the failure, or pass
// the code when it was saved earlier.
net::NetError fail(const char* what, int code = errno) {
  return net::NetError{kDomain, code, std::string(what) + ": " + std::strerror(code)};
}

// Sends one configuration message for `group` and waits for its acknowledgement.
int configure(mnl_socket* nl, std::uint16_t group,
              const std::function<void(nlmsghdr*)>& attributes) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_CONFIG;
  // NLM_F_ACK makes the kernel answer on success too; without it the blocking receive below would
  // have nothing to wait for.
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  nlh->nlmsg_seq = static_cast<unsigned>(std::time(nullptr));
  auto* g = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  g->nfgen_family = AF_UNSPEC;
  g->version = NFNETLINK_V0;
  g->res_id = htons(group);
  attributes(nlh);
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return errno;
  ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
  if (n < 0) return errno;
  // A kernel refusal arrives as an error message, which mnl_cb_run turns into -1 with errno set to
  // the kernel's code.
  if (mnl_cb_run(buf.data(), static_cast<std::size_t>(n), nlh->nlmsg_seq, mnl_socket_get_portid(nl),
                 nullptr, nullptr) < 0)
    return errno;
  return 0;
}

// Runs once for each netlink message. It returns MNL_CB_OK even for messages it skips, because a
// stop or error value would end the run and drop the rest of the buffer.
int on_message(const nlmsghdr* nlh, void* data) {
  if ((nlh->nlmsg_type & 0xff) != NFULNL_MSG_PACKET) return MNL_CB_OK;
  const nlattr* payload = nullptr;
  mnl_attr_parse(
      nlh, sizeof(nfgenmsg),
      [](const nlattr* a, void* out) {
        // Keeps a pointer into the receive buffer, not a copy, so the payload must be parsed
        // before the next receive.
        if (mnl_attr_get_type(a) == NFULA_PAYLOAD) *static_cast<const nlattr**>(out) = a;
        return MNL_CB_OK;
      },
      &payload);
  if (payload == nullptr) return MNL_CB_OK;
  auto flow = parse_logged_packet({static_cast<const std::uint8_t*>(mnl_attr_get_payload(payload)),
                                   mnl_attr_get_payload_len(payload)});
  // `data` is the callback given to `read`, passed through libmnl as a plain pointer. Packets that
  // yield no TCP or UDP flow are skipped silently.
  if (flow) (*static_cast<const std::function<void(const LoggedFlow&)>*>(data))(*flow);
  return MNL_CB_OK;
}

}  // namespace

Result<std::unique_ptr<LocalFlowLog>, net::NetError> LocalFlowLog::open(std::uint16_t group) {
  mnl_socket* nl = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (nl == nullptr) return err(fail("packet log socket"));
  // Takes ownership of the socket before the next step can fail, so each early return below closes
  // it.
  std::unique_ptr<LocalFlowLog> log(new LocalFlowLog(nl));
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) return err(fail("packet log bind"));
  // The group must be bound before its mode is set, since the kernel keeps the mode with the bound
  // group.
  int e = configure(nl, group, [](nlmsghdr* nlh) {
    nfulnl_msg_config_cmd cmd{NFULNL_CFG_CMD_BIND};
    mnl_attr_put(nlh, NFULA_CFG_CMD, sizeof cmd, &cmd);
  });
  if (e != 0) return err(fail("packet log group", e));
  e = configure(nl, group, [](nlmsghdr* nlh) {
    nfulnl_msg_config_mode mode{};
    mode.copy_range = htonl(kCopyRange);
    mode.copy_mode = NFULNL_COPY_PACKET;
    mnl_attr_put(nlh, NFULA_CFG_MODE, sizeof mode, &mode);
    // Each packet at once, not batched.
    mnl_attr_put_u32(nlh, NFULA_CFG_QTHRESH, htonl(1));
  });
  if (e != 0) return err(fail("packet log mode", e));
  return log;
}

// Closing the socket also gives up the log group.
LocalFlowLog::~LocalFlowLog() {
  mnl_socket_close(socket_);
}

int LocalFlowLog::fd() const {
  return mnl_socket_get_fd(socket_);
}

void LocalFlowLog::read(const std::function<void(const LoggedFlow&)>& each) {
  std::vector<char> buf(kReceiveBuffer);
  for (;;) {
    // Non-blocking for this call only: the socket itself stays blocking, as `configure` needs.
    // Once the queue is empty the call fails with EAGAIN and the loop ends.
    ssize_t n = ::recv(fd(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;  // ENOBUFS: some were lost
    if (n <= 0) return;
    // Zero for sequence and port id turns off libmnl's matching, as log messages answer no
    // request. One datagram may hold several messages. The const_cast only gets `each` through the
    // void pointer; on_message casts it back to const.
    mnl_cb_run(buf.data(), static_cast<std::size_t>(n), 0, 0, on_message,
               const_cast<std::function<void(const LoggedFlow&)>*>(&each));
  }
}

}  // namespace veskar::flow
