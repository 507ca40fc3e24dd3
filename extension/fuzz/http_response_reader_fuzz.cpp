// Fuzzes the token client's HTTP/1.1 answer reader: the input read whole and read in pieces (cut
// where the first bytes say) must come to the same state, status and body, and the body never
// passes its limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "extension/http_response_reader.h"

namespace {

using veskar::HttpResponseReader;

struct Outcome {
  HttpResponseReader::State state;
  int status;
  std::string body;
  bool operator==(const Outcome&) const = default;
};

Outcome finish(HttpResponseReader& reader, bool closed) {
  if (closed) reader.close();
  const bool complete = reader.state() == HttpResponseReader::State::complete;
  return {reader.state(), complete ? reader.status() : 0, complete ? reader.body() : ""};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Byte 0: the body limit and whether the peer closes; byte 1: the largest piece.
  if (size < 2) return 0;
  const std::size_t maxBody = std::size_t{1} << (data[0] & 0x1f);
  const bool closed = (data[0] & 0x80) != 0;
  const std::size_t piece = 1 + data[1] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  HttpResponseReader whole(maxBody);
  whole.feed(bytes);
  HttpResponseReader split(maxBody);
  // Pieces of 1..piece bytes, their lengths drawn from the input itself.
  for (std::size_t at = 0, i = 0; at < bytes.size(); ++i) {
    const auto draw = static_cast<unsigned char>(bytes[i % bytes.size()]);
    const std::size_t n = std::min(bytes.size() - at, 1 + draw % piece);
    split.feed(bytes.substr(at, n));
    at += n;
  }
  const Outcome a = finish(whole, closed);
  const Outcome b = finish(split, closed);
  if (!(a == b) || a.body.size() > maxBody) std::abort();
  return 0;
}
