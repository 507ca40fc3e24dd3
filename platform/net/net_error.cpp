// NetError construction from errno values.
#include "platform/net/net_error.h"

#include <cstring>

namespace veskar::net {

NetError net_error(const char* domain, int code, const std::string& what) {
  return NetError{domain, code, what + ": " + std::strerror(code)};
}

}  // namespace veskar::net
