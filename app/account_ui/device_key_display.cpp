// The shortened device key.
#include "app/account_ui/device_key_display.h"

namespace veskar::device_key_display {

QString shortKey(const QString& key) {
  if (key.size() < kShortenFrom) return key;
  return key.left(kKeptEachEnd) + QChar(0x2026) + key.right(kKeptEachEnd);
}

}  // namespace veskar::device_key_display
