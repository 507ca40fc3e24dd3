// The devices screen's view of the account store: the rows, the device-limit notice, removal
// with a confirmation and the retried registration.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QVariantList>

#include "app/account/account_store.h"
#include "app/runtime/task.h"

namespace veskar {

class DevicesModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made with the account screen's model")
  // One map per device, in the store's order: key, shortKey, thisDevice.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  // "%lld of %lld devices", filled.
  Q_PROPERTY(QString header READ header NOTIFY changed)
  Q_PROPERTY(bool needsDeviceSlot READ needsDeviceSlot NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  // The key whose removal awaits confirmation; empty when none.
  Q_PROPERTY(QString pendingRemoval READ pendingRemoval NOTIFY pendingRemovalChanged)

 public:
  explicit DevicesModel(AccountStore& account, QObject* parent = nullptr);

  QVariantList rows() const;
  QString header() const;
  bool needsDeviceSlot() const { return account_.needsDeviceSlot(); }
  bool busy() const { return account_.busy(); }
  QString pendingRemoval() const { return pendingRemoval_; }

  Q_INVOKABLE void requestRemoval(const QString& key);
  Q_INVOKABLE void cancelRemoval();
  // Removes the pending device, if any is still pending.
  Q_INVOKABLE void confirmRemoval();
  Q_INVOKABLE void retryDeviceSetup();
  Q_INVOKABLE void refresh();
  // "Later" in the device-slot sheet: the sheet closes until the store asks again.
  Q_INVOKABLE void postpone();

  // The latest operation started here (tests wait for it).
  const app::TaskHandle& lastTask() const { return lastTask_; }

 Q_SIGNALS:
  void changed();
  void pendingRemovalChanged();

 private:
  void start(std::function<QCoro::Task<>()> operation);

  AccountStore& account_;
  QString pendingRemoval_;
  app::TaskHandle lastTask_;
};

}  // namespace veskar
