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

void CoreRuntime::shutdown_detached(std::shared_ptr<CoreRuntime> runtime,
                                    std::vector<std::shared_ptr<void>> leftovers) {
  if (!runtime) {
    owner_done();
    return;
  }
  try {
    std::thread([rt = runtime, leftovers]() mutable {
      rt->shutdown();
      leftovers.clear();
      rt.reset();
      owner_done();
    }).detach();
    return;
  } catch (const std::system_error&) {
  }
  if (runtime->in_worker()) {
    // Cannot join ourselves: stop the loop and let the worker end on its own; the io_context
    // and what is bound to it are left behind rather than destroyed under the running worker.
    runtime->work_.reset();
    runtime->context_.stop();
    runtime->worker_.detach();
    static std::mutex kept_mutex;
    static std::vector<std::shared_ptr<void>> kept;  // until the process ends
    std::lock_guard lock(kept_mutex);
    kept.insert(kept.end(), leftovers.begin(), leftovers.end());
    kept.push_back(std::move(runtime));
    owner_done();
    return;
  }
  runtime->shutdown();
  leftovers.clear();
  runtime.reset();
  owner_done();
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
