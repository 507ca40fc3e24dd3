// QPACK wrappers over nghttp3 0.8.
#include "transport/h3/qpack.h"

#include <nghttp3/nghttp3.h>

#include <new>

namespace veskar::h3 {

namespace {

// Releases an nghttp3 buffer allocated by the default allocator.
struct BufGuard {
  nghttp3_buf buf;
  // Initialising nulls the pointers, so the destructor can run on a buffer the encoder never
  // filled, as happens when encode() returns early on an error.
  BufGuard() { nghttp3_buf_init(&buf); }
  ~BufGuard() { nghttp3_buf_free(&buf, nghttp3_mem_default()); }
  // The filled part runs from pos to last. The view borrows the buffer and dies with the guard, so
  // encode() copies it out before returning.
  std::span<const std::uint8_t> bytes() const {
    return {buf.pos, static_cast<std::size_t>(buf.last - buf.pos)};
  }
};

}  // namespace

// The 0 is the hard limit on the dynamic table, which leaves the static table and literals to
// encode with.
QpackEncoder::QpackEncoder() {
  if (nghttp3_qpack_encoder_new(&encoder_, 0, nghttp3_mem_default()) != 0) throw std::bad_alloc();
}

QpackEncoder::~QpackEncoder() {
  nghttp3_qpack_encoder_del(encoder_);
}

// The nva entries only point into `fields`, so `fields` must stay unchanged until the encoder call
// returns. The const_casts are there because nghttp3_nv has non-const pointers.
H3Result<std::vector<std::uint8_t>> QpackEncoder::encode(std::int64_t stream_id,
                                                         const Fields& fields,
                                                         std::string_view sensitive) {
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (const auto& field : fields) {
    nghttp3_nv nv{};
    nv.name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(field.name.data()));
    nv.namelen = field.name.size();
    nv.value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(field.value.data()));
    nv.valuelen = field.value.size();
    // The name is compared exactly, case included, and each field with that name gets the flag. It
    // also tells intermediaries to keep the value out of their tables.
    nv.flags = (!sensitive.empty() && field.name == sensitive) ? NGHTTP3_NV_FLAG_NEVER_INDEX
                                                               : NGHTTP3_NV_FLAG_NONE;
    nva.push_back(nv);
  }
  BufGuard prefix, representations, encoder_stream;
  int rv = nghttp3_qpack_encoder_encode(encoder_, &prefix.buf, &representations.buf,
                                        &encoder_stream.buf, stream_id, nva.data(), nva.size());
  if (rv != 0) return err(H3Error{ErrorCode::InternalError, nghttp3_strerror(rv)});
  // The prefix must come first, since a decoder reads it before any representation. encoder_stream
  // is freed unsent: with a table capacity of 0 there are no insertions to announce.
  std::vector<std::uint8_t> out(prefix.bytes().begin(), prefix.bytes().end());
  out.insert(out.end(), representations.bytes().begin(), representations.bytes().end());
  return out;
}

// A negative result is an nghttp3 error code and is reported as a decoder stream error; otherwise
// it is the number of bytes consumed, which is not needed here.
H3Result<void> QpackEncoder::read_decoder_stream(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  auto n = nghttp3_qpack_encoder_read_decoder(encoder_, bytes.data(), bytes.size());
  if (n < 0) return err(H3Error{ErrorCode::QpackDecoderStreamError, nghttp3_strerror(int(n))});
  return {};
}

QpackDecoder::QpackDecoder() {
  if (nghttp3_qpack_decoder_new(&decoder_, 0, 0, nghttp3_mem_default()) != 0) {
    throw std::bad_alloc();
  }
}

QpackDecoder::~QpackDecoder() {
  nghttp3_qpack_decoder_del(decoder_);
}

// The context holds the parse state of this one section, so each call makes its own and the guard
// frees it on every return.
H3Result<Fields> QpackDecoder::decode(std::int64_t stream_id,
                                      std::span<const std::uint8_t> section) {
  nghttp3_qpack_stream_context* context = nullptr;
  if (nghttp3_qpack_stream_context_new(&context, stream_id, nghttp3_mem_default()) != 0) {
    return err(H3Error{ErrorCode::InternalError, "out of memory"});
  }
  std::unique_ptr<nghttp3_qpack_stream_context, void (*)(nghttp3_qpack_stream_context*)> guard(
      context, nghttp3_qpack_stream_context_del);
  const H3Error failed{ErrorCode::QpackDecompressionFailed, "field section cannot be decoded"};
  Fields fields;
  std::size_t pos = 0;
  for (;;) {
    nghttp3_qpack_nv nv{};
    std::uint8_t flags = 0;
    // Each call emits at most one field and returns the bytes it consumed, so the loop resumes at
    // pos. The final 1 says that no more input follows, which lets the decoder report the end.
    auto n = nghttp3_qpack_decoder_read_request(decoder_, context, &nv, &flags,
                                                section.data() + pos, section.size() - pos, 1);
    if (n < 0) return err(failed);
    pos += static_cast<std::size_t>(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      auto name = nghttp3_rcbuf_get_buf(nv.name);
      auto value = nghttp3_rcbuf_get_buf(nv.value);
      // The strings copy the bytes before the references are dropped. Both references belong to us
      // once a field is emitted and would leak without the decref calls.
      fields.push_back({std::string(reinterpret_cast<const char*>(name.base), name.len),
                        std::string(reinterpret_cast<const char*>(value.base), value.len)});
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
    // Blocked means the section waits for table insertions. With a capacity of 0 none can come, so
    // it fails instead of waiting.
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) return err(failed);
    // A call that neither consumes nor emits would repeat with the same input forever.
    if (n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) return err(failed);
  }
  if (pos != section.size()) return err(failed);
  return fields;
}

H3Result<void> QpackDecoder::read_encoder_stream(std::span<const std::uint8_t> bytes) {
  // An empty span is normal: Session passes one when a chunk ends right after the stream type.
  if (bytes.empty()) return {};
  auto n = nghttp3_qpack_decoder_read_encoder(decoder_, bytes.data(), bytes.size());
  if (n < 0) return err(H3Error{ErrorCode::QpackEncoderStreamError, nghttp3_strerror(int(n))});
  return {};
}

}  // namespace veskar::h3
