// Symbol names the screens use ("lock.fill", "gearshape", ...) mapped to the module's own SVG
// icons; QML draws them tinted through the image provider "symbol".
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QStringList>
#include <QUrl>

namespace veskar::ui {

class SymbolCatalog : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  // Drawn for a name without an icon: a dashed square with a question mark, easy to spot.
  static constexpr auto kFallback = "questionmark.square.dashed";

  static SymbolCatalog* instance();
  static SymbolCatalog* create(QQmlEngine*, QJSEngine*);

  // Every symbol name with an icon.
  static QStringList names();
  Q_INVOKABLE static bool contains(const QString& name);
  // The resource path of the icon of `name`, or of the fallback.
  static QString path(const QString& name);
  // An image source for QML: the icon of `name` filled with `color`.
  Q_INVOKABLE static QUrl source(const QString& name, const QColor& color);

 private:
  explicit SymbolCatalog(QObject* parent = nullptr) : QObject(parent) {}
};

// The icon drawing in `color`: its black ink becomes the colour, white ink a hole, keeping the
// drawing's coverage as alpha.
QImage tint(const QImage& drawing, const QColor& color);

// "image://symbol/<name>?color=<#rrggbb or #aarrggbb>": the icon rendered at the requested size,
// every painted pixel filled with the colour.
class SymbolImageProvider : public QQuickImageProvider {
 public:
  SymbolImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override;
};

}  // namespace veskar::ui
