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

void CancelToken::cancel() const {
  if (state_->cancelled) return;
  state_->cancelled = true;
  // A callback may register or unregister others: run the ones present now, from a copy.
  auto callbacks = std::move(state_->callbacks);
  state_->callbacks.clear();
  for (auto& [id, callback] : callbacks) callback();
}

CancelToken::Registration CancelToken::onCancel(std::function<void()> callback) const {
  if (state_->cancelled) {
    callback();
    return {};
  }
  const std::uint64_t id = ++state_->next;
  state_->callbacks.emplace(id, std::move(callback));
  return Registration(state_, id);
}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancelToken::Registration::release() {
  if (auto state = state_.lock(); state && id_ != 0) state->callbacks.erase(id_);
  id_ = 0;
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
