// The application's one font, Inter from Debian's fonts-inter, loaded by file path so that every
// machine renders the same glyphs whatever its fontconfig setup.
#pragma once

namespace veskar::ui {

inline constexpr auto kFontFamily = "Inter";

// Registers the font's faces with Qt and makes it the application font; false when the files
// are missing (texts then fall back to the system's font).
bool load_font();

}  // namespace veskar::ui
