// logind's PrepareForSleep over sd-bus, on a thread of its own.
#include "platform/ne/sleep_monitor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/log.h"
#include "platform/unique_fd.h"

namespace veskar::ne {
namespace {

// Holds a delay inhibitor from logind so that the machine waits for the sleep handler to finish,
// and asks for a new one after a wake. start() connects, subscribes and takes the first inhibitor,
// then leaves the bus to a thread in run(), whose signals go to sleeping() or waking(). Both pass
// the handlers to the caller's queue, holding the state weakly so that work left over from a
// destroyed monitor does nothing. The mutex guards inhibitor and sleepSerial, which the handler's
// completion touches too.
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

const log::Logger& logger() {
  static const log::Logger l("com.veskar.tunneld", "sleep");
  return l;
}

}  // namespace

struct SleepMonitor::State : std::enable_shared_from_this<SleepMonitor::State> {
  dispatch::Queue* queue = nullptr;
  SleepHandler onSleep;
  WakeHandler onWake;
  std::optional<std::string> address;
  // Used by start() until the thread exists, then by that thread alone, so it needs no lock.
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  // Ends poll() in run() at shutdown; it has nothing to do with waking the machine.
  UniqueFd wake;
  std::atomic<bool> stopping{false};
  std::thread thread;
  mutable std::mutex mutex;
  UniqueFd inhibitor;
  std::uint64_t sleepSerial = 0;

  ~State() {
    if (slot) sd_bus_slot_unref(slot);
    if (bus) sd_bus_flush_close_unref(bus);
  }

  // On the bus thread.
  bool take_inhibitor() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r =
        sd_bus_call_method(bus, kLogind, kLogindPath, kManager, "Inhibit", &error, &reply, "ssss",
                           "sleep", "VESKAR", "Recording the VPN session before sleep", "delay");
    bool ok = false;
    if (r >= 0) {
      int fd = -1;
      if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
        std::lock_guard lock(mutex);
        // The reply closes its descriptor when it is unreferenced, so a duplicate is kept; 3 keeps
        // it clear of the standard streams.
        inhibitor = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
        ok = inhibitor.valid();
      }
    } else {
      logger().info(std::string("no sleep inhibitor: ") +
                    (error.message ? error.message : "logind unavailable"));
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return ok;
  }

  void release_inhibitor() {
    std::lock_guard lock(mutex);
    inhibitor.reset();
  }

  static int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<State*>(userdata);
    // An int and not a bool, because sd-bus writes a whole int for type b.
    int starting = 0;
    if (sd_bus_message_read(m, "b", &starting) < 0) return 0;
    if (starting) {
      self->sleeping();
    } else {
      self->waking();
    }
    return 0;
  }

  void sleeping() {
    logger().info("sleep: preparing");
    std::uint64_t serial;
    {
      std::lock_guard lock(mutex);
      // Marks this sleep: if it is 1 and a wake makes it 2, a completion still carrying 1 leaves
      // the new inhibitor alone.
      serial = ++sleepSerial;
    }
    std::weak_ptr<State> weak = shared_from_this();
    queue->async([weak, serial] {
      auto self = weak.lock();
      if (!self) return;
      // Shared by all copies of the completion, so that only the first call does anything.
      auto once = std::make_shared<std::atomic<bool>>(false);
      self->onSleep([weak, serial, once] {
        if (once->exchange(true)) return;
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex);
        // A wake that came first has already taken a new inhibitor: keep that one.
        if (self->sleepSerial == serial) self->inhibitor.reset();
      });
    });
  }

  void waking() {
    logger().info("sleep: awake");
    {
      std::lock_guard lock(mutex);
      ++sleepSerial;
      inhibitor.reset();
    }
    // Outside the lock above, since it takes the same mutex, which is not recursive.
    take_inhibitor();
    std::weak_ptr<State> weak = shared_from_this();
    queue->async([weak] {
      if (auto self = weak.lock()) self->onWake();
    });
  }

  void run() {
    for (;;) {
      if (stopping) return;
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) {
        logger().warn("sleep: the bus connection broke");
        return;
      }
      // More messages may already be read into the bus's buffer, where poll() would not see them.
      if (r > 0) continue;
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                       {wake.get(), POLLIN, 0}};
      std::uint64_t until = 0;
      int timeout = -1;
      // The deadline is an absolute time in microseconds on the monotonic clock; UINT64_MAX means
      // none.
      if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        std::uint64_t usec =
            std::uint64_t(now.tv_sec) * 1000000 + std::uint64_t(now.tv_nsec) / 1000;
        // Rounded up, so 1500 microseconds left give 2 ms; rounding down would wake early and spin
        // until the deadline.
        timeout = until > usec ? static_cast<int>((until - usec + 999) / 1000) : 0;
      }
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
    }
  }
};

SleepMonitor::SleepMonitor(dispatch::Queue& queue, SleepHandler onSleep, WakeHandler onWake,
                           std::optional<std::string> busAddress)
    : state_(std::make_shared<State>()) {
  state_->queue = &queue;
  state_->onSleep = std::move(onSleep);
  state_->onWake = std::move(onWake);
  state_->address = std::move(busAddress);
  state_->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

SleepMonitor::~SleepMonitor() {
  state_->stopping = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(state_->wake.get(), &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

bool SleepMonitor::start() {
  int r;
  if (state_->address) {
    r = sd_bus_new(&state_->bus);
    if (r >= 0) r = sd_bus_set_address(state_->bus, state_->address->c_str());
    // Makes the connection say Hello, which a message bus needs before other calls.
    if (r >= 0) r = sd_bus_set_bus_client(state_->bus, 1);
    if (r >= 0) r = sd_bus_start(state_->bus);
  } else {
    r = sd_bus_open_system(&state_->bus);
  }
  if (r < 0) {
    logger().info("sleep: no system bus; sleep is not watched");
    return false;
  }
  r = sd_bus_match_signal(state_->bus, &state_->slot, kLogind, kLogindPath, kManager,
                          "PrepareForSleep", &State::on_signal, state_.get());
  if (r < 0 || !state_->take_inhibitor()) return false;
  // A plain pointer will do: the destructor joins the thread before state_ goes.
  state_->thread = std::thread([s = state_.get()] { s->run(); });
  return true;
}

bool SleepMonitor::holdsInhibitor() const {
  std::lock_guard lock(state_->mutex);
  return state_->inhibitor.valid();
}

}  // namespace veskar::ne
