// One libnftables transaction in the calling thread's network namespace: the kill switch's and
// the split-tunnelling interception's tables are loaded and removed through it.
#pragma once

#include <string>

#include "platform/net/net_error.h"
#include "platform/result.h"

namespace veskar::net {

// Runs the commands; their output on success, the error text (prefixed by `what`) otherwise.
Result<std::string, NetError> run_nftables(const std::string& commands, const char* what);

}  // namespace veskar::net
