// The account number as a QR code: the module matrix libqrencode makes of the payload, and the
// drawing of a matrix as one rectangle per horizontal run of dark modules.
#pragma once

#include <QPainterPath>
#include <QRectF>
#include <QString>
#include <optional>
#include <vector>

class QPainter;

namespace veskar {

// Rows top to bottom, columns left to right; true is a dark module. Square, or empty.
using QrModules = std::vector<std::vector<bool>>;

namespace account_qr {

// What the code carries before the 16 digits; another device's reader keys on it.
inline constexpr char kPayloadPrefix[] = "veskar-account:";
// Light modules added on every side of the symbol.
inline constexpr int kQuietModules = 3;
// Corner radius of the white square behind the modules, in the drawing's units.
inline constexpr double kCornerRadius = 10;

// The payload for a number, or nothing when the number does not normalise.
std::optional<QString> payload(const QString& number);

// The symbol (level M) of the number's payload with three light modules on every side, or
// nothing when the number does not normalise or the encoder fails.
std::optional<QrModules> modules(const QString& number);

// The dark modules as a path inside `rect`: a square of the smaller side, centred, one
// rectangle per horizontal run. An empty matrix gives an empty path.
QPainterPath path(const QrModules& modules, const QRectF& rect);

// Black modules on a white rounded square filling `rect` (the white square alone when the
// matrix is empty).
void paint(QPainter& painter, const QrModules& modules, const QRectF& rect);

}  // namespace account_qr
}  // namespace veskar
