// Recording host for controller tests.
#include "core/testing/recording_host.h"

#include <algorithm>

namespace veskar::testing {

// Runs on the thread that made the callback, so the id taken here is the caller's. The order of
// calls_ is the order in which threads get the mutex.
void RecordingHooks::record(HostCall call) {
  call.thread = std::this_thread::get_id();
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  changed_.notify_all();
}

void RecordingHooks::set_network_settings(std::optional<NetworkSettings> settings) {
  HostCall call;
  call.kind = HostCall::Kind::settings;
  call.settings = std::move(settings);
  record(std::move(call));
}

void RecordingHooks::state_changed(CoreState state, bool must_block_traffic) {
  HostCall call;
  call.kind = HostCall::Kind::state;
  call.state = state;
  call.must_block = must_block_traffic;
  // The hook is copied out and run with no lock held. It may call code that logs or changes state
  // again, and record() would then deadlock on the non-recursive mutex. Such nested calls appear
  // in calls_ before this state.
  std::function<void(const CoreState&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = on_state_;
  }
  // Recorded after the hook, so a test waiting for this state also waits for its hook.
  if (hook) hook(state);
  record(std::move(call));
}

bool RecordingHooks::protect_socket(int fd) {
  HostCall call;
  call.kind = HostCall::Kind::protect;
  call.fd = fd;
  record(std::move(call));
  // Locked only after record() has returned, since record() takes the same mutex.
  std::lock_guard lock(mutex_);
  return protect_answer_;
}

void RecordingHooks::log(LogLevel level, std::string line) {
  HostCall call;
  call.kind = HostCall::Kind::log;
  call.level = level;
  call.line = std::move(line);
  record(std::move(call));
}

void RecordingHooks::set_protect_answer(bool answer) {
  std::lock_guard lock(mutex_);
  protect_answer_ = answer;
}

// An empty function turns the hook off. A state_changed already running keeps the copy it took.
void RecordingHooks::on_state(std::function<void(const CoreState&)> hook) {
  std::lock_guard lock(mutex_);
  on_state_ = std::move(hook);
}

std::vector<HostCall> RecordingHooks::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<CoreState> RecordingHooks::states() const {
  std::lock_guard lock(mutex_);
  std::vector<CoreState> out;
  for (const auto& c : calls_) {
    if (c.kind == HostCall::Kind::state) out.push_back(c.state);
  }
  return out;
}

std::vector<std::string> RecordingHooks::log_lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    if (c.kind == HostCall::Kind::log) out.push_back(c.line);
  }
  return out;
}

// Counts states since the last clear(), including those recorded before this call: after two
// states, wait_states(3) needs one more.
bool RecordingHooks::wait_states(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [](const auto& c) {
             return c.kind == HostCall::Kind::state;
           })) >= count;
  });
}

// Matches any recorded state, not just the latest, so an old match returns at once. Call clear()
// first to wait for a new occurrence.
bool RecordingHooks::wait_state(const CoreState& state, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::any_of(calls_.begin(), calls_.end(), [&](const auto& c) {
      return c.kind == HostCall::Kind::state && c.state == state;
    });
  });
}

// The whole line must be equal; the level is not compared.
bool RecordingHooks::wait_log(const std::string& line, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::any_of(calls_.begin(), calls_.end(), [&](const auto& c) {
      return c.kind == HostCall::Kind::log && c.line == line;
    });
  });
}

// Keeps the protect answer and the state hook. No waiter is notified, because removing calls
// cannot make a wait condition true.
void RecordingHooks::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// The spans are only borrowed, so the bytes are copied. One lock covers the whole batch, which
// keeps its packets adjacent.
void RecordingFlow::write_packets(std::span<const std::span<const std::uint8_t>> packets) {
  std::lock_guard lock(mutex_);
  for (auto p : packets) packets_.emplace_back(p.begin(), p.end());
  changed_.notify_all();
}

std::vector<Bytes> RecordingFlow::packets() const {
  std::lock_guard lock(mutex_);
  return packets_;
}

bool RecordingFlow::wait_packets(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return packets_.size() >= count; });
}

}  // namespace veskar::testing
