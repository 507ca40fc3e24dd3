// Placeholder until the kernel implementation lands.
#include "platform/net/network_settings_applier.h"

#include <cerrno>

namespace veskar::net {

Result<std::unique_ptr<NetworkSettingsApplier>, NetError> make_network_settings_applier(
    NetworkSettingsApplierOptions) {
  return err(NetError{domain::kRtnetlink, ENOSYS, "not built yet"});
}

}  // namespace veskar::net
