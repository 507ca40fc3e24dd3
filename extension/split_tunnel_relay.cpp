// Relay socket binding, error texts and the proxy's logger.
#include "extension/split_tunnel_relay.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/flow/interception_rules.h"
#include "platform/ip_address.h"
#include "platform/net/routing.h"

namespace veskar::extension {

const log::Logger& splitLog() {
  static const log::Logger logger(kSplitLogSubsystem, kSplitLogCategory);
  return logger;
}

std::error_code RelayBind::apply(int fd) const {
  // Has to be called directly after the failed system call, before anything else can overwrite
  // errno.
  auto fail = [] { return std::error_code(errno, std::generic_category()); };
  // The physical path must also skip the tunnel table; the others follow normal routing.
  unsigned mark = kind == Kind::interface ? net::kProtectedMark : flow::kPassThroughMark;
  // The mark, like the device and address below, takes part in route selection, so it must be set
  // before the socket connects.
  if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return fail();
  if (kind == Kind::interface) {
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, value.c_str(),
                   static_cast<socklen_t>(value.size())) != 0)
      return fail();
  } else if (kind == Kind::localAddress) {
    // Text that is no IP address sets no errno, hence the explicit error code. Port 0 leaves the
    // choice of local port to the kernel.
    auto address = IpAddress::parse(value);
    if (!address) return std::make_error_code(std::errc::invalid_argument);
    sockaddr_storage sa{};
    unsigned len = address->to_sockaddr(0, sa);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) return fail();
  }
  return {};
}

std::string networkErrorText(const std::error_code& error) {
  // Both categories carry errno values on Linux, so a refused connection reads "posix 111". Asio's
  // own conditions, such as end of file, belong to another category and read "other".
  if (error.category() == std::generic_category() || error.category() == std::system_category())
    return "posix " + std::to_string(error.value());
  return "other";
}

}  // namespace veskar::extension
