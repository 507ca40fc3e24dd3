// The application's object graph over in-process services: an event log of the start-up, a
// keychain and a service activation that note their calls in it, the tunnel service and the
// account service in memory, and the shared defaults in a private folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/testing/fake_account_service.h"
#include "app/account/testing/scripted_store.h"
#include "app/shell/app_model.h"
#include "app/testing/fake_tunnel_service.h"
#include "platform/sysext/testing/fake_backend.h"
#include "shared/testing/shared_container.h"

namespace veskar::testing {

inline constexpr const char* kNumber = "1234567890123456";
inline constexpr const char* kDevice = R"({"privateKey":"migrated"})";

// A keychain whose migration and reads of the tunnel's device record go to the shared event log.
// Its migration brings the device record into its current form.
class RecordingStore final : public SecretStore {
 public:
  explicit RecordingStore(std::vector<std::string>& events) : events_(events) {}

  std::optional<SecretBytes> read(SecretItem item) override {
    auto found = inner.read(item);
    note(item, found.has_value());
    return found;
  }
  SecretLookup lookup(SecretItem item) override {
    auto found = inner.lookup(item);
    note(item, found.has_value());
    return found;
  }
  Result<void, SecretStoreError> write(std::span<const std::uint8_t> bytes,
                                       SecretItem item) override {
    return inner.write(bytes, item);
  }
  void remove(SecretItem item) override { inner.remove(item); }
  void migrate() override {
    events_.push_back("migrate");
    inner.put(SecretItem::wgDevice, kDevice);
  }

  ScriptedStore inner;

 private:
  void note(SecretItem item, bool found) {
    if (item == SecretItem::wgDevice) events_.push_back(found ? "read device" : "no device");
  }
  std::vector<std::string>& events_;
};

// The system's side of activation, noting each request in the event log; activations succeed.
class RecordingBackend final : public sysext::Backend {
 public:
  explicit RecordingBackend(std::vector<std::string>& events)
      : fake([](std::function<void()> call) { app::post(std::move(call)); }), events_(events) {}
  sysext::RequestId submitPropertiesRequest(sysext::RequestDelegate& delegate) override {
    events_.push_back("state query");
    return fake.submitPropertiesRequest(delegate);
  }
  sysext::RequestId submitActivationRequest(sysext::RequestDelegate& delegate) override {
    events_.push_back("activation");
    const auto id = fake.submitActivationRequest(delegate);
    fake.finish(id);  // the service comes up at once
    return id;
  }
  sysext::testing::FakeBackend fake;

 private:
  std::vector<std::string>& events_;
};

class AppModelFixture : public SharedContainerTest {
 protected:
  void SetUp() override {
    SharedContainerTest::SetUp();
    keychain = std::make_shared<RecordingStore>(events);
  }
  void TearDown() override {
    model.reset();
    app::drainMainLoop();
    SharedContainerTest::TearDown();
  }

  AppModel& make() {
    AppModel::Environment env;
    env.tunnelService = &service;
    env.clock = &clock;
    env.makeActivator = [this] {
      events.push_back("activator");
      return std::make_unique<SystemExtensionActivator>(std::make_unique<RecordingBackend>(events),
                                                        std::nullopt);
    };
    env.makeSplitTunnel = [this] {
      events.push_back("split tunnel");
      return std::make_unique<SplitTunnelController>(
          Defaults::in(dir_.path() / "standard", "standard"), service, clock);
    };
    env.makeSecretStore = [this] {
      events.push_back("keychain");
      return keychain;
    };
    env.accountConfig = [this]() -> const AccountConfig& { return config; };
    env.accountSession = [this] { return http; };
    env.defaults = [this] { return Defaults::in(dir_.path() / "standard", "standard"); };
    env.removeRecoverySheetFiles = [this] { events.push_back("recovery sheet removed"); };
    env.makeLaunchAtLogin = [this] {
      return std::make_unique<LaunchAtLogin>(dir_.path() / "autostart",
                                             std::vector<std::string>{"veskar"});
    };
    model = std::make_unique<AppModel>(std::move(env));
    return *model;
  }

  // Runs a task to its end, moving the clock through the tunnel controller's short waits.
  template <class F>
  void run(F body) {
    auto handle = app::spawn([body](app::CancelToken) -> QCoro::Task<> { co_await body(); });
    for (int i = 0; i < 100 && !handle.done(); ++i) {
      settle();
      clock.advance(0.5);
    }
    ASSERT_TRUE(handle.done());
  }

  std::vector<std::string> events;
  std::shared_ptr<RecordingStore> keychain;
  app::ManualAppClock clock;
  FakeTunnelService service{clock};
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  FakeAccountService accounts{http};
  AccountConfig config{QUrl("https://acct.test/"), std::nullopt};
  std::unique_ptr<AppModel> model;
};

}  // namespace veskar::testing
