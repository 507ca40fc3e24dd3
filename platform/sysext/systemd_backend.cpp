// Activation over systemd's manager interface: one private bus connection per request on the
// backend's own queue, approval asked of polkit through systemd (first without, then with
// interactive authorisation), jobs followed to their end through JobRemoved.
#include "platform/sysext/systemd_backend.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>

#include "platform/dispatch/serial_queue.h"
#include "platform/ne/client.h"

namespace veskar::sysext {

namespace {

// Each request becomes a block on one serial queue, so requests are worked through one after
// another, off the caller's thread. A properties request loads the unit and reads its state; an
// activation goes on to enable it, then start or restart it. Failures travel as D-Bus error names
// and are turned into error codes in one place. Answers go back through the caller's executor and
// are dropped once the backend is gone, which an atomic flag in the shared state tells. A
// replacement leaves the queue for the delegate's decision and comes back as a new block.
constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kInteractiveAuthRequired =
    "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired";
// Longest a start or restart job may take (systemd's own start timeout is 90 s by default).
constexpr auto kJobTimeout = std::chrono::seconds(120);
// How often a job wait looks whether the backend is going away.
constexpr std::uint64_t kPollMicroseconds = 200'000;
// Longest the running service gets to answer its hello.
constexpr auto kHelloTimeout = std::chrono::seconds(3);

// Failures found by this code itself also carry a D-Bus name, since the name alone decides the
// error code later.
struct BusError {
  std::string name;
  std::string message;
};

// One bus connection and the calls made on it.
class Bus {
 public:
  Bus() = default;
  ~Bus() {
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Call it once per object, as the handle is overwritten. After a failure a half set up
  // connection may stay in bus_, which the destructor releases.
  std::optional<BusError> open(const std::string& address) {
    int r = 0;
    if (address.empty()) {
      r = sd_bus_open_system(&bus_);
    } else {
      r = sd_bus_new(&bus_);
      if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
      if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
      if (r >= 0) r = sd_bus_start(bus_);
    }
    if (r < 0) {
      return BusError{"org.freedesktop.DBus.Error.NoServer",
                      "The system bus cannot be reached: " + std::string(strerror(-r))};
    }
    return std::nullopt;
  }
  sd_bus* get() const { return bus_; }

  // A manager call whose reply is an object path ("o").
  Result<std::string, BusError> callForPath(const char* method, bool interactive,
                                            const std::function<int(sd_bus_message*)>& append) {
    sd_bus_message* reply = nullptr;
    auto error = call(method, interactive, append, &reply);
    if (error) return err(*error);
    const char* path = nullptr;
    int r = sd_bus_message_read(reply, "o", &path);
    // The path points into the reply, so it is copied before the reply is released.
    std::string result = r >= 0 && path ? path : "";
    sd_bus_message_unref(reply);
    if (r < 0) return err(BusError{"org.freedesktop.DBus.Error.InvalidArgs", "unexpected reply"});
    return result;
  }

  // On success the caller owns *reply and has to unref it. Callers set it to null first, so that
  // the unref after a failure does nothing.
  std::optional<BusError> call(const char* method, bool interactive,
                               const std::function<int(sd_bus_message*)>& append,
                               sd_bus_message** reply) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, kSystemd, kSystemdPath, kManager, method);
    // Without this flag polkit may not open a dialog, and systemd answers
    // InteractiveAuthorizationRequired instead, which is what callApproved looks for.
    if (r >= 0) r = sd_bus_message_set_allow_interactive_authorization(m, interactive ? 1 : 0);
    if (r >= 0) r = append(m);
    if (r < 0) {
      sd_bus_message_unref(m);
      return BusError{"org.freedesktop.DBus.Error.Failed", strerror(-r)};
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    r = sd_bus_call(bus_, m, 0, &error, reply);
    sd_bus_message_unref(m);
    std::optional<BusError> failure;
    if (r < 0) {
      // Name and text are copied before sd_bus_error_free drops them. Where the error is not
      // filled in, the negative errno in r supplies the text.
      failure = BusError{error.name ? error.name : "org.freedesktop.DBus.Error.Failed",
                         error.message ? error.message : strerror(-r)};
    }
    sd_bus_error_free(&error);
    return failure;
  }

  // Gives an empty text on failure, so a property that cannot be read and an empty one look the
  // same to the caller.
  std::string unitProperty(const std::string& path, const char* name) {
    char* value = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_get_property_string(bus_, kSystemd, path.c_str(), kUnitInterface, name, &error,
                                       &value);
    sd_bus_error_free(&error);
    std::string result = r >= 0 && value ? value : "";
    free(value);
    return result;
  }

 private:
  sd_bus* bus_ = nullptr;
};

int appendUnit(sd_bus_message* m, const std::string& unit) {
  return sd_bus_message_append(m, "s", unit.c_str());
}

// Ends of jobs as JobRemoved reports them, collected from a match made before the job starts.
struct JobWatch {
  std::map<std::string, std::string> results;  // job path -> result
  sd_bus_slot* slot = nullptr;
  ~JobWatch() {
    if (slot) sd_bus_slot_unref(slot);
  }
  // Runs inside sd_bus_process in runJob's loop, so the map needs no lock. Ends of other units'
  // jobs land in it too; runJob looks up only its own path.
  static int onRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<JobWatch*>(userdata);
    std::uint32_t id = 0;
    const char *path = nullptr, *unit = nullptr, *result = nullptr;
    if (sd_bus_message_read(m, "uoss", &id, &path, &unit, &result) >= 0 && path && result) {
      self->results[path] = result;
    }
    return 0;
  }
};

}  // namespace

// Decides by the name alone; the text is just passed on. org.example.Odd with an empty message
// gives code 1, described as org.example.Odd.
Error error_from_bus(const std::string& name, const std::string& message) {
  const std::string text = message.empty() ? name : message;
  if (name == kInteractiveAuthRequired) return sysext_error(ErrorCode::authorizationRequired, text);
  if (name == "org.freedesktop.DBus.Error.AccessDenied" ||
      name == "org.freedesktop.PolicyKit1.Error.NotAuthorized" ||
      name == "org.freedesktop.systemd1.UnitMasked") {
    return sysext_error(ErrorCode::forbiddenBySystemPolicy, text);
  }
  if (name == "org.freedesktop.PolicyKit1.Error.Cancelled") {
    return sysext_error(ErrorCode::requestCanceled, text);
  }
  if (name == "org.freedesktop.systemd1.NoSuchUnit" ||
      name == "org.freedesktop.DBus.Error.FileNotFound") {
    return sysext_error(ErrorCode::extensionNotFound, text);
  }
  // Names without a code of their own end here, among them the NoServer, JobFailed and Timeout
  // that this backend raises.
  return sysext_error(ErrorCode::unknown, text);
}

std::optional<Version> hello_version() {
  // Shared with the callback, so that an answer arriving after the timeout still has a promise to
  // write to.
  auto answer = std::make_shared<std::promise<std::optional<Version>>>();
  auto future = answer->get_future();
  {
    // Blocks run in place on whichever thread hands them over, as the calling thread is held in
    // wait_for and could not run them.
    ne::Client client([](std::function<void()> block) { block(); });
    client.hello([answer](Result<ne::Hello, ne::Error> hello) {
      if (hello.ok()) {
        answer->set_value(Version{hello.value().build, hello.value().shortVersion});
      } else {
        answer->set_value(std::nullopt);
      }
    });
    if (future.wait_for(kHelloTimeout) != std::future_status::ready) return std::nullopt;
  }
  return future.get();
}

// Blocks hold it by shared pointer, so it can outlive the backend. It must not own the queue: the
// last block to let go could then end the queue from the queue's own thread.
struct SystemdBackend::State : std::enable_shared_from_this<State> {
  explicit State(SystemdBackendOptions o) : options(std::move(o)) {}

  SystemdBackendOptions options;
  // Cleared by the backend's destructor and read on both the queue and the executor, hence atomic.
  std::atomic<bool> alive{true};
  std::atomic<RequestId> next{0};
  // Owned by the backend, which ends it (blocks already queued end early, `alive` being false).
  dispatch::SerialQueue* queue = nullptr;

  // Runs `call` on the delegate through the executor unless the backend went away meanwhile.
  void deliver(RequestDelegate& delegate, std::function<void(RequestDelegate&)> call) {
    // The delegate is held by reference only, so it has to live until its last answer or until the
    // backend is gone.
    auto self = shared_from_this();
    options.executor([self, &delegate, call = std::move(call)] {
      if (self->alive) call(delegate);
    });
  }
  void fail(RequestDelegate& delegate, RequestId id, const BusError& e) {
    Error error = error_from_bus(e.name, e.message);
    deliver(delegate, [id, error](RequestDelegate& d) { d.didFail(id, error); });
  }

  UnitProperties read(Bus& bus, const std::string& path) {
    UnitProperties unit;
    unit.loadState = bus.unitProperty(path, "LoadState");
    unit.activeState = bus.unitProperty(path, "ActiveState");
    unit.unitFileState = bus.unitProperty(path, "UnitFileState");
    unit.fragmentPath = bus.unitProperty(path, "FragmentPath");
    // The service is asked only when the unit runs, so a stopped one costs no wait for a hello.
    if (is_running(unit)) unit.running = runningVersion();
    return unit;
  }
  std::optional<Version> runningVersion() {
    return options.runningVersion ? options.runningVersion() : hello_version();
  }

  // The unit's object path; an unknown unit is not an error (its load state says not-found).
  Result<std::string, BusError> load(Bus& bus) {
    const std::string unit = options.unit;
    // LoadUnit reads the unit from disk if systemd does not have it in memory, where GetUnit would
    // refuse it.
    return bus.callForPath("LoadUnit", false,
                           [&](sd_bus_message* m) { return appendUnit(m, unit); });
  }

  // A call that may need the user's approval: first without interactive authorisation, and when
  // systemd says polkit would ask, tell the delegate and ask again allowing it.
  std::optional<BusError> callApproved(Bus& bus, RequestDelegate& delegate, RequestId id,
                                       const char* method,
                                       const std::function<int(sd_bus_message*)>& append,
                                       sd_bus_message** reply) {
    // Success and plain refusals end with this call. Only the wish for a dialog leads to the
    // second one, and the delegate's notice is handed to the executor before the call that can
    // open the dialog.
    auto error = bus.call(method, false, append, reply);
    if (!error || error->name != kInteractiveAuthRequired) return error;
    deliver(delegate, [id](RequestDelegate& d) { d.needsUserApproval(id); });
    return bus.call(method, true, append, reply);
  }

  // Starts or restarts the unit and waits for the job's end.
  std::optional<BusError> runJob(Bus& bus, RequestDelegate& delegate, RequestId id,
                                 const char* method) {
    JobWatch watch;
    // The match has to stand before the job is asked for: a quick job may end before the method's
    // reply arrives, and its signal would be lost. Signals that come in during the call are queued
    // by sd-bus and handled in the loop below.
    int r = sd_bus_match_signal(bus.get(), &watch.slot, kSystemd, kSystemdPath, kManager,
                                "JobRemoved", JobWatch::onRemoved, &watch);
    if (r < 0) return BusError{"org.freedesktop.DBus.Error.Failed", strerror(-r)};
    // Older managers send job signals only to subscribers; a failure here is harmless.
    sd_bus_message* ignored = nullptr;
    bus.call(
        "Subscribe", false, [](sd_bus_message*) { return 0; }, &ignored);
    sd_bus_message_unref(ignored);

    const std::string unit = options.unit;
    sd_bus_message* reply = nullptr;
    auto error = callApproved(
        bus, delegate, id, method,
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", unit.c_str(), "replace"); },
        &reply);
    if (error) return error;
    const char* job = nullptr;
    std::string jobPath;
    if (sd_bus_message_read(reply, "o", &job) >= 0 && job) jobPath = job;
    sd_bus_message_unref(reply);

    const auto until = std::chrono::steady_clock::now() + kJobTimeout;
    while (!watch.results.contains(jobPath)) {
      // Checked on each turn so that the destructor, which waits for the queue, is held up by
      // about one poll of 200 ms and not by the whole 120 s.
      if (!alive) return BusError{"org.freedesktop.DBus.Error.Failed", "cancelled"};
      if (std::chrono::steady_clock::now() > until) {
        return BusError{"org.freedesktop.DBus.Error.Timeout",
                        unit + " did not finish starting in time."};
      }
      r = sd_bus_process(bus.get(), nullptr);
      if (r < 0) return BusError{"org.freedesktop.DBus.Error.Disconnected", strerror(-r)};
      if (r == 0) sd_bus_wait(bus.get(), kPollMicroseconds);
    }
    const std::string& result = watch.results[jobPath];
    // A job that ends is not always a success: the result failed, for example, becomes a JobFailed
    // error whose text names it in brackets.
    if (result != "done") {
      return BusError{"org.freedesktop.systemd1.JobFailed",
                      unit + " did not start (" + result + ")."};
    }
    return std::nullopt;
  }

  // A service that answers on its control socket while systemd does not know it (no systemd
  // running, or started by hand) is up: there is nothing to activate.
  std::optional<ExtensionProperties> runningOutsideSystemd() {
    auto version = runningVersion();
    if (!version) return std::nullopt;
    ExtensionProperties running;
    running.version = version;
    running.enabled = true;
    return running;
  }

  void properties(RequestDelegate& delegate, RequestId id) {
    Bus bus;
    // Keeps a failed connection and a failed LoadUnit in one value, so both take the same
    // fallbacks: a service that answers is listed, NoSuchUnit gives an empty list, and other
    // errors become didFail.
    std::optional<Result<std::string, BusError>> path;
    if (auto e = bus.open(options.busAddress)) {
      path = err(*e);
    } else {
      path = load(bus);
    }
    std::vector<ExtensionProperties> found;
    if (path->ok()) {
      found = extension_properties(read(bus, path->value()));
    } else if (auto running = runningOutsideSystemd()) {
      found = {*running};
    } else if (path->error().name != "org.freedesktop.systemd1.NoSuchUnit") {
      return fail(delegate, id, path->error());
    }
    deliver(delegate, [id, found](RequestDelegate& d) { d.foundProperties(id, found); });
  }

  void finished(RequestDelegate& delegate, RequestId id) {
    deliver(delegate, [id](RequestDelegate& d) { d.didFinish(id); });
  }

  // Each path posts one didFinish or didFail, or hands the request on to replace, which does. The
  // connection closes on return, so replace opens its own.
  void activate(RequestDelegate& delegate, RequestId id) {
    Bus bus;
    if (auto e = bus.open(options.busAddress)) {
      if (runningOutsideSystemd()) return finished(delegate, id);
      return fail(delegate, id, *e);
    }
    auto path = load(bus);
    if (!path.ok()) {
      if (runningOutsideSystemd()) return finished(delegate, id);
      return fail(delegate, id, path.error());
    }
    const UnitProperties unit = read(bus, path.value());
    const std::string name = options.unit;
    // Tested before the load state, because a masked unit may not count as loaded either and would
    // then be reported as not installed, code 4, instead of refused, code 10.
    if (is_masked(unit)) {
      return fail(delegate, id,
                  {"org.freedesktop.systemd1.UnitMasked", name + " is masked on this system."});
    }
    if (unit.loadState != "loaded") {
      if (runningOutsideSystemd()) return finished(delegate, id);
      return fail(delegate, id,
                  {"org.freedesktop.systemd1.NoSuchUnit",
                   "The VESKAR tunnel service is not installed (" + name + " not found)."});
    }
    // Other states, such as enabled or static, skip the call and its approval. Enabling comes
    // before starting, so a refusal here leaves a stopped unit stopped.
    if (unit.unitFileState == "disabled") {
      sd_bus_message* reply = nullptr;
      auto error = callApproved(
          bus, delegate, id, "EnableUnitFiles",
          [&](sd_bus_message* m) {
            char* units[] = {const_cast<char*>(name.c_str()), nullptr};
            int r = sd_bus_message_append_strv(m, units);
            // Runtime and force are both false: the enabling lasts over a reboot, and conflicting
            // links are not overwritten.
            if (r >= 0) r = sd_bus_message_append(m, "bb", 0, 0);
            return r;
          },
          &reply);
      sd_bus_message_unref(reply);
      if (error) return fail(delegate, id, *error);
    }
    if (!is_running(unit)) {
      if (auto error = runJob(bus, delegate, id, "StartUnit")) return fail(delegate, id, *error);
      deliver(delegate, [id](RequestDelegate& d) { d.didFinish(id); });
      return;
    }
    // Running already: a build other than the packaged one is replaced, if the delegate agrees.
    if (!unit.running || !options.packaged || *unit.running == *options.packaged) {
      // With either build unknown there is nothing to compare, so the copy is left running.
      // Equality takes in both texts: build 1 with 0.9 differs from build 1 with 1.0.
      deliver(delegate, [id](RequestDelegate& d) { d.didFinish(id); });
      return;
    }
    auto self = shared_from_this();
    const Version existing = *unit.running;
    const Version replacement = *options.packaged;
    options.executor([self, &delegate, id, existing, replacement] {
      // The question is asked on the executor and its answer taken back to the queue, so the queue
      // does not block on the delegate. The flag is tested before the queue is used, as the
      // destructor ends the queue.
      if (!self->alive) return;
      const auto action = delegate.actionForReplacing(id, existing, replacement);
      self->queue->async([self, &delegate, id, action] { self->replace(delegate, id, action); });
    });
  }

  void replace(RequestDelegate& delegate, RequestId id, ReplacementAction action) {
    if (!alive) return;
    if (action == ReplacementAction::cancel) {
      // Uses polkit's cancel name so that error_from_bus gives requestCanceled, code 11.
      return fail(delegate, id,
                  {"org.freedesktop.PolicyKit1.Error.Cancelled", "The replacement was cancelled."});
    }
    Bus bus;
    if (auto e = bus.open(options.busAddress)) return fail(delegate, id, *e);
    if (auto error = runJob(bus, delegate, id, "RestartUnit")) return fail(delegate, id, *error);
    deliver(delegate, [id](RequestDelegate& d) { d.didFinish(id); });
  }
};

SystemdBackend::SystemdBackend(SystemdBackendOptions options)
    : state_(std::make_shared<State>(std::move(options))),
      queue_(std::make_unique<dispatch::SerialQueue>("com.veskar.sysext")) {
  state_->queue = queue_.get();
}

SystemdBackend::~SystemdBackend() {
  // The flag goes down first, so that blocks still queued return at once and a job wait gives up;
  // ending the queue then does not have to sit through them.
  state_->alive = false;
  queue_.reset();
}

RequestId SystemdBackend::submitPropertiesRequest(RequestDelegate& delegate) {
  // Ids start at 1 and come from one counter for both kinds of request.
  const RequestId id = ++state_->next;
  auto state = state_;
  state->queue->async([state, &delegate, id] {
    if (state->alive) state->properties(delegate, id);
  });
  return id;
}

RequestId SystemdBackend::submitActivationRequest(RequestDelegate& delegate) {
  const RequestId id = ++state_->next;
  auto state = state_;
  state->queue->async([state, &delegate, id] {
    if (state->alive) state->activate(delegate, id);
  });
  return id;
}

}  // namespace veskar::sysext
