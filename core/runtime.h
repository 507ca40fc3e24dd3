// The controller's asynchronous runtime: one io_context driven by one worker thread named
// "veskar-core", and abortable task handles for the coroutines spawned on it.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.h"

namespace veskar {

class CoreRuntime {
 public:
  using Executor = asio::io_context::executor_type;

  // Starts the worker thread; fails with a text when the system refuses it.
  static Result<std::shared_ptr<CoreRuntime>, std::string> build();
  ~CoreRuntime();
  CoreRuntime(const CoreRuntime&) = delete;
  CoreRuntime& operator=(const CoreRuntime&) = delete;

  Executor executor() { return context_.get_executor(); }
  // True on the worker thread.
  bool in_worker() const { return std::this_thread::get_id() == worker_id_; }
  // Stops the worker and destroys every task still on the runtime (closing their tunnels).
  // Must not be called on the worker thread.
  void shutdown();
  // Ends its owner's registration once done. Releases `runtime` without waiting: on a new detached
  // thread, or, when no thread can be started, inline (or, on the worker itself, by stopping it and
  // letting it go). `leftovers` (objects bound to the runtime's reactor) are released after the
  // worker stopped and before the io_context goes.
  static void shutdown_detached(std::shared_ptr<CoreRuntime> runtime,
                                std::vector<std::shared_ptr<void>> leftovers = {});
  // Runs on the caller of shutdown_detached once the releasing thread is started, before the call
  // returns: tests hold the caller there to have the releasing thread finish first.
  static void set_detach_hook(std::function<void()> hook);
  // Owners (controllers) register when created; an owner's registration ends when its runtime
  // has shut down (or at release, when it never built one). Waits until none is left; false on
  // timeout.
  static void register_owner();
  static void owner_done();
  static bool wait_for_owners(std::chrono::milliseconds timeout);

 private:
  CoreRuntime() = default;

  asio::io_context context_{1};
  std::optional<asio::executor_work_guard<Executor>> work_;
  std::thread worker_;
  std::thread::id worker_id_;
};

// Control block of one spawned task: abort() may be called from any thread; the task stops at
// its next suspension point and submits nothing afterwards.
class TaskControl : public std::enable_shared_from_this<TaskControl> {
 public:
  explicit TaskControl(CoreRuntime::Executor executor) : executor_(executor) {}
  void abort();
  bool aborted() const { return aborted_.load(std::memory_order_acquire); }
  asio::cancellation_slot slot() { return signal_.slot(); }

 private:
  CoreRuntime::Executor executor_;
  asio::cancellation_signal signal_;  // emitted on the worker only
  std::atomic<bool> aborted_{false};
};

using TaskHandle = std::shared_ptr<TaskControl>;

// Spawns the coroutine that `make(handle)` returns on the runtime (never inline) and returns its
// handle; the coroutine reads handle->aborted() before it reports. `make` must hand everything
// to the coroutine as arguments: a lambda coroutine's captures would not outlive this call.
template <class MakeTask>
TaskHandle spawn_task(CoreRuntime::Executor executor, MakeTask&& make) {
  auto handle = std::make_shared<TaskControl>(executor);
  // The completion handler keeps the signal behind the task's slot alive until the task is gone.
  asio::co_spawn(executor, make(handle),
                 asio::bind_cancellation_slot(handle->slot(), [handle](std::exception_ptr) {}));
  return handle;
}

// Aborts and releases the handle, if any.
void abort_task(TaskHandle& handle);

}  // namespace veskar
