// Keeps a socket of the daemon out of the tunnel: its mark sends it past the tunnel table and
// through the kill switch. Without it relay traffic would loop into the tunnel.
#pragma once

#include <functional>

namespace veskar::net {

// Sets SO_MARK to kProtectedMark; false when that failed (errno tells why).
bool protect_socket(int fd);

// The seam providers are given, so tests can answer without privileges.
using SocketProtector = std::function<bool(int fd)>;

}  // namespace veskar::net
