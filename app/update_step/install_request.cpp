// The install request's header: written by the application, read strictly by the step.
#include "app/update_step/install_request.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "trust/update_feed.h"

namespace veskar::update_step {
namespace {

using nlohmann::json;

// Read size while looking for the end of the header.
constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

namespace install_request {

// dump() escapes newlines inside strings, so the only raw '\n' is the one appended here, and
// RequestReader::header() relies on that to find the end. dump() throws on a feed that is not
// valid UTF-8.
std::string header(const InstallRequest& request) {
  return json{{"build", request.build}, {"feed", request.feed}, {"length", request.length}}.dump() +
         "\n";
}

Result<InstallRequest, std::string> parse_header(std::string_view line) {
  if (line.size() > kMaxHeaderBytes) return err(std::string("request header too long"));
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, tested on
  // the next line.
  const json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return err(std::string("request is not a JSON object"));
  for (const auto& [key, value] : j.items()) {
    if (key != "build" && key != "feed" && key != "length") {
      return err("request field \"" + key + "\" is not taken");
    }
  }
  auto build = j.find("build");
  auto feed = j.find("feed");
  auto length = j.find("length");
  // The parser marks an integer as unsigned only when it has no minus sign, so -1, 140.0 and "140"
  // are all refused here.
  if (build == j.end() || !build->is_number_unsigned() || feed == j.end() || !feed->is_string() ||
      length == j.end() || !length->is_number_unsigned()) {
    return err(std::string("request lacks build, feed or length"));
  }
  InstallRequest request;
  const auto buildValue = build->get<std::uint64_t>();
  request.length = length->get<std::uint64_t>();
  request.feed = feed->get<std::string>();
  // Checked before the cast, since a larger value would turn negative in the signed field.
  if (buildValue > static_cast<std::uint64_t>(INT64_MAX))
    return err(std::string("build too large"));
  request.build = static_cast<std::int64_t>(buildValue);
  // 1 byte up to and including 1 GiB is taken. Zero is refused.
  if (request.length == 0 || request.length > kMaxPackageBytes) {
    return err(std::string("package length out of range"));
  }
  if (request.feed.size() > update_feed::maxFeedBytes) return err(std::string("feed too large"));
  return request;
}

}  // namespace install_request

// Must be called once, before next(): it reads in chunks, so it usually takes package bytes along
// with the header and leaves them in pending_.
Result<InstallRequest, std::string> RequestReader::header() {
  std::vector<std::uint8_t> line;
  for (;;) {
    std::vector<std::uint8_t> buf(kChunk);
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(std::string("cannot read the request"));
    // Input that ends without a newline is refused even when the text so far is a complete JSON
    // object.
    if (n == 0) return err(std::string("request ends before its header does"));
    buf.resize(static_cast<std::size_t>(n));
    const auto newline = std::find(buf.begin(), buf.end(), '\n');
    // Without a newline in the chunk, `newline` is buf.end() and the whole chunk is appended;
    // otherwise the newline itself is left out.
    line.insert(line.end(), buf.begin(), newline);
    // Checked after each chunk, so `line` never grows by more than one chunk past the limit,
    // however long the input is.
    if (line.size() > install_request::kMaxHeaderBytes) {
      return err(std::string("request header too long"));
    }
    if (newline != buf.end()) {
      pending_.assign(newline + 1, buf.end());
      break;
    }
  }
  return install_request::parse_header(
      std::string_view(reinterpret_cast<const char*>(line.data()), line.size()));
}

std::optional<std::vector<std::uint8_t>> RequestReader::next(std::size_t limit) {
  // Bytes read along with the header come first, or the package would lose its beginning. They are
  // not topped up from the descriptor, so a piece shorter than `limit` does not mean the end.
  if (!pending_.empty()) {
    const std::size_t take = std::min(limit, pending_.size());
    std::vector<std::uint8_t> out(pending_.begin(), pending_.begin() + static_cast<long>(take));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(take));
    return out;
  }
  // `limit` must be above zero: a read of zero bytes returns an empty piece, which callers take
  // for the end of the input.
  std::vector<std::uint8_t> buf(limit);
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
}

}  // namespace veskar::update_step
