// The sleep monitor against a logind double (python3-dbusmock's template) on a private bus that
// the test starts: the delay inhibitor is held while awake, released only once the sessions have
// been told of the sleep, and taken again at wake.
#include "platform/ne/sleep_monitor.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>

#include "platform/dispatch/serial_queue.h"
#include "platform/testing/private_system_bus.h"
#include "platform/testing/wait.h"

namespace veskar::ne {
namespace {

using testing::wait_for;

// A logind double on a private bus, ended with the test.
class LogindDouble {
 public:
  LogindDouble() : system_({"logind"}), bus_(system_.bus()) {
    if (!bus_) return;
    ready_ = wait_for([this] { return inhibitors() >= 0; });
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return system_.address(); }

  // Delay inhibitors on sleep held now; -1 while the double does not answer.
  int inhibitors() {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r =
        sd_bus_call_method(bus_, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "ListInhibitors", &error, &reply, "");
    sd_bus_error_free(&error);
    if (r < 0) return -1;
    int count = 0;
    const char *what, *who, *why, *mode;
    std::uint32_t uid, pid;
    if (sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
      while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0) {
        if (std::string(what) == "sleep" && std::string(mode) == "delay") ++count;
      }
    }
    sd_bus_message_unref(reply);
    return count;
  }

  bool prepare_for_sleep(bool starting) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus_, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.DBus.Mock", "EmitSignal", &error, nullptr, "sssav",
                               "org.freedesktop.login1.Manager", "PrepareForSleep", "b", 1, "b",
                               starting ? 1 : 0);
    sd_bus_error_free(&error);
    return r >= 0;
  }

 private:
  testing::PrivateSystemBus system_;
  sd_bus* bus_;
  bool ready_ = false;
};

TEST(SleepMonitorTest, HoldsADelayInhibitorAndReleasesItOnlyAfterTheSessionsSlept) {
  LogindDouble logind;
  if (!logind.ready()) GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock for a logind double";
  dispatch::SerialQueue queue("com.veskar.test.sleep");
  std::mutex m;
  std::function<void()> pendingDone;
  int wakes = 0;
  SleepMonitor monitor(
      queue,
      [&](std::function<void()> done) {
        std::lock_guard lock(m);
        pendingDone = std::move(done);
      },
      [&] {
        std::lock_guard lock(m);
        ++wakes;
      },
      logind.address());
  ASSERT_TRUE(monitor.start());
  EXPECT_TRUE(monitor.holdsInhibitor());
  EXPECT_EQ(logind.inhibitors(), 1);

  ASSERT_TRUE(logind.prepare_for_sleep(true));
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(m);
    return pendingDone != nullptr;
  }));
  EXPECT_EQ(logind.inhibitors(), 1);  // held while the sessions record
  {
    std::lock_guard lock(m);
    pendingDone();
  }
  EXPECT_TRUE(wait_for([&] { return logind.inhibitors() == 0; }));
  EXPECT_FALSE(monitor.holdsInhibitor());

  ASSERT_TRUE(logind.prepare_for_sleep(false));
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard lock(m);
    return wakes == 1;
  }));
  EXPECT_TRUE(wait_for([&] { return logind.inhibitors() == 1; }));
  EXPECT_TRUE(monitor.holdsInhibitor());
}

TEST(SleepMonitorTest, WithoutLogindTheMonitorReportsItAndHoldsNothing) {
  dispatch::SerialQueue queue("com.veskar.test.sleep");
  SleepMonitor monitor(
      queue, [](std::function<void()> done) { done(); }, [] {},
      std::string("unix:path=/nonexistent/veskar-bus"));
  EXPECT_FALSE(monitor.start());
  EXPECT_FALSE(monitor.holdsInhibitor());
}

}  // namespace
}  // namespace veskar::ne
