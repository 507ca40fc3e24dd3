// The recovery sheet's one page (number, QR code, how to sign in again), drawn by one painter
// for the preview, the PDF file and the printout.
#pragma once

#include <QRectF>
#include <QString>
#include <QStringList>
#include <optional>

class QPainter;

namespace veskar::recovery_sheet {

// A4 in whole points.
inline constexpr double kPageWidth = 595;
inline constexpr double kPageHeight = 842;

// The sheet's title, localised: the page heading, the PDF title and the print job's name.
QString title();
// The lines printed under the code, localised; the sign-in line names the account page in
// `language` without its scheme.
QStringList lines(const std::optional<QString>& language);

struct PageText {
  QString title;
  QStringList lines;
  bool operator==(const PageText&) const = default;
};

// The text of the page in the application's language, and that language's writing direction.
PageText currentText();
Qt::LayoutDirection currentDirection();

// Paints the page in page units (points, origin top-left, 595 x 842) onto `painter`, white
// background included. `direction` lays the page out from the left or the right; the number
// always reads left to right.
void paintPage(QPainter& painter, const QString& number, const PageText& text,
               Qt::LayoutDirection direction);

// Paints the page scaled to fit `target` (centred), as the preview and the printout do.
void paintPageFitted(QPainter& painter, const QRectF& target, const QString& number,
                     const PageText& text, Qt::LayoutDirection direction);

}  // namespace veskar::recovery_sheet
