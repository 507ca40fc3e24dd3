// Main-thread tasks of the application: QCoro coroutines started detached, each with a handle that
// can be cancelled explicitly and awaited by any number of waiters.
//
// GCC 12 destroys the captures of a lambda written inside a co_await expression twice: name the
// lambda first, then pass it ("auto change = [..] {..}; co_await queue(change);").
#pragma once

#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>

namespace veskar::app {

// Cancellation is a request: the task looks at its token after each wait and ends when asked.
// Work that waits on something outside (a connection) can also ask to be told at once.
class CancelToken {
  struct State;

 public:
  // Keeps a callback registered until it is destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<State> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    Registration(Registration&& other) noexcept
        : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { release(); }

   private:
    void release();
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  CancelToken() : state_(std::make_shared<State>()) {}
  void cancel() const;
  bool cancelled() const { return state_->cancelled; }
  // Runs `callback` on cancel(), or at once when the token is cancelled already.
  [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

 private:
  struct State {
    bool cancelled = false;
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::function<void()>> callbacks;
  };
  std::shared_ptr<State> state_;
};

// A one-shot event several coroutines can wait for; waiters resume from the main loop, never
// inside finish(), so the finishing code runs to its end first.
class Completion {
 public:
  struct State {
    bool done = false;
    std::vector<std::coroutine_handle<>> waiters;
  };
  struct Awaiter {
    std::shared_ptr<State> state;
    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> waiter) const { state->waiters.push_back(waiter); }
    void await_resume() const noexcept {}
  };

  Completion() : state_(std::make_shared<State>()) {}
  void finish() const;
  bool done() const { return state_->done; }
  Awaiter wait() const { return Awaiter{state_}; }

 private:
  std::shared_ptr<State> state_;
};

// A spawned task: whether it ended, a cancellation request, and a wait for its end.
class TaskHandle {
 public:
  bool done() const { return completion_.done(); }
  void cancel() const { token_.cancel(); }
  const CancelToken& token() const { return token_; }
  const Completion& completion() const { return completion_; }
  QCoro::Task<> wait() const;

 private:
  CancelToken token_;
  Completion completion_;
};

using TaskBody = std::function<QCoro::Task<>(CancelToken)>;

// Starts `body` at once (it runs inline up to its first wait) as a detached task.
TaskHandle spawn(TaskBody body);
// Starts `body` from the main loop, after the caller has returned.
TaskHandle spawnLater(TaskBody body);
// Runs `block` from the main loop.
void post(std::function<void()> block);
// Blocks posted and not yet run.
int pendingPosts();

}  // namespace veskar::app
