// A store over the in-memory service and keychain, with its callbacks recorded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/account/account_store.h"
#include "app/account/testing/account_test_support.h"
#include "app/account/testing/fake_account_service.h"
#include "app/account/testing/scripted_store.h"
#include "platform/testing/temp_dir.h"

namespace veskar::testing {

// Wires an AccountStore to the fakes and records what it reports. A test can prepare the service,
// keychain and defaults, for example with registerThisDevice(), before make() builds the store;
// until then store is null. The recorded waits, phases and payloads add up across repeated make()
// calls, since nothing here resets them.
class StoreFixture : public ::testing::Test {
 protected:
  using Phase = AccountStore::Phase;
  static constexpr const char* kNumber = "1234567890123456";
  static constexpr const char* kOther = "6543210987654321";

  StoreFixture() { ensureCoreApplication(); }

  AccountStore& make() {
    // A second call builds a new store over the same keychain and defaults, as after a restart;
    // the old one is destroyed only once the new one exists.
    store = std::make_unique<AccountStore>(config, http, keychain, defaults);
    // Notes the requested delay and finishes at once, so the store's waits take no real time.
    store->setSleeper([this](std::chrono::milliseconds d) -> QCoro::Task<void> {
      waits.push_back(d);
      co_return;
    });
    store->onPhaseChange = [this](Phase p) { phases.push_back(p); };
    store->onAccountSwitch = [this] { ++switches; };
    store->onRelays = [this](const QByteArray& b) { relays.push_back(b); };
    store->onIssuerKeys = [this](const QByteArray& b) { issuerKeys.push_back(b); };
    return *store;
  }

  // Items as the store would find them for an account with this device registered.
  void registerThisDevice(const std::string& number, const QString& privateKey,
                          const QString& publicKey) {
    service.accounts[number].devices.push_back({publicKey.toStdString(), "cred-1", 1});
    AccountStore::WgDeviceRecord record = AccountStore::WgDeviceRecord::make(
        privateKey, AccountAPI::WgInterface{{"10.64.0.1/32"}, {"10.64.0.1"}});
    keychain.put(SecretItem::wgDevice, record.encode());
    keychain.put(SecretItem::deviceCredential,
                 AccountStore::StoredDevice{publicKey, "cred-1"}.encode());
    keychain.put(SecretItem::tokenCredential, "cred-1");
  }

  // Members are built in this order: service needs http, and defaults needs dir.
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  FakeAccountService service{http};
  ScriptedStore keychain;
  TempDir dir;
  Defaults defaults = Defaults::in(dir.path(), "standard");
  AccountConfig config{QUrl("https://acct.test/"), std::nullopt};
  std::unique_ptr<AccountStore> store;

  std::vector<std::chrono::milliseconds> waits;
  std::vector<Phase> phases;
  int switches = 0;
  std::vector<QByteArray> relays;
  std::vector<QByteArray> issuerKeys;
};

}  // namespace veskar::testing
