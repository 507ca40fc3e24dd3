// The swap attack against the whole update path, as root: the engine downloads and verifies a
// release in the user's cache, then a process of the same user replaces the file as soon as the
// engine has closed it (IN_CLOSE_WRITE), before the package reaches root. The privileged step
// (the lab's build, with a package-manager stand-in) reads what it was handed, verifies it in its
// own folder and refuses; nothing is installed. Without the swap the same path installs the
// published package.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/account/testing/account_test_support.h"
#include "app/update_step/step_program.h"
#include "app/update_step/testing/step_fixture.h"
#include "app/updates/privileged_installer.h"
#include "app/updates/update_engine.h"
#include "lab/updates/feed_server.h"
#include "lab/updates/feed_signer.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"

#ifdef VESKAR_LAB_INSTALL_STEP

namespace veskar::app {
namespace {

const Date kNow = veskar::now();

enum class Swap { none, inPlace, byRename };

// Replaces the first package file closed after writing in `dir` with `evil`, once.
class Swapper {
 public:
  Swapper(std::filesystem::path dir, Bytes evil, Swap how)
      : dir_(std::move(dir)), evil_(std::move(evil)), how_(how) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(fd_, dir_.c_str(), IN_CLOSE_WRITE);
    thread_ = std::thread([this] { watch(); });
  }
  ~Swapper() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool swapped() const { return swapped_; }

 private:
  void watch() {
    alignas(inotify_event) char buf[4096];
    while (!stop_ && !swapped_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string name = event->len ? event->name : "";
        if (name.ends_with(".deb") && !swapped_) swap(dir_ / name);
      }
    }
  }
  void swap(const std::filesystem::path& file) {
    const std::filesystem::path target = how_ == Swap::inPlace ? file : dir_ / ".evil.deb.tmp";
    std::ofstream(target, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(evil_.data()), static_cast<long>(evil_.size()));
    if (how_ == Swap::byRename) std::filesystem::rename(target, file);
    swapped_ = true;
  }

  std::filesystem::path dir_;
  Bytes evil_;
  Swap how_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> swapped_{false};
  std::thread thread_;
};

class UpdateSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the install step runs as root";
    testing::ensureCoreApplication();
    auto started = lab::FeedServer::start();
    ASSERT_TRUE(started.ok());
    server = std::move(started).value();
    // Newer than any build this machine may have installed: the real dpkg-query answers.
    package = update_step::testing::make_deb(dir.path(), "veskar", "999.0");
    evil = update_step::testing::make_deb(dir.path(), "veskar", "999.1");
    ASSERT_FALSE(package.empty());
    ASSERT_FALSE(evil.empty());
    const std::string url = server->base_url() + "/veskar_999.0_all.deb";
    server->serve_bytes("/veskar_999.0_all.deb", std::string(package.begin(), package.end()));
    server->serve_bytes("/feed.json",
                        signer.envelope(signer.payload(12, kNow.secondsSince1970() + 86400,
                                                       {{"999.0", 140, url, package}})),
                        "application/json");
    std::filesystem::create_directory(cache);
    ::chmod(cache.c_str(), 0700);
  }

  // The engine with the lab's install step started directly as root, with a package-manager
  // stand-in and its own folder; the step starts once `ready` holds.
  std::optional<UpdateError> cycle(const std::function<bool()>& ready) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QString::fromLatin1(update_step::step_hooks::kPkexecVariable));
    env.insert(QString::fromLatin1(update_step::step_hooks::kInstallerVariable),
               QString::fromStdString(installer.program().string()));
    env.insert(QString::fromLatin1(update_step::step_hooks::kFolderVariable),
               QString::fromStdString((dir / "step").string()));
    const StepLauncher step =
        privileged_install::processLauncher(QStringLiteral(VESKAR_LAB_INSTALL_STEP), {}, env);
    UpdateInstaller install = privilegedInstaller(step);
    UpdateInstaller afterTheAttacker =
        [install, ready](PackageHandOff handOff) -> QCoro::Task<std::optional<UpdateError>> {
      EXPECT_TRUE(veskar::testing::wait_for(ready)) << "the attacker never swapped the file";
      co_return co_await install(std::move(handOff));
    };
    UpdateEngineConfig config;
    config.primaryFeedURL = server->base_url() + "/feed.json";
    config.keys = {{signer.key_id(), signer.public_key()}};
    config.currentBuild = 100;
    config.cacheDirectory = cache;
    config.extraCaCertificates =
        QSslCertificate::fromData(QByteArray::fromStdString(server->ca_pem()));
    const Defaults defaults = Defaults::in(dir.path(), "standard");
    ManualAppClock clock(kNow);
    UpdateEngine engine(std::move(config), defaults, clock, afterTheAttacker, nullptr);
    engine.setAutomaticallyDownloadsUpdates(true);
    return testing::run(engine.checkForUpdates(true));
  }

  veskar::testing::TempDir dir;
  std::filesystem::path cache = dir / "cache";
  std::unique_ptr<lab::FeedServer> server;
  const lab::FeedSigner signer = lab::FeedSigner::lab();
  const update_step::testing::StandInInstaller installer{dir / "installer"};
  Bytes package;
  Bytes evil;
};

TEST_F(UpdateSwapTest, FileSwappedAfterTheCheckIsRefusedByRoot) {
  // The same length with other bytes, rewritten in place; another package, renamed over it.
  Bytes tampered = package;
  tampered[tampered.size() / 2] ^= 0xff;
  for (const Swap how : {Swap::inPlace, Swap::byRename}) {
    SCOPED_TRACE(how == Swap::inPlace ? "rewritten in place" : "replaced by a rename");
    Swapper attacker(cache, how == Swap::inPlace ? tampered : evil, how);
    const std::optional<UpdateError> error = cycle([&] { return attacker.swapped(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, UpdateError::installRefused) << error->reason;
    EXPECT_NE(error->reason.find("nothing was installed"), std::string::npos) << error->reason;
    EXPECT_FALSE(installer.ran());
  }
}

TEST_F(UpdateSwapTest, UntouchedPackageIsInstalledThroughTheStep) {
  const std::optional<UpdateError> error = cycle([] { return true; });
  EXPECT_FALSE(error) << error->reason;
  ASSERT_TRUE(installer.ran());
  EXPECT_EQ(installer.installed(), package);
  EXPECT_TRUE(std::filesystem::is_empty(cache));
}

}  // namespace
}  // namespace veskar::app

#endif
