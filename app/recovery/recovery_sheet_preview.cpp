// Preview of the recovery sheet.
#include "app/recovery/recovery_sheet_preview.h"

#include <QPainter>

#include "app/recovery/recovery_sheet_page.h"

namespace veskar {
namespace {

// The shadow: black at 15 % spread over a few pixels, 2 pixels down.
constexpr double kShadowOpacity = 0.15;
// Doubles as the margin kept free on each side and as the number of stacked rectangles in paint(),
// so a larger value also shrinks the page.
constexpr int kShadowRadius = 6;
constexpr double kShadowOffset = 2;

}  // namespace

RecoverySheetPreview::RecoverySheetPreview(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void RecoverySheetPreview::setNumber(const QString& number) {
  // An unchanged number causes neither a repaint nor a signal, so QML bindings on it are not run
  // again.
  if (number == number_) return;
  number_ = number;
  update();
  Q_EMIT numberChanged();
}

void RecoverySheetPreview::paint(QPainter* painter) {
  using namespace recovery_sheet;
  // Room for the shadow on every side.
  const QRectF area = QRectF(0, 0, width(), height())
                          .adjusted(kShadowRadius, kShadowRadius, -kShadowRadius, -kShadowRadius);
  const double scale = std::min(area.width() / kPageWidth, area.height() / kPageHeight);
  // An item 12 pixels wide or high, or less, has no room left inside the margins and draws
  // nothing.
  if (scale <= 0) return;
  const QSizeF page(kPageWidth * scale, kPageHeight * scale);
  const QRectF paper(area.center().x() - page.width() / 2, area.center().y() - page.height() / 2,
                     page.width(), page.height());
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(Qt::NoPen);
  // Six translucent rectangles, the widest first, overlap towards the paper. Each has an alpha of
  // 0.15 / 6 = 0.025, so the shade fades outwards from about 14 % where all six lie on each other.
  for (int i = kShadowRadius; i > 0; --i) {
    QColor shade(0, 0, 0);
    shade.setAlphaF(kShadowOpacity / kShadowRadius);
    painter->setBrush(shade);
    painter->drawRoundedRect(paper.translated(0, kShadowOffset).adjusted(-i, -i, i, i), i, i);
  }
  paintPageFitted(*painter, paper, number_, currentText(), currentDirection());
}

}  // namespace veskar
