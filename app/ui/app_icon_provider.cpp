// Icons through Qt's icon theme look-up (the XDG icon folders) or from an absolute path.
#include "app/ui/app_icon_provider.h"

#include <QIcon>
#include <QUrl>

namespace veskar::ui {

namespace {

// Asked without a size: the size of a list row's icon.
constexpr int kDefaultSide = 32;

}  // namespace

QPixmap AppIconProvider::requestPixmap(const QString& id, QSize* size, const QSize& requested) {
  const QString name = QUrl::fromPercentEncoding(id.toUtf8());
  const QIcon icon = name.startsWith(u'/') ? QIcon(name) : QIcon::fromTheme(name);
  QSize target = requested;
  if (target.width() <= 0) target.setWidth(target.height() > 0 ? target.height() : kDefaultSide);
  if (target.height() <= 0) target.setHeight(target.width());
  const QPixmap pixmap = icon.isNull() ? QPixmap() : icon.pixmap(target);
  if (size) *size = pixmap.size();
  return pixmap;
}

}  // namespace veskar::ui
