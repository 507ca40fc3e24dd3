// Frame reader: frames split at every byte boundary, DATA streaming, limits.
#include "transport/h3/frame.h"

#include <gtest/gtest.h>

namespace veskar::h3 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = FrameReader::Event::Kind;

// Checks the varint helpers and the frame reader on bytes built with the module's own writers. One
// fixture stream is cut into pieces of every size and must give the same frames, data and end
// marks each time. The last test covers the size limit, which applies to buffered frames but not
// to DATA.
TEST(H3Varint, RoundTripsAndReadsNonMinimalForms) {
  for (std::uint64_t v : std::initializer_list<std::uint64_t>{
           0ull, 37ull, 63ull, 64ull, 15293ull, 16383ull, 16384ull, 494878333ull,
           151288809941952652ull, (std::uint64_t{1} << 62) - 1}) {
    Bytes out;
    append_varint(out, v);
    EXPECT_EQ(out.size(), varint_length(v));
    std::size_t pos = 0;
    EXPECT_EQ(read_varint(out, pos), v);
    EXPECT_EQ(pos, out.size());
  }
  // The top bits 01 announce two bytes, leaving 0x0025 = 37, a value that would also fit in one
  // byte.
  Bytes two_byte{0x40, 0x25};
  std::size_t pos = 0;
  EXPECT_EQ(read_varint(two_byte, pos), 37u);
  // 0x80 announces four bytes but two are present, so the read fails and `pos` must stay put.
  Bytes cut{0x80, 0x01};
  pos = 0;
  EXPECT_FALSE(read_varint(cut, pos));
  EXPECT_EQ(pos, 0u);
}

// 23 bytes in all: a buffered frame, a skipped one, DATA with and without payload, and a buffered
// frame at the end.
Bytes frames_fixture() {
  Bytes in;
  append_frame_header(in, kFrameHeaders, 3);
  in.insert(in.end(), {1, 2, 3});
  append_frame_header(in, 0x21, 4);  // reserved (GREASE) type: skipped
  in.insert(in.end(), {9, 9, 9, 9});
  append_frame_header(in, kFrameData, 5);
  in.insert(in.end(), {10, 11, 12, 13, 14});
  append_frame_header(in, kFrameData, 0);
  append_frame_header(in, kFrameGoaway, 1);
  in.push_back(0);
  return in;
}

TEST(H3FrameReader, SameEventsWhateverTheSplit) {
  Bytes in = frames_fixture();
  for (std::size_t step = 1; step <= in.size(); ++step) {
    FrameReader reader;
    std::vector<FrameReader::Event> events;
    for (std::size_t pos = 0; pos < in.size(); pos += step) {
      auto piece = std::span<const std::uint8_t>(in).subspan(pos, std::min(step, in.size() - pos));
      ASSERT_TRUE(reader.push(piece, events).ok());
    }
    EXPECT_TRUE(reader.at_boundary());
    Bytes data;
    std::vector<std::uint64_t> frames;
    int data_ends = 0;
    for (auto& e : events) {
      if (e.kind == Kind::Frame) frames.push_back(e.type);
      if (e.kind == Kind::DataChunk) data.insert(data.end(), e.payload.begin(), e.payload.end());
      if (e.kind == Kind::DataEnd) ++data_ends;
    }
    EXPECT_EQ(frames, (std::vector<std::uint64_t>{kFrameHeaders, kFrameGoaway})) << step;
    // Chunks are joined before comparing, because their number depends on the step.
    EXPECT_EQ(data, (Bytes{10, 11, 12, 13, 14})) << step;
    // The empty DATA frame gives no chunk but still its own DataEnd, so two are expected.
    EXPECT_EQ(data_ends, 2) << step;
    EXPECT_EQ(events.front().payload, (Bytes{1, 2, 3}));
  }
}

TEST(H3FrameReader, RefusesOversizedBufferedFrameAtOnce) {
  Bytes in;
  // Only the header is pushed: the refusal must not wait for payload.
  append_frame_header(in, kFrameHeaders, kMaxBufferedFramePayload + 1);
  FrameReader reader;
  std::vector<FrameReader::Event> events;
  auto r = reader.push(in, events);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::ExcessiveLoad);
  // A DATA frame of any size streams.
  Bytes data;
  append_frame_header(data, kFrameData, 1ull << 40);
  data.push_back(7);
  FrameReader streaming;
  EXPECT_TRUE(streaming.push(data, events).ok());
  // One byte of 2^40 has arrived, so the reader is still inside the frame.
  EXPECT_FALSE(streaming.at_boundary());
}

}  // namespace
}  // namespace veskar::h3
