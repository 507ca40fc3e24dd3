// Reading what a test's programs and peers wrote (logs, ready files, settings).
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace veskar::testing {

// The file's text; empty when it is missing.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace veskar::testing
