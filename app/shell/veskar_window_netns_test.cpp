// The application's program on a virtual X display with the real tunnel service running: the
// service as root in its own network namespace, the program as an unprivileged member of group
// "veskar". The window (and, where a stand-alone tray host is installed, the tray with its menu)
// is written to PNG files under the build tree for review.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include "platform/container.h"
#include "platform/ne/client.h"
#include "platform/random.h"
#include "platform/testing/files.h"
#include "platform/testing/netns.h"
#include "platform/testing/system_accounts.h"
#include "platform/testing/temp_dir.h"

namespace veskar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kGroup = "veskar";

using veskar::testing::read_text;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; waited < limit; waited += 50ms) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

bool installed(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A started program, stopped with SIGTERM at the end.
class Background {
 public:
  Background() = default;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() { stop(); }

  void start(const std::function<void()>& child) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();  // its own process group, so that stop() reaches what it starts
      child();
      ::_exit(127);
    }
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // The exit status once it ends within `limit`; killed and -1 otherwise.
  int wait(std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) {
      stop();
      return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// Colours of the image's pixels, up to a handful.
std::set<QRgb> someColours(const QImage& image) {
  std::set<QRgb> colours;
  for (int y = 0; y < image.height() && colours.size() < 8; y += 7) {
    for (int x = 0; x < image.width() && colours.size() < 8; x += 7)
      colours.insert(image.pixel(x, y));
  }
  return colours;
}

class VeskarWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::SystemAccounts::available()) {
      GTEST_SKIP() << "needs root and useradd to run the application as a group member";
    }
    if (!installed("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    ns_ = testing::Netns::create("vskwin");
    ASSERT_TRUE(ns_);
    ::chmod(tmp_.path().c_str(), 0755);
    ASSERT_TRUE(accounts_.group(kGroup));
    user_ = "vskwin" + std::to_string(random_u32() % 100000);
    auto uid = accounts_.user(user_, kGroup);
    ASSERT_TRUE(uid);
    for (const char* dir : {"config", "run", "state", "group", "out"}) {
      fs::create_directories(tmp_ / dir);
    }
    ::chown((tmp_ / "config").c_str(), *uid, static_cast<gid_t>(-1));
    ::chown((tmp_ / "out").c_str(), *uid, static_cast<gid_t>(-1));
    ::chmod((tmp_ / "run").c_str(), 0755);
    ::chmod((tmp_ / "group").c_str(), 0755);

    // The real service.
    const fs::path log = tmp_ / "daemon.log";
    daemon_.start([&] {
      std::freopen(log.c_str(), "w", stderr);
      ::execlp("ip", "ip", "netns", "exec", ns_->name().c_str(), VESKAR_TUNNELD_BINARY, "--socket",
               socket().c_str(), "--state-dir", (tmp_ / "state").c_str(), "--container-root",
               (tmp_ / "group").c_str(), "--group", kGroup, "--resolver-file",
               (tmp_ / "resolv.conf").c_str(), nullptr);
    });
    ASSERT_TRUE(waitFor([&] { return fs::exists(socket()); }, 10s)) << read_text(log);

    // A display of our own.
    display_ = 90 + static_cast<int>(random_u32() % 100);
    const std::string name = ":" + std::to_string(display_);
    xvfb_.start([&] {
      std::freopen("/dev/null", "w", stderr);
      ::execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "800x800x24", "-nolisten", "tcp",
               nullptr);
    });
    const fs::path socketFile = "/tmp/.X11-unix/X" + std::to_string(display_);
    ASSERT_TRUE(waitFor([&] { return fs::exists(socketFile); }, 10s)) << "Xvfb did not start";
  }

  fs::path socket() const { return tmp_ / "run" / "control.sock"; }
  std::string display() const { return ":" + std::to_string(display_); }

  // Runs the program as the application's user on the display; its exit status.
  int runApplication(const std::vector<std::string>& args) {
    const fs::path log = tmp_ / "out" / "veskar.log";
    Background app;
    app.start([&] {
      if (!testing::SystemAccounts::become(user_)) ::_exit(10);
      std::freopen(log.c_str(), "w", stderr);
      ::setenv("DISPLAY", display().c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (tmp_ / "config").c_str(), 1);
      ::setenv(ne::kControlSocketVariable, socket().c_str(), 1);
      ::setenv(container::kRootVariable, (tmp_ / "group").c_str(), 1);
      ::setenv("QT_QUICK_BACKEND", "software", 1);
      // No session bus: the keychain answers "unavailable" at once (the program starts signed
      // out) and the tray is offered the X11 way, which the stand-alone host speaks.
      ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp_ / "no-bus").string()).c_str(), 1);
      std::vector<const char*> argv = {VESKAR_APP_BINARY};
      for (const auto& arg : args) argv.push_back(arg.c_str());
      argv.push_back(nullptr);
      ::execv(VESKAR_APP_BINARY, const_cast<char* const*>(argv.data()));
    });
    const int status = app.wait(30s);
    appLog_ = read_text(log);
    return status;
  }

  testing::TempDir tmp_;
  testing::SystemAccounts accounts_;
  std::unique_ptr<testing::Netns> ns_;
  std::string user_;
  int display_ = 0;
  Background daemon_;
  Background xvfb_;
  std::string appLog_;
};

TEST_F(VeskarWindowTest, WindowAndTrayShowWithTheServiceRunning) {
  const bool trayHost = installed("trayer");
  Background tray;
  if (trayHost) {
    tray.start([&] {
      std::freopen("/dev/null", "w", stderr);
      ::setenv("DISPLAY", display().c_str(), 1);
      ::execlp("trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
               "--height", "24", nullptr);
    });
    std::this_thread::sleep_for(1s);  // the host claims the tray selection
  }

  const fs::path out = fs::path(VESKAR_SHOTS_DIR);
  fs::create_directories(out);
  const fs::path window = tmp_ / "out" / "window.png";
  const fs::path screen = tmp_ / "out" / "screen.png";
  ASSERT_EQ(runApplication({"--screenshot-after=3000", "--screenshot-window=" + window.string(),
                            "--screenshot-screen=" + screen.string()}),
            0)
      << appLog_;

  QImage shot(QString::fromStdString(window.string()));
  ASSERT_FALSE(shot.isNull()) << appLog_;
  EXPECT_EQ(shot.size(), QSize(440, 700));
  EXPECT_GT(someColours(shot).size(), 2u) << "the window drew its content";
  fs::copy_file(window, out / "veskar-window.png", fs::copy_options::overwrite_existing);
  ASSERT_TRUE(fs::exists(screen));
  fs::copy_file(screen, out / "veskar-screen.png", fs::copy_options::overwrite_existing);

  if (trayHost) {
    EXPECT_EQ(appLog_.find("the desktop has no tray"), std::string::npos) << appLog_;
  } else {
    EXPECT_NE(appLog_.find("the desktop has no tray"), std::string::npos) << appLog_;
  }
}

}  // namespace
}  // namespace veskar
