// QPACK field-section coding on nghttp3's encoder and decoder, with no dynamic table: header
// blocks never wait on the encoder stream, and neither QPACK stream carries instructions.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "transport/h3/frame.h"
#include "transport/h3/headers.h"

struct nghttp3_qpack_encoder;
struct nghttp3_qpack_decoder;

namespace veskar::h3 {

class QpackEncoder {
 public:
  QpackEncoder();
  ~QpackEncoder();
  QpackEncoder(const QpackEncoder&) = delete;
  QpackEncoder& operator=(const QpackEncoder&) = delete;

  // The encoded field section (prefix and representations) of `fields`; fields named in
  // `sensitive` are marked never-indexed.
  H3Result<std::vector<std::uint8_t>> encode(std::int64_t stream_id, const Fields& fields,
                                             std::string_view sensitive = {});
  // Bytes of the peer's QPACK decoder stream.
  H3Result<void> read_decoder_stream(std::span<const std::uint8_t> bytes);

 private:
  nghttp3_qpack_encoder* encoder_ = nullptr;
};

class QpackDecoder {
 public:
  QpackDecoder();
  ~QpackDecoder();
  QpackDecoder(const QpackDecoder&) = delete;
  QpackDecoder& operator=(const QpackDecoder&) = delete;

  // Decodes one whole field section. A section that refers to the dynamic table fails with
  // QPACK_DECOMPRESSION_FAILED: we announced a capacity of 0.
  H3Result<Fields> decode(std::int64_t stream_id, std::span<const std::uint8_t> section);
  // Bytes of the peer's QPACK encoder stream.
  H3Result<void> read_encoder_stream(std::span<const std::uint8_t> bytes);

 private:
  nghttp3_qpack_decoder* decoder_ = nullptr;
};

}  // namespace veskar::h3
