// inet_diag requests over NETLINK_SOCK_DIAG: an exact lookup for TCP, a dump for UDP.
#include "platform/flow/sock_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/unique_fd.h"

namespace veskar::flow {
namespace {

// Asks the kernel for the socket at the program's end of a flow and returns its inode and uid. TCP
// sends an exact request and takes the answer, while UDP dumps the sockets of an address family
// and keeps the record with the best score. For an IPv4 flow, TCP turns to the IPv6 table only
// when the IPv4 one has nothing, but UDP dumps both and carries the best score across. Each
// request has its own netlink socket, so answers to different requests cannot mix.
constexpr std::size_t kReceiveBuffer = 32 * 1024;  // several dump messages per read

// Sent as one block of bytes, so the body must directly follow the header, and the header's length
// covers both.
struct Request {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// The socket-side form of an address: IPv4 as is, or IPv4-mapped for a dual-stack IPv6 socket.
void put_address(const IpAddress& address, int family, __be32 out[4]) {
  // Clears all 16 bytes first: IPv4 fills only four of them, and the mapped form needs its first
  // ten to be zero.
  std::memset(out, 0, 16);
  auto bytes = address.bytes();
  if (family == AF_INET) {
    std::memcpy(out, bytes.data(), 4);
  } else if (address.is_v4()) {
    auto* b = reinterpret_cast<std::uint8_t*>(out);
    b[10] = 0xff;
    b[11] = 0xff;
    std::memcpy(b + 12, bytes.data(), 4);
  } else {
    std::memcpy(out, bytes.data(), 16);
  }
}

UniqueFd open_diag_socket() {
  return UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
}

bool send_request(int fd, const Request& request) {
  // The port id stays zero, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                  sizeof kernel) == static_cast<ssize_t>(sizeof request);
}

Request make_request(FlowProtocol protocol, int family, bool dump) {
  Request r{};
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  r.header.nlmsg_seq = 1;
  r.body.sdiag_family = static_cast<std::uint8_t>(family);
  r.body.sdiag_protocol = protocol == FlowProtocol::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
  // With all state bits set, a dump leaves out no socket because of its state.
  r.body.idiag_states = ~0U;
  // The no-cookie value makes the kernel match on addresses and ports alone, as the socket's
  // cookie is not known beforehand.
  r.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

// Reads answers until the kernel is done, handing every socket record to `visit`.
template <class Visit>
void receive(int fd, Visit&& visit) {
  std::vector<char> buffer(kReceiveBuffer);
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // An error ends the reading quietly, and the caller keeps what was visited so far.
    if (n <= 0) return;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return;
      // A message too short for the record is skipped, so visit() never reads past its end.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      visit(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
      // A single answer has no closing NLMSG_DONE, so another recv would block forever.
      if (!(h->nlmsg_flags & NLM_F_MULTI)) return;
    }
  }
}

std::optional<SocketId> tcp_lookup(int family, const FlowEndpoint& source,
                                   const FlowEndpoint& destination) {
  UniqueFd fd = open_diag_socket();
  if (!fd) return std::nullopt;
  Request r = make_request(FlowProtocol::Tcp, family, false);
  r.body.id.idiag_sport = htons(source.port);
  r.body.id.idiag_dport = htons(destination.port);
  put_address(source.address, family, r.body.id.idiag_src);
  put_address(destination.address, family, r.body.id.idiag_dst);
  if (!send_request(fd.get(), r)) return std::nullopt;
  std::optional<SocketId> found;
  receive(fd.get(), [&](const inet_diag_msg& m) {
    // Inode 0 means no open file stands behind the socket, as in TIME_WAIT, so no process could be
    // found for it.
    if (m.idiag_inode != 0) found = SocketId{m.idiag_inode, m.idiag_uid};
  });
  return found;
}

bool all_zero(const std::uint8_t* bytes, std::size_t n) {
  return std::all_of(bytes, bytes + n, [](std::uint8_t b) { return b == 0; });
}

// How well a UDP socket record fits the flow: 0 not at all, higher is more specific.
int udp_fit(const inet_diag_msg& m, int family, const FlowEndpoint& source,
            const FlowEndpoint& destination) {
  if (ntohs(m.id.idiag_sport) != source.port) return 0;
  const std::size_t size = family == AF_INET ? 4 : 16;
  __be32 want_src[4];
  __be32 want_dst[4];
  put_address(source.address, family, want_src);
  put_address(destination.address, family, want_dst);
  const auto* src = reinterpret_cast<const std::uint8_t*>(m.id.idiag_src);
  const auto* dst = reinterpret_cast<const std::uint8_t*>(m.id.idiag_dst);
  // A wildcard bind without a peer scores 1 and an exact local address 2. A matching peer adds 2,
  // so a connected socket scores 3 or 4 and beats an unconnected one on the same port.
  int fit = 1;
  if (std::memcmp(src, want_src, size) == 0) {
    fit += 1;
  } else if (!all_zero(src, size)) {
    return 0;
  }
  // Remote port 0 marks an unconnected socket, which may send to any peer; a connected one must
  // match the flow's destination in full.
  if (m.id.idiag_dport != 0) {
    if (ntohs(m.id.idiag_dport) != destination.port || std::memcmp(dst, want_dst, size) != 0) {
      return 0;
    }
    fit += 2;
  }
  return fit;
}

void udp_dump(int family, const FlowEndpoint& source, const FlowEndpoint& destination,
              std::optional<SocketId>& best, int& best_fit) {
  UniqueFd fd = open_diag_socket();
  if (!fd) return;
  Request r = make_request(FlowProtocol::Udp, family, true);
  if (!send_request(fd.get(), r)) return;
  receive(fd.get(), [&](const inet_diag_msg& m) {
    const int fit = udp_fit(m, family, source, destination);
    // Among equal scores the first record stays, and since best_fit starts at 0, a record that
    // does not fit is never taken.
    if (fit > best_fit && m.idiag_inode != 0) {
      best_fit = fit;
      best = SocketId{m.idiag_inode, m.idiag_uid};
    }
  });
}

}  // namespace

std::optional<SocketId> find_socket(FlowProtocol protocol, const FlowEndpoint& source,
                                    const FlowEndpoint& destination) {
  if (source.address.family() != destination.address.family()) return std::nullopt;
  const bool v4 = source.address.is_v4();
  if (protocol == FlowProtocol::Tcp) {
    if (auto found = tcp_lookup(v4 ? AF_INET : AF_INET6, source, destination)) return found;
    if (v4) return tcp_lookup(AF_INET6, source, destination);
    return std::nullopt;
  }
  std::optional<SocketId> best;
  int best_fit = 0;
  udp_dump(v4 ? AF_INET : AF_INET6, source, destination, best, best_fit);
  // Needed even after a hit: a connected IPv6 socket scoring 4 must win over an IPv4 wildcard bind
  // scoring 1.
  if (v4) udp_dump(AF_INET6, source, destination, best, best_fit);
  return best;
}

}  // namespace veskar::flow
