// A secret store in memory whose look-ups and writes can be made to fail, and which records the
// order of writes and deletes.
#pragma once

#include <QByteArray>
#include <QString>
#include <map>
#include <string>
#include <vector>

#include "app/secrets/secret_store.h"
#include "platform/keychain.h"

namespace veskar::testing {

// Keeps secrets in a map and injects failures per item. The overrides serve the code under test;
// put(), text() and bytes() let a test seed and inspect the map without touching the log or the
// failure settings. Failures apply to lookup() and write() alone, so read() still returns an item
// whose look-ups are being refused.
class ScriptedStore final : public SecretStore {
 public:
  std::map<SecretItem, int> unreadableLookups;  // look-ups still to refuse per item
  // The error code to return for an item. Unlike the look-up counts it is not used up, so writes
  // fail until the test erases the entry.
  std::map<SecretItem, std::int32_t> failingWrites;
  std::vector<std::string> log;  // "write <service>", "delete <service>"

  void put(SecretItem item, const QByteArray& data) {
    items_[item] = SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(data.constData()),
                                         static_cast<std::size_t>(data.size())));
  }
  std::optional<QString> text(SecretItem item) {
    auto it = items_.find(item);
    if (it == items_.end()) return std::nullopt;
    const auto b = it->second.reveal();
    return QString::fromUtf8(reinterpret_cast<const char*>(b.data()),
                             static_cast<qsizetype>(b.size()));
  }
  std::optional<QByteArray> bytes(SecretItem item) {
    auto it = items_.find(item);
    if (it == items_.end()) return std::nullopt;
    const auto b = it->second.reveal();
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
  }

  std::optional<SecretBytes> read(SecretItem item) override {
    auto it = items_.find(item);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  SecretLookup lookup(SecretItem item) override {
    // A count of 2 refuses two look-ups and lets the third through. The refusal comes before the
    // search, so even an absent item reports an error and not nullopt.
    if (auto it = unreadableLookups.find(item); it != unreadableLookups.end() && it->second > 0) {
      --it->second;
      return Result<SecretBytes, SecretStoreError>(
          err(SecretStoreError{keychain::kInteractionNotAllowed}));
    }
    auto it = items_.find(item);
    if (it == items_.end()) return std::nullopt;
    return Result<SecretBytes, SecretStoreError>(it->second);
  }
  Result<void, SecretStoreError> write(std::span<const std::uint8_t> data,
                                       SecretItem item) override {
    // Logged before the failure check, so a refused write appears in the log too, while the item's
    // old value stays.
    log.push_back("write " + SecretItems::service(item));
    if (auto it = failingWrites.find(item); it != failingWrites.end()) {
      return err(SecretStoreError{it->second});
    }
    items_[item] = SecretBytes(data);
    return {};
  }
  void remove(SecretItem item) override {
    log.push_back("delete " + SecretItems::service(item));
    items_.erase(item);
  }
  void migrate() override {}

 private:
  std::map<SecretItem, SecretBytes> items_;
};

}  // namespace veskar::testing
