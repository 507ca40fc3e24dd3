// An account store signed in to an in-memory account service (or signed out of it), in a chosen
// state: for the screenshot views and the Qt Quick tests of the account screens.
#pragma once

#include <QObject>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "app/account/account_store.h"
#include "app/account/testing/account_test_support.h"
#include "app/account/testing/fake_account_service.h"
#include "app/account/testing/scripted_store.h"

namespace veskar::testing {

class SampleAccount : public QObject {
 public:
  static constexpr const char* kNumber = "4821730956142087";

  struct Options {
    int deviceSlots = 5;
    // Keys of the account's other devices.
    std::vector<std::string> otherDevices = {};
    // A recovery address confirmed on this device (empty: none).
    QString recoveryEmail = {};
    // False: the service knows the account, this device is signed out.
    bool signedIn = true;
  };

  explicit SampleAccount(const Options& options, QObject* parent = nullptr) : QObject(parent) {
    ensureCoreApplication();
    auto& account = service.accounts[service.addAccount(kNumber, options.deviceSlots)];
    int index = 10;
    for (const auto& key : options.otherDevices) {
      account.devices.push_back({key, "cred-" + key, index++});
    }
    store = std::make_unique<AccountStore>(config, http, keychain,
                                           Defaults::in(dir.path().toStdString(), "standard"));
    if (options.signedIn) run(store->signIn(QString::fromLatin1(kNumber)));
    if (!options.recoveryEmail.isEmpty()) {
      const auto sent = run(store->addRecoveryEmail(options.recoveryEmail));
      const auto confirmed = run(store->confirmRecoveryEmail(
          options.recoveryEmail, QString::fromStdString(service.pendingCode)));
      Q_ASSERT(sent && confirmed);
    }
    settle();
  }

  QTemporaryDir dir;
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  FakeAccountService service{http};
  ScriptedStore keychain;
  AccountConfig config{QUrl(QStringLiteral("https://acct.test/")), std::nullopt};
  std::unique_ptr<AccountStore> store;
};

}  // namespace veskar::testing
