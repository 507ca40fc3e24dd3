// Waiting in tests for something another process or thread does: polls until it holds or the
// limit passes.
#pragma once

#include <chrono>
#include <filesystem>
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

// True once `path` exists and is not empty (a peer's ready file, say).
inline bool wait_for_file(const std::filesystem::path& path,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return wait_for(
      [&] {
        std::error_code ec;
        return std::filesystem::file_size(path, ec) > 0 && !ec;
      },
      limit);
}

}  // namespace veskar::testing
