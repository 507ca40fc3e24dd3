// A kill switch for tests: remembers whether it is on and with which options, and can be told to
// fail.
#pragma once

#include <mutex>
#include <optional>

#include "platform/net/kill_switch.h"

namespace veskar::net::testing {

class FakeKillSwitch : public KillSwitch {
 public:
  Result<void, NetError> enable(const KillSwitchOptions& options) override;
  Result<void, NetError> disable() override;
  Result<bool, NetError> installed() override;

  // The next enable/disable fails with this error.
  void fail_next(NetError error);
  // The options in force, nullopt when off.
  std::optional<KillSwitchOptions> active() const;
  // Starts as if an earlier run had left the table in place.
  void set_left_installed(KillSwitchOptions options);

 private:
  mutable std::mutex mutex_;
  std::optional<KillSwitchOptions> active_;
  std::optional<NetError> fail_next_;
};

}  // namespace veskar::net::testing
