// Recording settings applier for tests.
#include "platform/net/testing/fake_network_settings_applier.h"

namespace veskar::net::testing {

// Records the settings of each call, then answers at once with the preset result or queues the
// call for complete_next(). Both ways end in finish(), which updates the applied settings before
// the completion is run or handed to the executor, so a completion already sees the new state.
void FakeNetworkSettingsApplier::apply(std::optional<TunnelNetworkSettings> settings,
                                       ApplyCompletion completion) {
  std::optional<NetError> result;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(settings);
    // A waiting call holds back later ones even after answer_with(), which keeps call order. With
    // one call held, the next apply() makes two pending, and its result then comes from
    // complete_next(), not from auto_result_.
    if (holding_ || !pending_.empty()) {
      pending_.push_back({std::move(settings), std::move(completion)});
      return;
    }
    result = auto_result_;
  }
  finish({std::move(settings), std::move(completion)}, std::move(result));
}

void FakeNetworkSettingsApplier::answer_with(std::optional<NetError> result) {
  std::lock_guard lock(mutex_);
  holding_ = false;
  auto_result_ = std::move(result);
}

void FakeNetworkSettingsApplier::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

bool FakeNetworkSettingsApplier::complete_next(std::optional<NetError> result) {
  Pending next;
  {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return false;
    next = std::move(pending_.front());
    pending_.pop_front();
  }
  finish(std::move(next), std::move(result));
  return true;
}

std::size_t FakeNetworkSettingsApplier::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

std::vector<std::optional<TunnelNetworkSettings>> FakeNetworkSettingsApplier::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::optional<TunnelNetworkSettings> FakeNetworkSettingsApplier::applied() const {
  std::lock_guard lock(mutex_);
  return applied_;
}

void FakeNetworkSettingsApplier::finish(Pending pending, std::optional<NetError> result) {
  {
    std::lock_guard lock(mutex_);
    // A failed application leaves nothing in place, like the real one.
    if (!result) {
      applied_ = pending.settings;
    } else {
      applied_.reset();
    }
  }
  // Built and run outside the lock, so a completion may call apply() again.
  auto run = [completion = std::move(pending.completion), result = std::move(result)] {
    if (completion) completion(result);
  };
  if (executor_) {
    executor_(std::move(run));
  } else {
    run();
  }
}

}  // namespace veskar::net::testing
