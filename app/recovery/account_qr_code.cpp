// Account-number QR code over libqrencode.
#include "app/recovery/account_qr_code.h"

#include <qrencode.h>

#include <QPainter>
#include <memory>

#include "app/account/account_number.h"

namespace veskar::account_qr {
namespace {

// libqrencode marks a dark module with the lowest bit of its byte.
constexpr unsigned char kDarkBit = 0x01;

// Lets unique_ptr free the symbol with the library's own function on every return from modules().
struct QrCodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

// Normalising first means "1234 5678 1234 5678" and "1234-5678-1234-5678" give the same payload,
// and so the same symbol.
std::optional<QString> payload(const QString& number) {
  const std::optional<QString> digits = normalizeAccountNumber(number);
  if (!digits) return std::nullopt;
  return QLatin1String(kPayloadPrefix) + *digits;
}

std::optional<QrModules> modules(const QString& number) {
  const std::optional<QString> text = payload(number);
  if (!text) return std::nullopt;
  const QByteArray bytes = text->toUtf8();
  // The prefix goes in 8-bit mode and the digits in numeric mode, which keeps the symbol small
  // (version 2) and so readable from paper; a reader hands back the same text.
  std::unique_ptr<QRcode, QrCodeFree> code(
      QRcode_encodeString(bytes.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code || code->width <= 0) return std::nullopt;
  const int n = code->width;
  // A 25-module symbol becomes 25 + 2 * 3 = 31 modules wide.
  const int side = n + 2 * kQuietModules;
  // Every module starts light, and the loops below write only the inner n by n part, so the quiet
  // margin needs no step of its own.
  QrModules out(static_cast<std::size_t>(side), std::vector<bool>(static_cast<std::size_t>(side)));
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      out[static_cast<std::size_t>(r + kQuietModules)]
         [static_cast<std::size_t>(c + kQuietModules)] = (code->data[r * n + c] & kDarkBit) != 0;
    }
  }
  return out;
}

QPainterPath path(const QrModules& modules, const QRectF& rect) {
  QPainterPath out;
  out.setFillRule(Qt::WindingFill);
  // Returns before the division by modules.size() below.
  if (modules.empty()) return out;
  const double side = std::min(rect.width(), rect.height());
  const double cell = side / static_cast<double>(modules.size());
  // Half of the spare length goes on each side: an 80 by 40 rect gives a side of 40 and starts the
  // modules 20 from the left.
  const double x0 = rect.left() + (rect.width() - side) * 0.5;
  const double y0 = rect.top() + (rect.height() - side) * 0.5;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    const std::vector<bool>& row = modules[i];
    std::size_t j = 0;
    while (j < row.size()) {
      if (!row[j]) {
        ++j;
        continue;
      }
      // k stops one past the run's last dark module. A row of dark, light, dark, dark gives j = 0,
      // k = 1 and then j = 2, k = 4, the second rectangle being two cells wide. Drawing a run
      // whole leaves no antialiased edge between its modules.
      std::size_t k = j;
      while (k < row.size() && row[k]) ++k;
      out.addRect(x0 + static_cast<double>(j) * cell, y0 + static_cast<double>(i) * cell,
                  static_cast<double>(k - j) * cell, cell);
      j = k;
    }
  }
  return out;
}

void paint(QPainter& painter, const QrModules& modules, const QRectF& rect) {
  const double side = std::min(rect.width(), rect.height());
  // The same centring as in path(), which then receives this square and adds no further offset, so
  // modules and background line up.
  const QRectF square(rect.left() + (rect.width() - side) * 0.5,
                      rect.top() + (rect.height() - side) * 0.5, side, side);
  painter.save();
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::white);
  painter.drawRoundedRect(square, kCornerRadius, kCornerRadius);
  painter.fillPath(path(modules, square), Qt::black);
  painter.restore();
}

}  // namespace veskar::account_qr
