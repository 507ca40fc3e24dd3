// The request the application hands the privileged install step on its standard input: one JSON
// line naming the signed feed (the envelope as fetched), the release's build and the package's
// length, then exactly that many package bytes. The step takes nothing else from its caller: no
// keys, paths or programs.
//
//   {"build":140,"feed":"<envelope>","length":70000}\n<70000 bytes>
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace veskar::update_step {

struct InstallRequest {
  std::string feed;
  std::int64_t build = 0;
  std::uint64_t length = 0;
  bool operator==(const InstallRequest&) const = default;
};

namespace install_request {

// Largest header line: a feed of 1 MiB with every character escaped stays below it.
inline constexpr std::size_t kMaxHeaderBytes = 8u << 20;
// Largest package taken.
inline constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;

// The header line, newline included.
std::string header(const InstallRequest& request);
// The header line without its newline; refused when it is not exactly the three fields above.
Result<InstallRequest, std::string> parse_header(std::string_view line);

}  // namespace install_request

// Reads a request from a descriptor: the header line, then the package bytes in pieces.
class RequestReader {
 public:
  explicit RequestReader(int fd) : fd_(fd) {}

  Result<InstallRequest, std::string> header();
  // The next piece of the package, at most `limit` bytes; empty at the end of the input; none on
  // a read error.
  std::optional<std::vector<std::uint8_t>> next(std::size_t limit);

 private:
  int fd_;
  std::vector<std::uint8_t> pending_;  // read past the header line
};

}  // namespace veskar::update_step
