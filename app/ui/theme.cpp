// The process-wide look shared by C++ and every QML engine.
#include "app/ui/theme.h"

#include "app/ui/font.h"

namespace veskar::ui {

Theme* Theme::instance() {
  static Theme* const object = new Theme();  // lives for the whole process
  return object;
}

Theme* Theme::create(QQmlEngine*, QJSEngine*) {
  QJSEngine::setObjectOwnership(instance(), QJSEngine::CppOwnership);
  return instance();
}

void Theme::setDark(bool dark) {
  if (dark_ == dark) return;
  dark_ = dark;
  Q_EMIT paletteChanged();
}

void Theme::setAnimations(bool on) {
  if (animations_ == on) return;
  animations_ = on;
  Q_EMIT animationsChanged();
}

QColor Theme::color(const QString& name) const {
  return palettes::named(palette(), name).value_or(QColor(Qt::transparent));
}

QString Theme::fontFamily() const {
  return QString::fromLatin1(kFontFamily);
}

}  // namespace veskar::ui
