// The systemd backend against python3-dbusmock's systemd and polkitd templates on a private bus
// that the test starts: unit properties as installed copies, enabling with polkit's approval
// (asked first without, then with interactive authorisation), starting through a job, refusals,
// and replacing a running build that differs from the packaged one.
#include "platform/sysext/systemd_backend.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>

#include "platform/testing/private_system_bus.h"
#include "platform/testing/serial_executor.h"
#include "platform/testing/wait.h"

namespace veskar::sysext {
namespace {

using testing::wait_for;

// Runs the real backend against Python doubles of systemd and polkit and checks the delegate's
// answers, recorded as short texts in the order they came. A test sets up the doubles, submits a
// request, waits until the newest text is a final answer, and then compares the texts and often
// the calls the doubles counted. The doubles last for a whole test, so table rows build on the
// state and counts that earlier rows left. Recorded texts must be cleared before another request,
// or the wait would end on the old answer.
constexpr const char* kMock = "org.freedesktop.DBus.Mock";
constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kUnitPath = "/org/freedesktop/systemd1/unit/veskar_tunneld_service";
constexpr const char* kPolkit = "org.freedesktop.PolicyKit1";
constexpr const char* kPolkitPath = "/org/freedesktop/PolicyKit1/Authority";

// Methods the template lacks, as systemd answers them. Enabling asks polkit, after first
// refusing a call that does not allow interactive authorisation.
constexpr const char* kLoadUnit = R"(
if args[0] not in self.units:
    raise dbus.exceptions.DBusException('Unit ' + args[0] + ' not found.', name='org.freedesktop.systemd1.NoSuchUnit')
ret = self.units[args[0]]
)";
// The flag for interactive authorisation is not visible to this code, so an attribute takes its
// place: one call is refused and the next goes on. That second call clears the attribute and asks
// the polkit double, whose no becomes AccessDenied, which the backend maps to code 10.
constexpr const char* kEnableUnitFiles = R"(
if not getattr(self, 'interactive', False):
    self.interactive = True
    raise dbus.exceptions.DBusException('Interactive authentication required.', name='org.freedesktop.DBus.Error.InteractiveAuthorizationRequired')
self.interactive = False
authority = dbus.Interface(dbus.SystemBus().get_object('org.freedesktop.PolicyKit1', '/org/freedesktop/PolicyKit1/Authority'), 'org.freedesktop.PolicyKit1.Authority')
answer = authority.CheckAuthorization(('system-bus-name', {'name': dbus.String(':1.0', variant_level=1)}), 'org.freedesktop.systemd1.manage-unit-files', {}, dbus.UInt32(1), '')
if not answer[0]:
    raise dbus.exceptions.DBusException('Access denied', name='org.freedesktop.DBus.Error.AccessDenied')
objects[self.units[args[0][0]]].UpdateProperties('org.freedesktop.systemd1.Unit', {'UnitFileState': 'enabled'})
ret = (False, [])
)";
// The signal goes out before the reply, so the job has ended before the caller knows its path.
// That holds the backend to matching JobRemoved before it asks for the restart. ActiveState is
// left as it was.
constexpr const char* kRestartUnit = R"(
job = self.next_job_id
self.next_job_id += 1
path = '/org/freedesktop/systemd1/Job/' + str(job)
self.EmitSignal('org.freedesktop.systemd1.Manager', 'JobRemoved', 'uoss', [dbus.UInt32(job), dbus.ObjectPath(path), args[0], 'done'])
ret = dbus.ObjectPath(path)
)";

// A private bus with systemd and polkit doubles on it, ended with the test.
class SystemDoubles {
 public:
  SystemDoubles() : system_({"systemd", "polkitd"}), bus_(system_.bus()) {
    if (!bus_) return;
    // The doubles may not answer right after they are started, so one call to each is repeated
    // until both succeed. AllowUnknown with 0 makes the polkit double refuse an action that
    // allow() has not named.
    ready_ = wait_for([this] {
      return call(kSystemd, kSystemdPath, "AddMethod", "sssss", kManager, "Subscribe", "", "",
                  "") &&
             call(kPolkit, kPolkitPath, "AllowUnknown", "b", 0);
    });
    ready_ = ready_ &&
             call(kSystemd, kSystemdPath, "AddMethod", "sssss", kManager, "LoadUnit", "s", "o",
                  kLoadUnit) &&
             call(kSystemd, kSystemdPath, "AddMethod", "sssss", kManager, "EnableUnitFiles", "asbb",
                  "ba(sss)", kEnableUnitFiles) &&
             call(kSystemd, kSystemdPath, "AddMethod", "sssss", kManager, "RestartUnit", "ss", "o",
                  kRestartUnit);
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return system_.address(); }

  // Installs the unit as the package would: loaded, disabled, not running.
  bool addUnit() {
    // The unit's object has to exist before properties can be added to it. The disabled state is
    // what sends an activation through EnableUnitFiles.
    return call(kSystemd, kSystemdPath, "AddMockUnit", "s", kUnitName) &&
           call(kSystemd, kUnitPath, "AddProperty", "ssv", kUnitInterface, "UnitFileState", "s",
                "disabled") &&
           call(kSystemd, kUnitPath, "AddProperty", "ssv", kUnitInterface, "FragmentPath", "s",
                "/usr/lib/systemd/system/veskar-tunneld.service");
  }
  bool setUnit(const char* property, const char* value) {
    return call(kSystemd, kUnitPath, "UpdateProperties", "sa{sv}", kUnitInterface, 1, property, "s",
                value);
  }
  std::string unit(const char* property) {
    char* value = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_get_property_string(bus_, kSystemd, kUnitPath, kUnitInterface, property, &error,
                                       &value);
    sd_bus_error_free(&error);
    std::string result = r >= 0 && value ? value : "";
    free(value);
    return result;
  }
  bool allow(const char* action) {
    const char* actions[] = {action, nullptr};
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, kPolkit, kPolkitPath, kMock, "SetAllowed");
    if (r >= 0) r = sd_bus_message_append_strv(m, const_cast<char**>(actions));
    if (r >= 0) r = sd_bus_call(bus_, m, 0, nullptr, nullptr);
    sd_bus_message_unref(m);
    return r >= 0;
  }
  // How often the systemd double was asked `method`.
  int calls(const char* method) {
    // Counts from the start of the double, refused calls included. A failed query gives -1, so it
    // cannot pass for zero calls.
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus_, kSystemd, kSystemdPath, kMock, "GetMethodCalls", &error,
                               &reply, "s", method);
    sd_bus_error_free(&error);
    if (r < 0) return -1;
    int count = 0;
    if (sd_bus_message_enter_container(reply, 'a', "(tav)") >= 0) {
      while (sd_bus_message_skip(reply, "(tav)") > 0) ++count;
    }
    sd_bus_message_unref(reply);
    return count;
  }

 private:
  // The arguments go through C varargs, so their types must fit the signature exactly: const char*
  // for s and int for b.
  template <class... A>
  bool call(const char* service, const char* path, const char* method, const char* types,
            A... args) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus_, service, path, kMock, method, &error, nullptr, types, args...);
    sd_bus_error_free(&error);
    return r >= 0;
  }
  testing::PrivateSystemBus system_;
  // Taken from system_, so it has to be declared after it. A null handle leaves ready_ false, and
  // the fixture then skips its tests.
  sd_bus* bus_;
  bool ready_ = false;
};

// Records the answers, in order, on the executor's thread.
class Recorder final : public RequestDelegate {
 public:
  ReplacementAction actionForReplacing(RequestId, const Version& existing,
                                       const Version& replacement) override {
    // Only the short versions are written, and events() relies on the prefix to tell this question
    // from a final answer.
    events.push_back("replace? " + existing.shortVersion + " -> " + replacement.shortVersion);
    return answer;
  }
  void needsUserApproval(RequestId) override { events.push_back("approval"); }
  void didFinish(RequestId) override { events.push_back("finished"); }
  void didFail(RequestId, const Error& error) override {
    events.push_back("failed " + std::to_string(error.code));
  }
  void foundProperties(RequestId, std::vector<ExtensionProperties> found) override {
    properties = std::move(found);
    events.push_back("properties");
  }

  ReplacementAction answer = ReplacementAction::replace;
  std::vector<std::string> events;
  std::vector<ExtensionProperties> properties;
};

class SystemdBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!doubles.ready()) GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";
  }
  std::unique_ptr<SystemdBackend> make(std::optional<Version> packaged = Version{"1", "1.0"}) {
    SystemdBackendOptions options;
    options.executor = executor.executor();
    options.busAddress = doubles.address();
    options.packaged = packaged;
    // Reads the member when the service is asked, so a test can change running between requests
    // and keep the same backend.
    options.runningVersion = [this] { return running; };
    return std::make_unique<SystemdBackend>(options);
  }
  // Waits for the request's last answer (a properties list, a finish or a failure).
  std::vector<std::string> events() {
    // An approval or a replacement question as the newest text means that more is to come, so the
    // wait goes on.
    executor.wait_until([this] {
      return !recorder.events.empty() && recorder.events.back().rfind("replace?", 0) != 0 &&
             recorder.events.back() != "approval";
    });
    return executor.locked([this] { return recorder.events; });
  }

  SystemDoubles doubles;
  // Same build text as the packaged default but another short version, which is enough to make the
  // two differ.
  std::optional<Version> running = Version{"1", "0.9"};
  // Declared before the executor, which delivers into it.
  Recorder recorder;
  testing::SerialExecutor executor;
};

TEST_F(SystemdBackendTest, PropertiesListTheRunningUnitAsAnEnabledCopy) {
  auto backend = make();
  struct Row {
    const char* name;
    std::function<bool()> arrange;
    std::vector<ExtensionProperties> expected;
  };
  ExtensionProperties enabled;
  enabled.version = Version{"1", "0.9"};
  enabled.enabled = true;
  // The order of rows matters, as each changes what the one before left. The masked row still has
  // ActiveState active from the running row and yet expects a copy with no version and not
  // enabled.
  const Row rows[] = {
      {"not installed",
       [this] {
         // With a version left here, the missing unit would be listed as a service running outside
         // systemd.
         running.reset();
         return true;
       },
       {}},
      {"installed, not running", [this] { return doubles.addUnit(); }, {}},
      {"running",
       [this] {
         // Set again because the first row cleared it.
         running = Version{"1", "0.9"};
         return doubles.setUnit("ActiveState", "active");
       },
       {enabled}},
      {"masked",
       [this] { return doubles.setUnit("LoadState", "masked"); },
       {ExtensionProperties{}}},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(row.arrange()) << row.name;
    executor.locked([this] {
      recorder.events.clear();
      return 0;
    });
    backend->submitPropertiesRequest(recorder);
    EXPECT_EQ(events(), std::vector<std::string>{"properties"}) << row.name;
    EXPECT_EQ(executor.locked([this] { return recorder.properties; }), row.expected) << row.name;
  }
}

TEST_F(SystemdBackendTest, ActivationEnablesWithApprovalAndStartsTheUnit) {
  ASSERT_TRUE(doubles.addUnit());
  ASSERT_TRUE(doubles.allow("org.freedesktop.systemd1.manage-unit-files"));
  auto backend = make();
  // The unit is inactive when its properties are read, so the differing build 0.9 is not asked for
  // and no replacement question comes.
  backend->submitActivationRequest(recorder);
  EXPECT_EQ(events(), (std::vector<std::string>{"approval", "finished"}));
  EXPECT_EQ(doubles.unit("UnitFileState"), "enabled");
  EXPECT_EQ(doubles.unit("ActiveState"), "active");
  EXPECT_EQ(doubles.calls("EnableUnitFiles"), 2);  // once refused for want of interaction
  EXPECT_EQ(doubles.calls("RestartUnit"), 0);
}

TEST_F(SystemdBackendTest, RefusalsAndAMissingUnitFailWithTheirCodes) {
  // Without this the answering service would count as active, and the first request would finish
  // instead of failing.
  running.reset();
  auto backend = make();
  backend->submitActivationRequest(recorder);
  EXPECT_EQ(events(), (std::vector<std::string>{"failed 4"}));  // not installed

  ASSERT_TRUE(doubles.addUnit());
  executor.locked([this] {
    recorder.events.clear();
    return 0;
  });
  backend->submitActivationRequest(recorder);  // polkit refuses
  // EnableUnitFiles is refused once for want of interaction, which gives the approval, and then by
  // polkit, which gives 10. Activation stops there, so the unit stays inactive.
  EXPECT_EQ(events(), (std::vector<std::string>{"approval", "failed 10"}));
  EXPECT_EQ(doubles.unit("ActiveState"), "inactive");

  ASSERT_TRUE(doubles.setUnit("UnitFileState", "masked"));
  executor.locked([this] {
    recorder.events.clear();
    return 0;
  });
  // No approval is expected now: the mask shows in the unit's properties, before systemd is asked
  // to enable anything.
  backend->submitActivationRequest(recorder);
  EXPECT_EQ(events(), (std::vector<std::string>{"failed 10"}));
  EXPECT_EQ(doubles.calls("StartUnit"), 0);
}

TEST_F(SystemdBackendTest, ARunningUnitOfAnotherBuildIsRestartedOnlyWhenTheDelegateAgrees) {
  ASSERT_TRUE(doubles.addUnit());
  // Enabled and active, the unit needs neither enabling nor starting, which leaves only the
  // comparison of builds to test.
  ASSERT_TRUE(doubles.setUnit("UnitFileState", "enabled"));
  ASSERT_TRUE(doubles.setUnit("ActiveState", "active"));
  struct Row {
    const char* name;
    std::optional<Version> running;
    ReplacementAction answer;
    std::vector<std::string> events;
    int restarts;  // restarts of the unit so far
  };
  // Restarts add up over the rows, so the cancelled row expects 1 again: the earlier restart and
  // none of its own.
  const Row rows[] = {
      {"same build", Version{"1", "1.0"}, ReplacementAction::replace, {"finished"}, 0},
      {"build unknown", std::nullopt, ReplacementAction::replace, {"finished"}, 0},
      {"other build",
       Version{"1", "0.9"},
       ReplacementAction::replace,
       {"replace? 0.9 -> 1.0", "finished"},
       1},
      {"other build, cancelled",
       Version{"1", "0.9"},
       ReplacementAction::cancel,
       {"replace? 0.9 -> 1.0", "failed 11"},
       1},
  };
  auto backend = make();
  for (const auto& row : rows) {
    // All of this is set before the request goes in, since the backend reads running while it
    // works on it.
    executor.locked([this, &row] {
      recorder.events.clear();
      recorder.answer = row.answer;
      running = row.running;
      return 0;
    });
    backend->submitActivationRequest(recorder);
    EXPECT_EQ(events(), row.events) << row.name;
    EXPECT_EQ(doubles.calls("RestartUnit"), row.restarts) << row.name;
  }
  EXPECT_EQ(doubles.calls("StartUnit"), 0);
}

TEST_F(SystemdBackendTest, WithoutSystemdOnlyAServiceThatAnswersCountsAsActive) {
  struct Row {
    const char* name;
    std::optional<Version> running;
    std::vector<std::string> events;
  };
  // NoServer has no code of its own, so a failed connection with no service answering gives 1. An
  // answering service turns the same failure into a finish.
  const Row rows[] = {
      {"no service either", std::nullopt, {"failed 1"}},
      {"service started by hand", Version{"1", "1.0"}, {"finished"}},
  };
  for (const auto& row : rows) {
    SystemdBackendOptions options;
    options.executor = executor.executor();
    // Nothing listens at this path, so opening the bus fails and activate falls back to asking the
    // service.
    options.busAddress = "unix:path=/nonexistent/veskar-bus";
    // Left unset, this would make the backend send a real hello, and the result would depend on
    // what runs on the machine.
    options.runningVersion = [&row] { return row.running; };
    SystemdBackend backend(options);
    executor.locked([this] {
      recorder.events.clear();
      return 0;
    });
    backend.submitActivationRequest(recorder);
    EXPECT_EQ(events(), row.events) << row.name;
  }
}

TEST(SystemdErrorTest, BusErrorsMapToActivationCodes) {
  struct Row {
    const char* name;
    ErrorCode code;
  };
  // JobFailed is raised by the backend itself and has no mapping, so its row covers the fall
  // through to unknown.
  const Row rows[] = {
      {"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
       ErrorCode::authorizationRequired},
      {"org.freedesktop.DBus.Error.AccessDenied", ErrorCode::forbiddenBySystemPolicy},
      {"org.freedesktop.PolicyKit1.Error.NotAuthorized", ErrorCode::forbiddenBySystemPolicy},
      {"org.freedesktop.systemd1.UnitMasked", ErrorCode::forbiddenBySystemPolicy},
      {"org.freedesktop.PolicyKit1.Error.Cancelled", ErrorCode::requestCanceled},
      {"org.freedesktop.systemd1.NoSuchUnit", ErrorCode::extensionNotFound},
      {"org.freedesktop.DBus.Error.FileNotFound", ErrorCode::extensionNotFound},
      {"org.freedesktop.systemd1.JobFailed", ErrorCode::unknown},
  };
  for (const auto& row : rows) {
    const Error error = error_from_bus(row.name, "text");
    EXPECT_EQ(error, sysext_error(row.code, "text")) << row.name;
  }
  // With no text to show, the name itself becomes the description.
  EXPECT_EQ(error_from_bus("org.example.Odd", "").description, "org.example.Odd");
}

}  // namespace
}  // namespace veskar::sysext
