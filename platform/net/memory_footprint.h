// The process's memory footprint: anonymous and shared memory it holds plus what of it is swapped
// out, in bytes, from /proc/self/status.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace veskar::net {

// nullopt when the file cannot be read or lacks the fields.
std::optional<std::uint64_t> memory_footprint();
// RssAnon + RssShmem + VmSwap of a status file's text.
std::optional<std::uint64_t> parse_memory_footprint(std::string_view status);

// The seam the memory gauge is given.
using FootprintReader = std::function<std::optional<std::uint64_t>()>;

}  // namespace veskar::net
