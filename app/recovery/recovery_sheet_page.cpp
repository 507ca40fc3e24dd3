// Layout of the recovery sheet: a column at the page's leading edge with fixed gaps.
#include "app/recovery/recovery_sheet_page.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include "app/account/account_number.h"
#include "app/recovery/account_qr_code.h"
#include "app/settings/site_links.h"
#include "app/ui/l10n.h"

namespace veskar::recovery_sheet {
namespace {

// Page geometry in points.
constexpr double kMargin = 56;
constexpr double kMarkHeight = 34;
constexpr double kTitleGap = 36;
constexpr double kNumberGap = 28;
constexpr double kCodeGap = 28;
constexpr double kCodeSide = 200;
constexpr double kLinesGap = 32;
constexpr double kLineSpacing = 10;
// Font sizes in points.
constexpr int kTitleSize = 26;
constexpr int kNumberSize = 30;
constexpr int kLineSize = 15;
// The product name beside the mark: 0.8 of the mark's height, 0.3 of it apart.
constexpr double kNameScale = 0.8;
constexpr double kNameGapScale = 0.3;
// The brand mark the application's views show.
constexpr char kMarkResource[] = ":/qt/qml/Veskar/Ui/images/veskar-mark.svg";
// Bullet, two spaces, then the line.
constexpr char16_t kBullet = u'\u2022';

QFont systemFont(int pixels, QFont::Weight weight) {
  QFont f = QGuiApplication::font();
  f.setPixelSize(pixels);
  f.setWeight(weight);
  return f;
}

QFont monospacedFont(int pixels, QFont::Weight weight) {
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPixelSize(pixels);
  f.setWeight(weight);
  return f;
}

// The product mark as vectors, so the PDF and the printout stay sharp.
void paintMark(QPainter& painter, const QRectF& box) {
  QSvgRenderer mark(QString::fromLatin1(kMarkResource));
  if (!mark.isValid()) return;
  mark.setAspectRatioMode(Qt::KeepAspectRatio);
  mark.render(&painter, box);
}

// Absolute, because Qt mirrors a plain left or right alignment in right-to-left text.
Qt::Alignment leadingEdge(Qt::LayoutDirection direction) {
  return Qt::AlignAbsolute | (direction == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
}

// The number as the page shows it: grouped digits, or the text as given when it is no number.
QString shownNumber(const QString& number) {
  return groupAccountNumber(normalizeAccountNumber(number).value_or(number));
}

// Draws `text` in one line at the top of `y`, from the leading edge of the content box; returns
// the height used.
double drawLine(QPainter& painter, const QString& text, const QFont& font, double y,
                Qt::LayoutDirection direction, Qt::LayoutDirection textDirection) {
  painter.setFont(font);
  const QFontMetricsF metrics(font);
  const QRectF box(kMargin, y, kPageWidth - 2 * kMargin, metrics.height());
  QTextOption option(leadingEdge(direction));
  option.setTextDirection(textDirection);
  option.setWrapMode(QTextOption::NoWrap);
  painter.drawText(box, text, option);
  return metrics.height();
}

// Draws a wrapping paragraph in the content box; returns the height used.
double drawParagraph(QPainter& painter, const QString& text, const QFont& font, double y,
                     Qt::LayoutDirection direction) {
  painter.setFont(font);
  const double width = kPageWidth - 2 * kMargin;
  QTextOption option(leadingEdge(direction));
  option.setTextDirection(direction);
  option.setWrapMode(QTextOption::WordWrap);
  const QRectF bounds = painter.boundingRect(QRectF(kMargin, y, width, kPageHeight), text, option);
  painter.drawText(QRectF(kMargin, y, width, bounds.height()), text, option);
  return bounds.height();
}

}  // namespace

QString title() {
  // Title of the printable recovery sheet (PDF).
  return ui::tr_text(QStringLiteral("VESKAR recovery sheet"));
}

QStringList lines(const std::optional<QString>& language) {
  const QUrl url = siteURL(QStringLiteral("account"), language);
  const QString host = url.host().isEmpty() ? QLatin1String(kSiteHost) : url.host();
  const QString address = host + url.path();
  return {ui::tr_text(QStringLiteral("Keep it somewhere private.")),
          ui::tr_text(QStringLiteral("Sign in at %@ or in any VESKAR app."), {address})};
}

PageText currentText() {
  return {title(), lines(ui::L10n::instance()->language())};
}

Qt::LayoutDirection currentDirection() {
  return ui::L10n::instance()->layoutDirection();
}

void paintPage(QPainter& painter, const QString& number, const PageText& text,
               Qt::LayoutDirection direction) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.fillRect(QRectF(0, 0, kPageWidth, kPageHeight), Qt::white);
  painter.setPen(Qt::black);
  const bool rtl = direction == Qt::RightToLeft;
  const double contentRight = kPageWidth - kMargin;

  // The logo: mark, then the product name, from the leading edge.
  double y = kMargin;
  {
    const QFont nameFont = systemFont(static_cast<int>(kMarkHeight * kNameScale), QFont::Bold);
    const QString name = QStringLiteral("VESKAR");
    const double nameWidth = QFontMetricsF(nameFont).horizontalAdvance(name);
    const double gap = kMarkHeight * kNameGapScale;
    const double logoWidth = kMarkHeight + gap + nameWidth;
    const double left = rtl ? contentRight - logoWidth : kMargin;
    const double markLeft = rtl ? contentRight - kMarkHeight : left;
    const double nameLeft = rtl ? left : left + kMarkHeight + gap;
    paintMark(painter, QRectF(markLeft, y, kMarkHeight, kMarkHeight));
    painter.setFont(nameFont);
    painter.drawText(QRectF(nameLeft, y, nameWidth, kMarkHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     name);
    y += kMarkHeight;
  }

  y += kTitleGap;
  y += drawLine(painter, text.title, systemFont(kTitleSize, QFont::Bold), y, direction, direction);

  y += kNumberGap;
  y += drawLine(painter, shownNumber(number), monospacedFont(kNumberSize, QFont::DemiBold), y,
                direction, Qt::LeftToRight);

  y += kCodeGap;
  {
    const double left = rtl ? contentRight - kCodeSide : kMargin;
    const QrModules code = account_qr::modules(number).value_or(QrModules{});
    account_qr::paint(painter, code, QRectF(left, y, kCodeSide, kCodeSide));
    y += kCodeSide;
  }

  y += kLinesGap;
  const QFont lineFont = systemFont(kLineSize, QFont::Normal);
  for (qsizetype i = 0; i < text.lines.size(); ++i) {
    if (i > 0) y += kLineSpacing;
    const QString line = QString(QChar(kBullet)) + QStringLiteral("  ") + text.lines[i];
    y += drawParagraph(painter, line, lineFont, y, direction);
  }
  painter.restore();
}

void paintPageFitted(QPainter& painter, const QRectF& target, const QString& number,
                     const PageText& text, Qt::LayoutDirection direction) {
  const double scale = std::min(target.width() / kPageWidth, target.height() / kPageHeight);
  if (scale <= 0) return;
  painter.save();
  painter.translate(target.center().x() - kPageWidth * scale / 2,
                    target.center().y() - kPageHeight * scale / 2);
  painter.scale(scale, scale);
  paintPage(painter, number, text, direction);
  painter.restore();
}

}  // namespace veskar::recovery_sheet
