// Byte amounts and rates as the usage views show them: decimal units (1000 per step), whole bytes
// below a kilobyte, more fraction digits for larger units; numbers, units and their plural forms
// in the application's language.
#pragma once

#include <QString>
#include <cstdint>

namespace veskar::byte_count_format {

// A signed count; negative counts read as zero.
QString bytes(std::int64_t count);
// An unsigned counter; values beyond the signed range show as its largest value.
QString amount(std::uint64_t count);
// A rate in bytes per second: non-finite or non-positive rates show as zero, the rest are
// truncated to whole bytes; "/s" follows.
QString rate(double bytes_per_second);

}  // namespace veskar::byte_count_format
