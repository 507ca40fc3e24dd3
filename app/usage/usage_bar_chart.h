// The history's bar chart, painted by hand: one stacked column per day (download below upload),
// a few byte marks on the trailing side, date marks below; a click picks a day.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>
#include <QVariantList>

namespace veskar {

class UsageBarChart : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  // {rx, tx} per day, oldest first.
  Q_PROPERTY(QVariantList bars READ bars WRITE setBars NOTIFY barsChanged)
  // {index, text}: the days that carry a date mark.
  Q_PROPERTY(QVariantList axisMarks READ axisMarks WRITE setAxisMarks NOTIFY barsChanged)
  Q_PROPERTY(
      int selectedIndex READ selectedIndex WRITE setSelectedIndex NOTIFY selectedIndexChanged)
  Q_PROPERTY(QColor downloadColor MEMBER download_ NOTIFY lookChanged)
  Q_PROPERTY(QColor uploadColor MEMBER upload_ NOTIFY lookChanged)
  Q_PROPERTY(QColor gridColor MEMBER grid_ NOTIFY lookChanged)
  Q_PROPERTY(QColor labelColor MEMBER label_ NOTIFY lookChanged)
  Q_PROPERTY(QString fontFamily MEMBER font_family_ NOTIFY lookChanged)

 public:
  static constexpr double fadedOpacity = 0.35;

  explicit UsageBarChart(QQuickItem* parent = nullptr);

  QVariantList bars() const { return bars_; }
  void setBars(const QVariantList& bars);
  QVariantList axisMarks() const { return marks_; }
  void setAxisMarks(const QVariantList& marks);
  int selectedIndex() const { return selected_; }
  void setSelectedIndex(int index);

  // Where day `index`'s column stands, in item coordinates (its centre).
  Q_INVOKABLE QPointF barCenter(int index) const;
  // The space day `index`'s column may fill: its slot across the whole plot height.
  Q_INVOKABLE QRectF columnRect(int index) const;
  Q_INVOKABLE double barOpacity(int index) const;
  // The byte marks of the value axis: 0 and whole steps up to the top.
  Q_INVOKABLE QVariantList valueMarks() const;

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void barsChanged();
  void selectedIndexChanged();
  void lookChanged();
  // The user picked the day at `index` (or -1: beside every column).
  void barClicked(int index);

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QRectF plotArea() const;
  double top() const;
  int indexAt(QPointF point) const;

  QVariantList bars_;
  QVariantList marks_;
  int selected_ = -1;
  QColor download_{0xF2, 0x6B, 0x1D};
  QColor upload_{0x0A, 0x84, 0xFF};
  QColor grid_{0, 0, 0, 30};
  QColor label_{0x6E, 0x6E, 0x73};
  QString font_family_;
};

}  // namespace veskar
