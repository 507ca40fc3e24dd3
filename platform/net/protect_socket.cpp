// Socket marking for the daemon's own traffic.
#include "platform/net/protect_socket.h"

#include <sys/socket.h>

#include "platform/net/routing.h"

namespace veskar::net {

bool protect_socket(int fd) {
  unsigned mark = kProtectedMark;
  return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
}

}  // namespace veskar::net
