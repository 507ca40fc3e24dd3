// The build of the tunnel service this package installs: what the service reports in its hello
// and what the application compares a running service against.
#pragma once

#include "platform/sysext/sysext_backend.h"

namespace veskar::sysext {

Version packaged_version();

}  // namespace veskar::sysext
