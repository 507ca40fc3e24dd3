// Runtime with a single named worker thread, and task handles built on cancellation signals.
#include "core/runtime.h"

#include <pthread.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace veskar {

Result<std::shared_ptr<CoreRuntime>, std::string> CoreRuntime::build() {
  std::shared_ptr<CoreRuntime> rt(new CoreRuntime());
  rt->work_.emplace(rt->context_.get_executor());
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  try {
    rt->worker_ = std::thread([ctx = &rt->context_, &started] {
      pthread_setname_np(pthread_self(), "veskar-core");
      started.set_value(std::this_thread::get_id());
      ctx->run();
    });
  } catch (const std::system_error& e) {
    rt->work_.reset();
    return err(std::string(e.what()));
  }
  rt->worker_id_ = id.get();
  return rt;
}

CoreRuntime::~CoreRuntime() {
  if (worker_.joinable() && !in_worker()) shutdown();
}

void CoreRuntime::shutdown() {
  work_.reset();
  context_.stop();
  if (worker_.joinable()) worker_.join();
  // The remaining handlers, and with them the suspended coroutine frames, are destroyed with
  // the io_context, without running.
}

namespace {
std::mutex owners_mutex;
std::condition_variable owners_changed;
int owners = 0;
}  // namespace

void CoreRuntime::register_owner() {
  std::lock_guard lock(owners_mutex);
  ++owners;
}

void CoreRuntime::owner_done() {
  std::lock_guard lock(owners_mutex);
  --owners;
  owners_changed.notify_all();
}

bool CoreRuntime::wait_for_owners(std::chrono::milliseconds timeout) {
  std::unique_lock lock(owners_mutex);
  return owners_changed.wait_for(lock, timeout, [] { return owners == 0; });
}

namespace {

std::mutex detach_hook_mutex;
std::function<void()> detach_hook;

// What one detached shutdown lets go, in this order, on the thread that runs it.
struct Release {
  std::shared_ptr<CoreRuntime> runtime;
  std::vector<std::shared_ptr<void>> leftovers;

  void run() {
    runtime->shutdown();
    leftovers.clear();  // bound to the runtime's reactor: before the io_context goes
    runtime.reset();
    CoreRuntime::owner_done();
  }
};

}  // namespace

void CoreRuntime::set_detach_hook(std::function<void()> hook) {
  std::lock_guard lock(detach_hook_mutex);
  detach_hook = std::move(hook);
}

void CoreRuntime::shutdown_detached(std::shared_ptr<CoreRuntime> runtime,
                                    std::vector<std::shared_ptr<void>> leftovers) {
  if (!runtime) {
    leftovers.clear();
    owner_done();
    return;
  }
  // Moved, never copied: the caller keeps no reference to anything it hands over, so whichever
  // thread finishes first, only the releasing thread destroys the leftovers and the runtime.
  auto release = std::make_shared<Release>(Release{std::move(runtime), std::move(leftovers)});
  try {
    std::thread([release] { release->run(); }).detach();
    std::function<void()> hook;
    {
      std::lock_guard lock(detach_hook_mutex);
      hook = detach_hook;
    }
    if (hook) hook();
    return;
  } catch (const std::system_error&) {
  }
  auto& rt = release->runtime;
  if (rt->in_worker()) {
    // Cannot join ourselves: stop the loop and let the worker end on its own; the io_context
    // and what is bound to it are left behind rather than destroyed under the running worker.
    rt->work_.reset();
    rt->context_.stop();
    rt->worker_.detach();
    static std::mutex kept_mutex;
    static std::vector<std::shared_ptr<void>> kept;  // until the process ends
    std::lock_guard lock(kept_mutex);
    kept.insert(kept.end(), release->leftovers.begin(), release->leftovers.end());
    kept.push_back(std::move(rt));
    release->leftovers.clear();
    owner_done();
    return;
  }
  release->run();
}

void TaskControl::abort() {
  if (aborted_.exchange(true, std::memory_order_acq_rel)) return;
  // The signal belongs to the worker thread; emit it there.
  asio::post(executor_, [self = shared_from_this()] {
    self->signal_.emit(asio::cancellation_type::terminal);
  });
}

void abort_task(TaskHandle& handle) {
  if (handle) handle->abort();
  handle.reset();
}

}  // namespace veskar
