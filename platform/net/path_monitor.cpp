// Placeholder until the kernel implementation lands.
#include "platform/net/path_monitor.h"

#include <cerrno>

namespace veskar::net {

Result<std::unique_ptr<PathMonitor>, NetError> make_path_monitor(std::chrono::milliseconds) {
  return err(NetError{domain::kRtnetlink, ENOSYS, "not built yet"});
}

}  // namespace veskar::net
