// The diagnostics section's model.
#include "app/settings_ui/diagnostics_model.h"

#include "app/settings/diagnostics_rules.h"
#include "shared/veskar_shared.h"

namespace veskar {

// Keeps a copy of the shared HTTP/3 switch and turns three keychain lookups into label and value
// maps for the view.
DiagnosticsModel::DiagnosticsModel(Inspector inspect, QObject* parent)
    : QObject(parent), inspect_(std::move(inspect)), withoutHTTP3_(VESKARShared::withoutHTTP3()) {}

void DiagnosticsModel::setWithoutHTTP3(bool on) {
  if (withoutHTTP3_ == on) return;
  withoutHTTP3_ = on;
  // Stored before the signal, so a handler that reads the shared value sees the new one.
  VESKARShared::setWithoutHTTP3(on);
  Q_EMIT withoutHTTP3Changed();
}

void DiagnosticsModel::reload() {
  const auto wgDevice = inspect_(SecretItem::wgDevice);
  const auto credential = inspect_(SecretItem::deviceCredential);
  const auto token = inspect_(SecretItem::tokenCredential);
  QVariantList rows;
  // All three lookups have the same type, so swapping arguments would compile and mislabel the
  // rows.
  for (const auto& row : diagnostics::keychainRows(wgDevice, credential, token)) {
    rows.append(QVariantMap{{QStringLiteral("label"), QString::fromStdString(row.label)},
                            {QStringLiteral("value"), QString::fromStdString(row.value)}});
  }
  keys_ = rows;
  Q_EMIT keysChanged();
}

}  // namespace veskar
