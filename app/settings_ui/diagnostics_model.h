// The test builds' diagnostics section: the HTTP/3 switch for the next connection, and the
// keychain read-out rebuilt each time the section comes into view. Main thread only.
#pragma once

#include <functional>

#include <QObject>
#include <QVariantList>

#include "app/secrets/keychain_store.h"

namespace veskar {

class DiagnosticsModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool withoutHTTP3 READ withoutHTTP3 WRITE setWithoutHTTP3 NOTIFY withoutHTTP3Changed)
  // One {label, value} per keychain row; empty until the first reload.
  Q_PROPERTY(QVariantList keys READ keys NOTIFY keysChanged)

 public:
  using Inspector = std::function<KeychainStore::Inspection(SecretItem)>;

  // Starts from the shared switch as it is now.
  explicit DiagnosticsModel(Inspector inspect, QObject* parent = nullptr);

  bool withoutHTTP3() const { return withoutHTTP3_; }
  // Written through to the shared defaults at once.
  void setWithoutHTTP3(bool on);
  QVariantList keys() const { return keys_; }

  Q_INVOKABLE void reload();

 Q_SIGNALS:
  void withoutHTTP3Changed();
  void keysChanged();

 private:
  Inspector inspect_;
  bool withoutHTTP3_;
  QVariantList keys_;
};

}  // namespace veskar
