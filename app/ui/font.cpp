// Registers the Inter faces the screens use and sets the application font.
#include "app/ui/font.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>

namespace veskar::ui {

// The static initialiser registers the faces on the first call alone; later calls reuse its result
// and set the font again. One registered face is enough for true.
bool load_font() {
  static const bool loaded = [] {
    bool any = false;
    for (const char* face : {"Regular", "Medium", "SemiBold", "Bold"}) {
      const QString path = QStringLiteral("/usr/share/fonts/opentype/inter/Inter-%1.otf")
                               .arg(QLatin1StringView(face));
      // Registration stays left of ||, or the first success would short-circuit the remaining
      // faces.
      any = QFontDatabase::addApplicationFont(path) >= 0 || any;
    }
    return any;
  }();
  if (loaded) {
    QFont font(QString::fromLatin1(kFontFamily));
    font.setPixelSize(14);
    font.setHintingPreference(QFont::PreferNoHinting);
    QGuiApplication::setFont(font);
  }
  return loaded;
}

}  // namespace veskar::ui
