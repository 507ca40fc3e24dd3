// The account number's QR code as a Qt Quick item: black modules on a white rounded square,
// drawn as a square fitted into the item; the white square alone for a number that is no number.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QQuickPaintedItem>
#include <QString>

#include "app/recovery/account_qr_code.h"

namespace veskar {

class AccountQRCodeItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(AccountQRCode)
  Q_PROPERTY(QString number READ number WRITE setNumber NOTIFY numberChanged)
  Q_PROPERTY(bool hasCode READ hasCode NOTIFY numberChanged)

 public:
  explicit AccountQRCodeItem(QQuickItem* parent = nullptr);

  QString number() const { return number_; }
  void setNumber(const QString& number);
  bool hasCode() const { return !modules_.empty(); }

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void numberChanged();

 private:
  QString number_;
  QrModules modules_;
};

}  // namespace veskar
