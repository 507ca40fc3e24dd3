// Renders a registered view offscreen to an image: the screenshot tool's work, also used by tests.
#pragma once

#include <QDateTime>
#include <QImage>
#include <QJsonObject>
#include <QSize>
#include <QString>

#include "app/ui/view_registry.h"
#include "platform/result.h"

namespace veskar::ui {

struct RenderRequest {
  QString view;
  QJsonObject fixture;
  QString language = QStringLiteral("en");
  bool dark = false;
  QSize size;  // empty: the view's own size
  QDateTime now = QDateTime(QDate(2026, 1, 15), QTime(12, 0), Qt::UTC);
};

// Needs a QGuiApplication on the offscreen platform with the software scene graph (the tool sets
// both up); animations are switched off for the rendering.
Result<QImage, QString> render_view(const ViewRegistry& registry, const RenderRequest& request);

}  // namespace veskar::ui
