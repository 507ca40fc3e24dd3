// The value axis takes a step of 1, 2 or 5 times a power of ten so that about three marks cover
// the tallest column.
#include "app/usage/usage_bar_chart.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "app/usage/byte_count_format.h"

namespace veskar {

namespace {

// plotArea() takes these strips off the right and bottom of the item, so the byte labels and date
// labels painted there never overlap the columns.
constexpr double kValueLabelWidth = 64;
constexpr double kDateLabelHeight = 20;
constexpr double kDesiredMarks = 3;

// Rounds a third of the top up to a round step. For 4500 the raw step is 1500 and the power 1000;
// 1000 is too small, so the step is 2000.
double niceStep(double top) {
  // Written as a negation so that NaN is caught as well as zero and negatives, for which the
  // logarithm below has no usable value.
  if (!(top > 0)) return 1;
  double raw = top / kDesiredMarks;
  double power = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * power >= raw) return m * power;
  }
  return 10 * power;
}

// A missing key reads as 0, so a bar without "tx" counts as having no upload.
double field(const QVariant& bar, const char* name) {
  return bar.toMap().value(QString::fromLatin1(name)).toDouble();
}

}  // namespace

UsageBarChart::UsageBarChart(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAcceptedMouseButtons(Qt::LeftButton);
  setAntialiasing(true);
  // The colour and font properties are bound straight to members and have no setter, so their
  // shared signal is the place to ask for a repaint.
  connect(this, &UsageBarChart::lookChanged, this, [this] { update(); });
}

void UsageBarChart::setBars(const QVariantList& bars) {
  bars_ = bars;
  Q_EMIT barsChanged();
  update();
}

void UsageBarChart::setAxisMarks(const QVariantList& marks) {
  marks_ = marks;
  Q_EMIT barsChanged();
  update();
}

// The index is stored unchecked, because barOpacity() treats one outside the bars as no selection.
// It may therefore be set before the bars arrive.
void UsageBarChart::setSelectedIndex(int index) {
  if (index == selected_) return;
  selected_ = index;
  Q_EMIT selectedIndexChanged();
  update();
}

QRectF UsageBarChart::plotArea() const {
  return QRectF(0, 4, std::max(0.0, width() - kValueLabelWidth),
                std::max(0.0, height() - kDateLabelHeight - 4));
}

// The axis end: the tallest column rounded up to whole steps, at least one step. A tallest of 4500
// has step 2000 and gives 6000; no traffic gives 1, so paint() never divides by zero.
double UsageBarChart::top() const {
  double tallest = 0;
  for (const auto& bar : bars_) tallest = std::max(tallest, field(bar, "rx") + field(bar, "tx"));
  double step = niceStep(tallest);
  return std::max(step, std::ceil(tallest / step) * step);
}

QVariantList UsageBarChart::valueMarks() const {
  QVariantList out;
  double upper = top();
  // Recomputing the step from the rounded top gives the step top() used: 6000 again yields 2000,
  // so the marks are 0, 2000, 4000 and 6000.
  double step = niceStep(upper);
  // The half step of slack keeps the last mark when repeated addition lands slightly above the
  // top, without letting another one in.
  for (double v = 0; v <= upper + step / 2; v += step) {
    // Zero has a grid line but no label.
    QString text =
        v > 0 ? byte_count_format::bytes(static_cast<std::int64_t>(std::llround(v))) : QString();
    out.push_back(QVariantMap{{QStringLiteral("value"), v}, {QStringLiteral("text"), text}});
  }
  return out;
}

// Every slot has equal width: with 30 bars on a plot 300 wide, index 2 is centred 25 from the
// left. The index is not range-checked.
QPointF UsageBarChart::barCenter(int index) const {
  QRectF area = plotArea();
  if (bars_.isEmpty()) return area.center();
  double slot = area.width() / bars_.size();
  return QPointF(area.left() + slot * (index + 0.5), area.center().y());
}

QRectF UsageBarChart::columnRect(int index) const {
  QRectF area = plotArea();
  if (bars_.isEmpty()) return {};
  double slot = area.width() / bars_.size();
  return QRectF(area.left() + slot * index, area.top(), slot, area.height());
}

double UsageBarChart::barOpacity(int index) const {
  // Columns fade only while a valid selection exists, and the selected one keeps full opacity.
  return selected_ < 0 || selected_ >= bars_.size() || index == selected_ ? 1.0 : fadedOpacity;
}

int UsageBarChart::indexAt(QPointF point) const {
  QRectF area = plotArea();
  // An area of zero width or height contains no point, so the division below never sees a zero
  // slot width.
  if (bars_.isEmpty() || !area.contains(point)) return -1;
  int index = static_cast<int>((point.x() - area.left()) / (area.width() / bars_.size()));
  // contains() accepts the right edge, where the division gives the bar count itself; the clamp
  // turns that into the last bar.
  return std::clamp(index, 0, static_cast<int>(bars_.size()) - 1);
}

// Only reports the click. The selection changes when the receiver of barClicked sets
// selectedIndex.
void UsageBarChart::mousePressEvent(QMouseEvent* event) {
  Q_EMIT barClicked(indexAt(event->position()));
  event->accept();
}

void UsageBarChart::paint(QPainter* painter) {
  QRectF area = plotArea();
  double upper = top();
  QFont font(font_family_);
  font.setPixelSize(11);
  painter->setFont(font);
  QFontMetricsF metrics(font);
  // Item coordinates grow downward, so value 0 lies on the bottom edge and the axis end on the top
  // edge.
  auto yOf = [&](double value) { return area.bottom() - value / upper * area.height(); };

  // Grid lines go first so that the columns are painted over them.
  for (const auto& mark : valueMarks()) {
    auto m = mark.toMap();
    double y = yOf(m.value(QStringLiteral("value")).toDouble());
    painter->setPen(QPen(grid_, 1));
    painter->drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
    painter->setPen(label_);
    painter->drawText(QPointF(area.right() + 6, y + metrics.ascent() / 2 - 1),
                      m.value(QStringLiteral("text")).toString());
  }
  double slot = bars_.isEmpty() ? 0 : area.width() / bars_.size();
  for (const auto& mark : marks_) {
    auto m = mark.toMap();
    double x = area.left() + slot * (m.value(QStringLiteral("index")).toInt() + 0.5);
    painter->setPen(QPen(grid_, 1));
    painter->drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
    painter->setPen(label_);
    painter->drawText(QPointF(x - 4, area.bottom() + metrics.ascent() + 4),
                      m.value(QStringLiteral("text")).toString());
  }

  double barWidth = std::max(1.0, slot * 0.7);
  painter->setPen(Qt::NoPen);
  for (int i = 0; i < bars_.size(); ++i) {
    double rx = field(bars_[i], "rx");
    double tx = field(bars_[i], "tx");
    // Centres the column in its slot, leaving 15% free on each side unless the one-pixel minimum
    // applies.
    double left = area.left() + slot * i + (slot - barWidth) / 2;
    painter->setOpacity(barOpacity(i));
    const struct {
      double from, to;
      QColor colour;
    } parts[] = {{0, rx, download_}, {rx, rx + tx, upload_}};
    for (const auto& part : parts) {
      // An empty part is skipped; with rx 0 the upload starts at the base line.
      if (part.to <= part.from) continue;
      // The larger value gives the upper edge. With rx 3000, tx 1000 and an axis end of 4000,
      // download fills the lower three quarters and upload the rest.
      QRectF rect(QPointF(left, yOf(part.to)), QPointF(left + barWidth, yOf(part.from)));
      QPainterPath path;
      path.addRoundedRect(rect, 2, 2);
      painter->fillPath(path, part.colour);
    }
  }
  painter->setOpacity(1);
}

}  // namespace veskar
