// TUN devices for lab peers: attach to (or create) a layer-3 device without packet information.
#pragma once

#include <string>

#include "platform/result.h"

namespace veskar::lab {

// A non-blocking descriptor of the TUN device `name`; the caller owns it.
Result<int, std::string> open_tun(const std::string& name);

}  // namespace veskar::lab
