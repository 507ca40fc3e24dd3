// Detached main-thread tasks and their completions.
#include "app/runtime/task.h"

#include <atomic>

#include <QCoreApplication>
#include <QMetaObject>

namespace veskar::app {

namespace {
std::atomic<int> posted_blocks = 0;  // posts may come from any thread
}  // namespace

void post(std::function<void()> block) {
  ++posted_blocks;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [block = std::move(block)] {
        --posted_blocks;
        block();
      },
      Qt::QueuedConnection);
}

int pendingPosts() {
  return posted_blocks;
}

void Completion::finish() const {
  if (state_->done) return;
  state_->done = true;
  auto waiters = std::move(state_->waiters);
  state_->waiters.clear();
  for (auto waiter : waiters) post([waiter] { waiter.resume(); });
}

QCoro::Task<> TaskHandle::wait() const {
  auto completion = completion_;
  co_await completion.wait();
}

namespace {

// Parameters live in the coroutine frame, so `body` and `handle` outlast every suspension.
QCoro::Task<> run(TaskBody body, TaskHandle handle) {
  co_await body(handle.token());
  handle.completion().finish();
}

}  // namespace

TaskHandle spawn(TaskBody body) {
  TaskHandle handle;
  run(std::move(body), handle);
  return handle;
}

TaskHandle spawnLater(TaskBody body) {
  TaskHandle handle;
  post([body = std::move(body), handle]() mutable { run(std::move(body), handle); });
  return handle;
}

}  // namespace veskar::app
