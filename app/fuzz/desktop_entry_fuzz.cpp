// Fuzzes the desktop entry reader: any bytes as an entry, then its name looked up in a few
// locales.
#include <cstdint>
#include <string_view>

#include "app/split/desktop_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entry = veskar::DesktopEntry::parse(text);
  if (!entry) return 0;
  for (std::string_view locale : {"", "de", "pt_BR.UTF-8", "sr_RS@latin", "@", "_.@"})
    (void)entry->value("Name", locale);
  (void)entry->value("Icon");
  return 0;
}
