// Where the network layers deliver completions and updates: a serial queue, a test executor.
#pragma once

#include <functional>

namespace veskar::net {

// Runs a block later, never inline on the caller's stack.
using Executor = std::function<void(std::function<void()>)>;

}  // namespace veskar::net
