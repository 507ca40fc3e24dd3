// A settings applier for tests without the kernel: records every call and answers either at once
// (through an executor) or when the test says so, always in call order.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/net/network_settings_applier.h"

namespace veskar::net::testing {

class FakeNetworkSettingsApplier : public NetworkSettingsApplier {
 public:
  // Completions run on `executor`; without one they run on the thread that answers.
  explicit FakeNetworkSettingsApplier(Executor executor = {}) : executor_(std::move(executor)) {}

  void apply(std::optional<TunnelNetworkSettings> settings, ApplyCompletion completion) override;

  // Answer every later call at once with this result (nullopt inside: success). Calling it with
  // hold() keeps answers back until complete_next().
  void answer_with(std::optional<NetError> result);
  void hold();
  // Completes the oldest unanswered call; false when none waits.
  bool complete_next(std::optional<NetError> result = std::nullopt);
  std::size_t pending() const;

  // Every call's settings, in order (nullopt for a clearing).
  std::vector<std::optional<TunnelNetworkSettings>> calls() const;
  // The settings in force after the answered calls so far (nullopt: nothing applied).
  std::optional<TunnelNetworkSettings> applied() const;

 private:
  struct Pending {
    std::optional<TunnelNetworkSettings> settings;
    ApplyCompletion completion;
  };
  void finish(Pending pending, std::optional<NetError> result);

  Executor executor_;
  mutable std::mutex mutex_;
  bool holding_ = false;
  std::optional<NetError> auto_result_;
  std::deque<Pending> pending_;
  std::vector<std::optional<TunnelNetworkSettings>> calls_;
  std::optional<TunnelNetworkSettings> applied_;
};

}  // namespace veskar::net::testing
