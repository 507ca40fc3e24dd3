// The light and dark colour sets of the application, with the brand colours "BrandOrange"
// (accent) and "BrandGray" (neutral).
#pragma once

#include <QColor>
#include <QString>
#include <optional>

namespace veskar::ui {

struct Palette {
  QColor background;     // window
  QColor surface;        // cards, sheets, rows
  QColor text;           // primary text
  QColor secondaryText;  // captions, subtitles
  QColor separator;
  QColor brandOrange;  // accent: prominent buttons, selection, connected state
  QColor brandGray;    // neutral: idle and transitional states
  QColor onAccent;     // text on a brand-orange fill
  QColor success;
  QColor warning;
  QColor danger;
  QColor dim;  // behind sheets and alerts

  bool operator==(const Palette&) const = default;
};

namespace palettes {

const Palette& light();
const Palette& dark();
// Whether the dark palette applies: "dark"/"light" in the VESKAR_APPEARANCE setting wins;
// otherwise the desktop's window colour decides (dark below half lightness).
bool prefers_dark(const QString& setting, const QColor& desktop_window);
// A named colour of the palette ("BrandOrange", "BrandGray", "background" ...), if it has one.
std::optional<QColor> named(const Palette& palette, const QString& name);

}  // namespace palettes

}  // namespace veskar::ui
