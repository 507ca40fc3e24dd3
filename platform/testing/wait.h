// Waiting in tests for something another process or thread does: polls until it holds or the
// limit passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace veskar::testing {

// True once `done` holds; false when it still does not after `limit`.
inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace veskar::testing
