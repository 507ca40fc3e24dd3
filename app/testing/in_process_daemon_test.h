// Root tests of the application against the real control socket: an in-process tunnel service
// (profile store, session manager, control server, a fake provider of one kind) in a temporary
// folder, and an unprivileged member of group "veskar" to run the application side as.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/container.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/ne/client.h"
#include "platform/ne/control_server.h"
#include "platform/random.h"
#include "platform/testing/fake_provider.h"
#include "platform/testing/system_accounts.h"
#include "platform/testing/temp_dir.h"

namespace veskar::testing {

class InProcessDaemonTest : public ::testing::Test {
 protected:
  // The service's provider plays `kind`; the user's name starts with `user_prefix`.
  InProcessDaemonTest(ne::ProfileKind kind, std::string user_prefix)
      : kind_(kind), user_prefix_(std::move(user_prefix)) {}

  void SetUp() override {
    if (!SystemAccounts::available()) {
      GTEST_SKIP() << "needs root and useradd to run the application as a group member";
    }
    ::chmod(tmp_.path().c_str(), 0755);
    ASSERT_TRUE(accounts_.group(kGroup));
    user_ = user_prefix_ + std::to_string(random_u32() % 100000);
    auto uid = accounts_.user(user_, kGroup);
    ASSERT_TRUE(uid);
    uid_ = *uid;
    std::filesystem::create_directories(tmp_ / "config");
    ::chown((tmp_ / "config").c_str(), uid_, static_cast<gid_t>(-1));

    log_ = std::make_shared<FakeProviderLog>();
    providers_.add(kind_, fake_provider_factory(log_));
    store_ = std::make_unique<ne::ProfileStore>(tmp_ / "profiles");
    sessions_ = std::make_unique<ne::SessionManager>(queue_, *store_, providers_, network_);
    ne::ControlServer::Options options;
    options.socket = socket();
    configure(options);
    server_ = std::make_unique<ne::ControlServer>(options, queue_, *store_, *sessions_);
    sessions_->setStatusObserver(
        [this](uid_t owner, const std::string& id, const ne::SessionStatus& status) {
          server_->broadcastStatus(owner, id, status);
        });
    auto started = server_->start();
    ASSERT_TRUE(started) << started.error();
    ::chmod((tmp_ / "run").c_str(), 0755);
  }
  void TearDown() override {
    if (server_) server_->stop();
    queue_.sync([] {});
  }
  // The server's options before it starts (its peer check, say).
  virtual void configure(ne::ControlServer::Options&) {}

  // In a child: the application's user, settings and shared defaults in the test's folder.
  bool becomeApplication() {
    if (!SystemAccounts::become(user_)) return false;
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "config").c_str(), 1);
    ::setenv(ne::kControlSocketVariable, socket().c_str(), 1);
    container::set_root(tmp_ / "no-container");
    return true;
  }
  std::filesystem::path socket() const { return tmp_ / "run" / "control.sock"; }
  // The user's stored profiles of the provider's kind.
  std::vector<ne::Profile> profiles() {
    auto loaded = store_->load(uid_, kind_);
    return loaded.ok() ? loaded.value() : std::vector<ne::Profile>{};
  }

  static constexpr const char* kGroup = "veskar";

  const ne::ProfileKind kind_;
  const std::string user_prefix_;
  TempDir tmp_;
  SystemAccounts accounts_;
  std::string user_;
  uid_t uid_ = 0;
  dispatch::SerialQueue queue_{"com.veskar.test.tunneld"};
  ne::ProviderRegistry providers_;
  FakeSessionNetwork network_;
  std::shared_ptr<FakeProviderLog> log_;
  std::unique_ptr<ne::ProfileStore> store_;
  std::unique_ptr<ne::SessionManager> sessions_;
  std::unique_ptr<ne::ControlServer> server_;
};

}  // namespace veskar::testing
