// Placeholder until the kernel implementation lands.
#include "platform/net/kill_switch.h"

#include <cerrno>

namespace veskar::net {

Result<std::unique_ptr<KillSwitch>, NetError> make_kill_switch() {
  return err(NetError{domain::kNftables, ENOSYS, "not built yet"});
}

}  // namespace veskar::net
