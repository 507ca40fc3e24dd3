// Text helpers for UTF-8 strings.
#pragma once

#include <string_view>

namespace veskar {

// Removes leading and trailing Unicode White_Space characters (U+0009-000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_whitespace(std::string_view text);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace veskar
