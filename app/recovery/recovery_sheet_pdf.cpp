// PDF rendering of the recovery sheet through QPdfWriter.
#include "app/recovery/recovery_sheet_pdf.h"

#include <QBuffer>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QRegularExpression>

namespace veskar::recovery_sheet {
namespace {

// One device unit per point, so the page is drawn in points.
constexpr int kPdfResolution = 72;

// Values a reader could date or trace the file by, as the writer spells them.
constexpr const char* kMetadataPatterns[] = {
    R"(/CreationDate\s*\([^)]*\))",
    R"(/ModDate\s*\([^)]*\))",
    R"(/Producer\s*\((?:\\.|[^\\)])*\))",
};

}  // namespace

// Draws into memory. The inner scope ends the writer and the buffer before `bytes` is examined,
// and the painter is declared last so that an early return destroys it before the writer it paints
// on.
std::optional<QByteArray> drawPdf(const QString& number, const PageText& text,
                                  Qt::LayoutDirection direction) {
  QByteArray bytes;
  {
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly)) return std::nullopt;
    QPdfWriter writer(&buffer);
    writer.setResolution(kPdfResolution);
    // Zero margins put the painter's origin at the corner of the sheet, where paintPage expects
    // it; the visible border comes from the layout's own margin.
    writer.setPageLayout(QPageLayout(QPageSize(QSizeF(kPageWidth, kPageHeight), QPageSize::Point,
                                               QString(), QPageSize::ExactMatch),
                                     QPageLayout::Portrait, QMarginsF()));
    writer.setTitle(text.title);
    // Creator is not among the blanked patterns, so it is emptied at the source.
    writer.setCreator(QString());
    QPainter painter;
    if (!painter.begin(&writer)) return std::nullopt;
    paintPage(painter, number, text, direction);
    if (!painter.end()) return std::nullopt;
  }
  if (bytes.isEmpty()) return std::nullopt;
  return bytes;
}

std::optional<QByteArray> renderPdf(const QString& number, const PageText& text,
                                    Qt::LayoutDirection direction) {
  std::optional<QByteArray> bytes = drawPdf(number, text, direction);
  if (!bytes) return std::nullopt;
  return stripPdfMetadata(*bytes);
}

std::optional<QByteArray> renderPdf(const QString& number) {
  return renderPdf(number, currentText(), currentDirection());
}

// Latin-1 maps each byte to one character and back, so match positions are byte positions. The key
// is blanked along with its value: the 12 bytes of `/ModDate (x)` become 12 spaces.
QByteArray stripPdfMetadata(const QByteArray& pdf) {
  QString text = QString::fromLatin1(pdf);
  for (const char* pattern : kMetadataPatterns) {
    const QRegularExpression expression{QString::fromLatin1(pattern)};
    if (!expression.isValid()) continue;
    QList<QRegularExpressionMatch> matches;
    // Matches are collected before the text changes, and replacements of equal length keep the
    // remaining positions valid.
    for (auto it = expression.globalMatch(text); it.hasNext();) matches.append(it.next());
    for (auto m = matches.crbegin(); m != matches.crend(); ++m) {
      if (m->capturedStart() < 0 || m->capturedEnd() > text.size()) continue;
      text.replace(m->capturedStart(), m->capturedLength(), QString(m->capturedLength(), u' '));
    }
  }
  const QByteArray out = text.toLatin1();
  // A changed length would break the offsets in the cross-reference table, so the input is
  // returned instead.
  return out.size() == pdf.size() ? out : pdf;
}

}  // namespace veskar::recovery_sheet
