// In-memory kill switch for tests.
#include "platform/net/testing/fake_kill_switch.h"

namespace veskar::net::testing {

// Models the kill switch as one optional under a mutex: options present means installed, empty
// means off. An error armed by fail_next() is used up by whichever of enable() or disable() comes
// next, and that call leaves the state untouched.
Result<void, NetError> FakeKillSwitch::enable(const KillSwitchOptions& options) {
  std::lock_guard lock(mutex_);
  if (fail_next_) {
    // A failed transaction leaves the previous table in place.
    auto e = std::move(*fail_next_);
    // Moving the error out leaves the optional engaged, so without the reset later calls would
    // fail too.
    fail_next_.reset();
    return err(std::move(e));
  }
  active_ = options;
  return {};
}

Result<void, NetError> FakeKillSwitch::disable() {
  std::lock_guard lock(mutex_);
  if (fail_next_) {
    auto e = std::move(*fail_next_);
    fail_next_.reset();
    return err(std::move(e));
  }
  active_.reset();
  return {};
}

Result<bool, NetError> FakeKillSwitch::installed() {
  std::lock_guard lock(mutex_);
  return active_.has_value();
}

void FakeKillSwitch::fail_next(NetError error) {
  std::lock_guard lock(mutex_);
  fail_next_ = std::move(error);
}

std::optional<KillSwitchOptions> FakeKillSwitch::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

void FakeKillSwitch::set_left_installed(KillSwitchOptions options) {
  std::lock_guard lock(mutex_);
  active_ = std::move(options);
}

}  // namespace veskar::net::testing
