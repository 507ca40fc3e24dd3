// Placeholder until the kernel implementation lands.
#include "platform/net/memory_pressure.h"

#include <cerrno>

namespace veskar::net {

Result<std::unique_ptr<MemoryPressureSource>, NetError> make_memory_pressure_source(
    const std::filesystem::path&) {
  return err(NetError{domain::kPressure, ENOSYS, "not built yet"});
}

}  // namespace veskar::net
