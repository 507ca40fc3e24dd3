// The devices screen's state.
#include "app/account_ui/devices_model.h"

#include <QVariantMap>

#include "app/account_ui/device_key_display.h"
#include "app/ui/l10n.h"

namespace veskar {

// Presents the account store to the devices screen without copying it: rows and header are built
// from the store on each read, and five store signals are passed on as the single `changed`. The
// model itself keeps the key awaiting confirmation, set by requestRemoval and emptied by
// cancelRemoval or confirmRemoval, and the handle of the latest operation. Store operations are
// launched through `start`.
DevicesModel::DevicesModel(AccountStore& account, QObject* parent)
    : QObject(parent), account_(account) {
  for (auto signal : {&AccountStore::devicesChanged, &AccountStore::thisDeviceKeyChanged,
                      &AccountStore::infoChanged, &AccountStore::needsDeviceSlotChanged,
                      &AccountStore::busyChanged}) {
    connect(&account_, signal, this, &DevicesModel::changed);
  }
}

QVariantList DevicesModel::rows() const {
  QVariantList rows;
  // May hold no key; then no row is marked as this device.
  const auto& mine = account_.thisDeviceKey();
  for (const QString& key : account_.devices()) {
    rows.append(QVariantMap{{QStringLiteral("key"), key},
                            {QStringLiteral("shortKey"), device_key_display::shortKey(key)},
                            {QStringLiteral("thisDevice"), mine && *mine == key}});
  }
  return rows;
}

QString DevicesModel::header() const {
  const auto& info = account_.info();
  // Until the store has account info, the slot count reads 0.
  const qlonglong slots = info ? static_cast<qlonglong>(info->deviceSlots) : 0;
  return ui::tr_text(QStringLiteral("%lld of %lld devices"),
                     {static_cast<qlonglong>(account_.devices().size()), slots});
}

void DevicesModel::requestRemoval(const QString& key) {
  if (key == pendingRemoval_) return;
  pendingRemoval_ = key;
  Q_EMIT pendingRemovalChanged();
}

void DevicesModel::cancelRemoval() {
  // The empty key stands for no pending removal, and nothing is signalled if none was pending.
  requestRemoval({});
}

void DevicesModel::confirmRemoval() {
  if (pendingRemoval_.isEmpty()) return;
  // Copied first, because cancelRemoval empties the member; a second confirmation then finds
  // nothing pending and returns.
  const QString key = pendingRemoval_;
  cancelRemoval();
  start([this, key] { return account_.removeDevice(key); });
}

void DevicesModel::retryDeviceSetup() {
  start([this] { return account_.retryDeviceSetup(); });
}

void DevicesModel::refresh() {
  start([this] { return account_.refresh(); });
}

void DevicesModel::postpone() {
  account_.setNeedsDeviceSlot(false);
}

void DevicesModel::start(std::function<QCoro::Task<>()> operation) {
  // The store outlives every screen: its operation runs to its end whatever the screen does.
  lastTask_ = app::spawn([operation = std::move(operation)](app::CancelToken) -> QCoro::Task<> {
    co_await operation();
  });
}

}  // namespace veskar
