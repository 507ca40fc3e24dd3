// Memory pressure from PSI triggers: each trigger is its own descriptor on the pressure file,
// signalled with POLLPRI when its stall threshold is crossed within its window.
#include "platform/net/memory_pressure.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/unique_fd.h"

namespace veskar::net {

namespace {

// "<some|full> <stall us> <window us>"; windows are whole multiples of 2 s, which kernels also
// accept from processes without CAP_SYS_RESOURCE.
constexpr const char* kWarningTrigger = "some 200000 2000000";
constexpr const char* kCriticalTrigger = "full 200000 2000000";

// The trigger exists only as long as its descriptor stays open, so the caller has to keep what is
// returned here.
Result<UniqueFd, NetError> open_trigger(const std::filesystem::path& file, const char* trigger) {
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return err(net_error(domain::kPressure, errno, "open " + file.string()));
  // The terminating zero is written too: the kernel overwrites the last byte it receives with a
  // zero, which would otherwise cost the window its last digit.
  if (::write(fd.get(), trigger, std::strlen(trigger) + 1) < 0) {
    return err(net_error(domain::kPressure, errno, std::string("trigger ") + trigger));
  }
  return fd;
}

// One thread polls both triggers and an eventfd that serves to wake it. Handler and cancelled flag
// live in a shared block, apart from this object.
class PsiMemoryPressure : public MemoryPressureSource {
 public:
  PsiMemoryPressure(UniqueFd warning, UniqueFd critical, UniqueFd wake)
      : warning_(std::move(warning)), critical_(std::move(critical)), wake_(std::move(wake)) {}

  // The thread polls descriptors owned by this object, so it must have ended before the members
  // are destroyed.
  ~PsiMemoryPressure() override {
    cancel();
    if (thread_.joinable()) thread_.join();
  }

  // Handler and executor are stored before the thread starts, so its first event finds them. A
  // second call, or one after cancel(), does nothing.
  void start(Executor executor, std::function<void(MemoryPressure)> handler) override {
    std::lock_guard lock(shared_->mutex);
    if (thread_.joinable() || shared_->cancelled) return;
    shared_->handler = std::move(handler);
    executor_ = std::move(executor);
    thread_ = std::thread([this] { run(); });
  }

  void cancel() override {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->cancelled = true;
    }
    // An eventfd takes writes of exactly eight bytes. Nobody reads the counter back, so the
    // descriptor stays readable and the wake-up cannot be missed, even if it comes before the
    // thread's first poll.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  // Blocks waiting in the executor hold this by shared_ptr, so they can still check the flag after
  // the source is gone.
  struct Shared {
    std::mutex mutex;
    std::function<void(MemoryPressure)> handler;
    bool cancelled = false;
  };

  void run() {
    for (;;) {
      pollfd fds[3] = {
          {wake_.get(), POLLIN, 0}, {warning_.get(), POLLPRI, 0}, {critical_.get(), POLLPRI, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the triggers, so a cancel wins over pressure signalled in the same round.
      if (fds[0].revents & POLLIN) return;
      // A trigger whose file went away (POLLERR) would wake us forever.
      if ((fds[1].revents | fds[2].revents) & (POLLERR | POLLNVAL)) return;
      // If both triggers fire in one round, only the critical event is delivered.
      if (fds[2].revents & POLLPRI) {
        deliver(MemoryPressure::critical);
      } else if (fds[1].revents & POLLPRI) {
        deliver(MemoryPressure::warning);
      }
    }
  }

  void deliver(MemoryPressure level) {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->cancelled) return;
    }
    auto block = [shared = shared_, level] {
      std::function<void(MemoryPressure)> handler;
      {
        // Checked again because a cancel may have come while the block was queued. The handler is
        // copied and called without the lock, so it can call cancel(), which takes the same mutex.
        std::lock_guard lock(shared->mutex);
        if (shared->cancelled) return;
        handler = shared->handler;
      }
      handler(level);
    };
    // With an empty executor the handler runs on the watcher thread itself.
    if (executor_) {
      executor_(std::move(block));
    } else {
      block();
    }
  }

  UniqueFd warning_;
  UniqueFd critical_;
  UniqueFd wake_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  Executor executor_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<MemoryPressureSource>, NetError> make_memory_pressure_source(
    const std::filesystem::path& psi_file) {
  auto warning = open_trigger(psi_file, kWarningTrigger);
  if (!warning) return err(warning.error());
  auto critical = open_trigger(psi_file, kCriticalTrigger);
  if (!critical) return err(critical.error());
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return err(net_error(domain::kPressure, errno, "eventfd"));
  return std::unique_ptr<MemoryPressureSource>(new PsiMemoryPressure(
      std::move(warning).value(), std::move(critical).value(), std::move(wake)));
}

}  // namespace veskar::net
