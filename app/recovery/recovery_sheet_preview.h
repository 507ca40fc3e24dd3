// The recovery sheet's page as a Qt Quick item: the same painter as the PDF, scaled to fit and
// centred, with a soft shadow under the paper.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QQuickPaintedItem>
#include <QString>

namespace veskar {

class RecoverySheetPreview : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString number READ number WRITE setNumber NOTIFY numberChanged)

 public:
  explicit RecoverySheetPreview(QQuickItem* parent = nullptr);

  QString number() const { return number_; }
  void setNumber(const QString& number);

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void numberChanged();

 private:
  QString number_;
};

}  // namespace veskar
