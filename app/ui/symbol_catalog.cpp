// Looks icons up among the module's resources and tints them.
#include "app/ui/symbol_catalog.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <QUrlQuery>

namespace veskar::ui {

namespace {

const QString kIconRoot = QStringLiteral(":/qt/qml/Veskar/Ui/icons/");

}  // namespace

QImage tint(const QImage& drawing, const QColor& color) {
  // Straight, unpremultiplied values are needed: premultiplied white at alpha 128 is stored as
  // grey 128 and would count as half ink instead of a hole.
  QImage in = drawing.convertToFormat(QImage::Format_ARGB32);
  QImage out(in.size(), QImage::Format_ARGB32);
  for (int y = 0; y < in.height(); ++y) {
    const auto* src = reinterpret_cast<const QRgb*>(in.constScanLine(y));
    auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < in.width(); ++x) {
      // Black ink is the symbol, white ink a hole in it.
      const int ink = 255 - qGray(src[x]);
      // Coverage, ink and the colour's own alpha multiply, rounding down at each division. Opaque
      // grey 128 has ink 127, giving 127 with an opaque colour and 63 with one of alpha 128.
      const int alpha = qAlpha(src[x]) * ink / 255 * color.alpha() / 255;
      dst[x] = qRgba(color.red(), color.green(), color.blue(), alpha);
    }
  }
  return out;
}

SymbolCatalog* SymbolCatalog::instance() {
  static SymbolCatalog* const object = new SymbolCatalog();  // lives for the whole process
  return object;
}

SymbolCatalog* SymbolCatalog::create(QQmlEngine*, QJSEngine*) {
  QJSEngine::setObjectOwnership(instance(), QJSEngine::CppOwnership);
  return instance();
}

QStringList SymbolCatalog::names() {
  QStringList out;
  for (const QString& file : QDir(kIconRoot).entryList({QStringLiteral("*.svg")}, QDir::Files)) {
    // Cuts just ".svg", since names have dots of their own: "lock.fill.svg" gives "lock.fill".
    out << file.chopped(4);
  }
  // Keeps the list in step with contains(), which denies the fallback too.
  out.removeAll(QString::fromLatin1(kFallback));
  return out;
}

bool SymbolCatalog::contains(const QString& name) {
  // Names are file names: nothing that could leave the icon folder.
  if (name.isEmpty() || name.contains(u'/') || name.startsWith(u'.')) return false;
  // The fallback's own name is refused although its file is there; path() still leads to it.
  return name != QLatin1StringView(kFallback) &&
         QFile::exists(kIconRoot + name + QStringLiteral(".svg"));
}

QString SymbolCatalog::path(const QString& name) {
  return kIconRoot + (contains(name) ? name : QString::fromLatin1(kFallback)) +
         QStringLiteral(".svg");
}

QUrl SymbolCatalog::source(const QString& name, const QColor& color) {
  QUrl url;
  url.setScheme(QStringLiteral("image"));
  url.setHost(QStringLiteral("symbol"));
  url.setPath(u'/' + name);
  QUrlQuery query;
  // HexArgb keeps the colour's alpha. requestImage() undoes the percent-encoding that "#" needs
  // inside a URL.
  query.addQueryItem(QStringLiteral("color"), color.name(QColor::HexArgb));
  url.setQuery(query);
  return url;
}

QImage SymbolImageProvider::requestImage(const QString& id, QSize* size, const QSize& requested) {
  const qsizetype mark = id.indexOf(u'?');
  const QString name = QUrl::fromPercentEncoding(id.left(mark < 0 ? id.size() : mark).toUtf8());
  QColor color(Qt::black);
  if (mark >= 0) {
    const QUrlQuery query(id.mid(mark + 1));
    const QColor parsed(
        QUrl::fromPercentEncoding(query.queryItemValue(QStringLiteral("color")).toUtf8()));
    // A missing or unreadable colour leaves black.
    if (parsed.isValid()) color = parsed;
  }
  QSvgRenderer renderer(SymbolCatalog::path(name));
  QSize target = renderer.defaultSize();
  // With one side requested the icon becomes a square of that side: height 48 alone gives 48 by
  // 48. With neither, the drawing's default size holds.
  if (requested.width() > 0 && requested.height() > 0) {
    target = requested;
  } else if (requested.height() > 0) {
    target = QSize(requested.height(), requested.height());
  } else if (requested.width() > 0) {
    target = QSize(requested.width(), requested.width());
  }
  // Covers a drawing that reports no size, as when the SVG could not be read.
  if (target.isEmpty()) target = QSize(24, 24);
  QImage image(target, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter);
  painter.end();
  // Reports the size drawn, which may differ from the one requested.
  if (size != nullptr) *size = target;
  return tint(image, color);
}

}  // namespace veskar::ui
