// Fuzzes the HTTP/3 frame reader and the stream handling above it: the peer's control and QPACK
// streams and a request stream, fed in two pieces at a fuzzer-chosen split. Whatever the bytes,
// nothing may crash, and the reader must hand out no more DATA payload than it was given.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/h3/frame.h"
#include "transport/h3/session.h"

using namespace veskar::h3;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t split = data[0] % (size - 1);
  const bool server = data[1] & 1;
  std::span<const std::uint8_t> in(data + 2, size - 2);
  auto first = in.subspan(0, std::min(split, in.size()));
  auto second = in.subspan(first.size());

  FrameReader reader;
  std::vector<FrameReader::Event> events;
  if (reader.push(first, events).ok()) (void)reader.push(second, events);
  std::size_t data_bytes = 0;
  for (const auto& e : events) {
    if (e.kind == FrameReader::Event::Kind::DataChunk) data_bytes += e.payload.size();
  }
  if (data_bytes > in.size()) std::abort();

  Session session(server ? Role::server : Role::client);
  if (session.on_uni_stream_data(server ? 2 : 3, first, false).ok()) {
    (void)session.on_uni_stream_data(server ? 2 : 3, second, true);
  }
  MessageReader message(session, 0);
  std::vector<MessageReader::Event> out;
  if (message.push(first, false, out).ok()) (void)message.push(second, true, out);
  return 0;
}
