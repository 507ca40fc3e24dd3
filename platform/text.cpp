// Unicode White_Space trimming without a Unicode library: the property covers 25 code points.
#include "platform/text.h"

#include <cstdint>

namespace veskar {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Decodes one code point at `pos`; returns its length, or 0 for an invalid sequence.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& out) {
  // Plain char may be signed, and a byte such as 0xc2 would then be negative and pass the test for
  // values below 0x80.
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t b0 = byte(pos);
  std::size_t len;
  char32_t cp;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  } else if ((b0 & 0xe0) == 0xc0) {
    len = 2;
    cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3;
    cp = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    std::uint8_t b = byte(pos + i);
    if ((b & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: for C2 A0, 0x02 shifted by 6 gives 0x80, and the 0x20
    // from the second byte makes it U+00A0.
    cp = cp << 6 | (b & 0x3f);
  }
  // The smallest code point each length may carry, indexed by len. C0 A0 would decode to 0x20 in
  // two bytes, which is below 0x80, so that overlong space is refused.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  out = cp;
  return len;
}

// Start of the code point that ends at `end` (exclusive), or `end` if none is decodable.
std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t start = end;
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    start = end - back;
    if ((static_cast<std::uint8_t>(s[start]) & 0xc0) != 0x80) return start;
  }
  // Only continuation bytes were found; returning `end` makes the trimming loop stop.
  return end;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    std::size_t len = decode_at(text, begin, c);
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  // Text that is all white space has begin at size() by now, so this loop is skipped and the
  // result is empty.
  while (end > begin) {
    std::size_t start = previous_start(text, end);
    if (start == end) break;
    char32_t c;
    std::size_t len = decode_at(text, start, c);
    // The decoded length must reach exactly to `end`. With a space followed by a stray 0xa0, the
    // start found is the space, whose length is 1 while end - start is 2, so nothing is cut.
    if (len != end - start || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c;
    std::size_t len = decode_at(text, pos, c);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

}  // namespace veskar
