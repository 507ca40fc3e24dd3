// The lab name server's socket and thread.
#include "lab/name_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace veskar::lab {

Result<std::unique_ptr<NameServer>, std::string> NameServer::start(const IpAddress& address,
                                                                   DnsRecords records,
                                                                   std::uint16_t port) {
  sockaddr_storage where{};
  socklen_t length = address.to_sockaddr(port, where);
  // UniqueFd closes the socket on the early error returns below.
  UniqueFd socket(::socket(where.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return err(std::string("socket: ") + std::strerror(errno));
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&where), length) != 0)
    return err("bind " + address.to_string() + ": " + std::strerror(errno));
  // The pipe lets the destructor wake the thread, which otherwise waits in poll() without a
  // timeout.
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return err(std::string("pipe: ") + std::strerror(errno));
  return std::unique_ptr<NameServer>(
      new NameServer(std::move(socket), UniqueFd(pipe[0]), UniqueFd(pipe[1]), std::move(records)));
}

NameServer::NameServer(UniqueFd socket, UniqueFd stop_read, UniqueFd stop_write, DnsRecords records)
    : socket_(std::move(socket)),
      stopRead_(std::move(stop_read)),
      stopWrite_(std::move(stop_write)),
      records_(std::move(records)) {
  // Started in the body, once the initialisers have filled what run() reads.
  thread_ = std::thread([this] { run(); });
}

NameServer::~NameServer() {
  // One byte makes stopRead_ readable and so ends run(); the join must finish before the members
  // that run() uses are destroyed.
  char byte = 0;
  (void)!::write(stopWrite_.get(), &byte, 1);
  thread_.join();
}

void NameServer::run() {
  std::array<std::uint8_t, 1500> buffer;
  for (;;) {
    // Rebuilt each turn with revents at zero, so an interrupted poll() falls through both checks
    // and simply waits again.
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Checked before the socket, so stopping wins over queries still queued.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
    // An empty datagram or a failed receive is skipped and does not end the service.
    if (n <= 0) continue;
    auto answer = dns_answer(std::span(buffer.data(), static_cast<std::size_t>(n)), records_);
    if (!answer) continue;
    ::sendto(socket_.get(), answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from),
             fromLength);
    ++answered_;
  }
}

bool add_dns_record(DnsRecords& records, const std::string& text) {
  auto eq = text.find('=');
  if (eq == 0 || eq == std::string::npos) return false;
  std::string name = text.substr(0, eq);
  // The unsigned char parameter keeps std::tolower defined for bytes above 127.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::vector<IpAddress> addresses;
  std::size_t at = eq + 1;
  while (at <= text.size()) {
    auto comma = text.find(',', at);
    auto address = IpAddress::parse(text.substr(at, comma - at));
    if (!address) return false;
    addresses.push_back(*address);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  // Reached only when every address has parsed, so a bad list leaves records unchanged. A repeated
  // name adds to its earlier addresses.
  auto& entry = records[name];
  entry.insert(entry.end(), addresses.begin(), addresses.end());
  return true;
}

}  // namespace veskar::lab
