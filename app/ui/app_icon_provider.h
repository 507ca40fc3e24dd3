// Other programs' icons for QML, as their desktop entries name them: "image://appicon/<name>" is
// the icon theme's icon of that name, "image://appicon/<absolute path>" the image file itself.
#pragma once

#include <QQuickImageProvider>

namespace veskar::ui {

class AppIconProvider : public QQuickImageProvider {
 public:
  AppIconProvider() : QQuickImageProvider(QQuickImageProvider::Pixmap) {}
  // A null pixmap when there is no such icon: the view draws its own symbol then.
  QPixmap requestPixmap(const QString& id, QSize* size, const QSize& requested) override;
};

}  // namespace veskar::ui
