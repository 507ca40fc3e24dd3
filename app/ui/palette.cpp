// Colour values of the two palettes; made once, so every screen gets the same values.
#include "app/ui/palette.h"

namespace veskar::ui::palettes {

// Designated initialisers must follow the order of Palette's fields, so moving a field there means
// moving it in both sets. A field left out would be an invalid QColor.
const Palette& light() {
  static const Palette palette{
      .background = QColor(0xF4, 0xF4, 0xF6),
      .surface = QColor(0xFF, 0xFF, 0xFF),
      .text = QColor(0x1C, 0x1C, 0x1E),
      .secondaryText = QColor(0x6C, 0x6C, 0x72),
      .separator = QColor(0xD8, 0xD8, 0xDE),
      .brandOrange = QColor(0xEE, 0x6A, 0x1B),
      .brandGray = QColor(0x86, 0x88, 0x8F),
      .onAccent = QColor(0xFF, 0xFF, 0xFF),
      .success = QColor(0x2E, 0x9E, 0x4F),
      .warning = QColor(0xD9, 0x8E, 0x04),
      .danger = QColor(0xD3, 0x2F, 0x2F),
      .dim = QColor(0, 0, 0, 0x66),
  };
  return palette;
}

// The dim is stronger here than in the light set: black at alpha 0x99 (153 of 255, 60 %) against
// 0x66 (102, 40 %).
const Palette& dark() {
  static const Palette palette{
      .background = QColor(0x17, 0x17, 0x1A),
      .surface = QColor(0x26, 0x26, 0x2B),
      .text = QColor(0xF2, 0xF2, 0xF5),
      .secondaryText = QColor(0xA0, 0xA0, 0xA8),
      .separator = QColor(0x3A, 0x3A, 0x41),
      .brandOrange = QColor(0xFF, 0x84, 0x3A),
      .brandGray = QColor(0x9A, 0x9C, 0xA3),
      .onAccent = QColor(0xFF, 0xFF, 0xFF),
      .success = QColor(0x4C, 0xC2, 0x6C),
      .warning = QColor(0xF2, 0xB1, 0x3A),
      .danger = QColor(0xFF, 0x5F, 0x57),
      .dim = QColor(0, 0, 0, 0x99),
  };
  return palette;
}

bool prefers_dark(const QString& setting, const QColor& desktop_window) {
  // Normalised first, so " Light " counts as "light".
  const QString choice = setting.trimmed().toLower();
  if (choice == QLatin1StringView("dark")) return true;
  if (choice == QLatin1StringView("light")) return false;
  // Any other setting, such as "auto", lands here. lightness() runs from 0 to 255: a window of
  // grey 0x20 gives 32 and is dark, 0xF0 gives 240 and is light. An invalid colour means light.
  return desktop_window.isValid() && desktop_window.lightness() < 128;
}

std::optional<QColor> named(const Palette& p, const QString& name) {
  // Holds pointers into p, so it is built per call. A new Palette field needs a row here to be
  // found by name.
  const std::pair<const char*, const QColor*> table[] = {
      {"background", &p.background},
      {"surface", &p.surface},
      {"text", &p.text},
      {"secondaryText", &p.secondaryText},
      {"separator", &p.separator},
      {"BrandOrange", &p.brandOrange},
      {"BrandGray", &p.brandGray},
      {"onAccent", &p.onAccent},
      {"success", &p.success},
      {"warning", &p.warning},
      {"danger", &p.danger},
      {"dim", &p.dim},
  };
  for (const auto& [key, colour] : table) {
    // Case matters: "BrandOrange" matches, "brandorange" does not.
    if (name == QLatin1StringView(key)) return *colour;
  }
  return std::nullopt;
}

}  // namespace veskar::ui::palettes
