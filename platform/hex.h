// Lower-case hexadecimal encoding and a strict decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veskar {

std::string hex_encode(std::span<const std::uint8_t> bytes);
// Accepts upper and lower case; refuses odd lengths and non-hex characters.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace veskar
