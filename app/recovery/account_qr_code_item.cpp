// Qt Quick item over the QR module matrix.
#include "app/recovery/account_qr_code_item.h"

#include <QPainter>

namespace veskar {

// Encodes the matrix when the number changes and paints from the stored copy, so a repaint does
// not encode again.
AccountQRCodeItem::AccountQRCodeItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void AccountQRCodeItem::setNumber(const QString& number) {
  if (number == number_) return;
  number_ = number;
  // Set before numberChanged is emitted, because hasCode reads modules_ when that signal arrives.
  modules_ = account_qr::modules(number_).value_or(QrModules{});
  update();
  Q_EMIT numberChanged();
}

void AccountQRCodeItem::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  account_qr::paint(*painter, modules_, QRectF(0, 0, width(), height()));
}

}  // namespace veskar
