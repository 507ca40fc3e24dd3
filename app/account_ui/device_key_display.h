// How a device's WireGuard key is shown in the devices list.
#pragma once

#include <QString>

namespace veskar::device_key_display {

// Keys shorter than this are shown whole.
constexpr qsizetype kShortenFrom = 11;
// Characters kept at each end of a shortened key.
constexpr qsizetype kKeptEachEnd = 4;

// The key itself, or its first and last four characters around "…".
QString shortKey(const QString& key);

}  // namespace veskar::device_key_display
