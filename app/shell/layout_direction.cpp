// The layout direction of the application's language.
#include "app/shell/layout_direction.h"

#include <QLocale>

namespace veskar::LayoutDirection {

Qt::LayoutDirection forLanguages(const QStringList& preferred) {
  const QString first = preferred.isEmpty() ? QStringLiteral("en") : preferred.first();
  // Later languages do not count: "ar" before "en" gives right to left, "en" before "ar" left to
  // right.
  return QLocale(first).textDirection() == Qt::RightToLeft ? Qt::RightToLeft : Qt::LeftToRight;
}

Qt::LayoutDirection app() {
  // A language change while the process runs has no effect here.
  static const Qt::LayoutDirection direction = forLanguages(QLocale::system().uiLanguages());
  return direction;
}

}  // namespace veskar::LayoutDirection
