// A recording host for controller tests: every callback in order, with the thread it came on, and
// waits on conditions instead of sleeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/core_interface.h"

namespace veskar::testing {

struct HostCall {
  enum class Kind { settings, state, protect, log };
  Kind kind = Kind::log;
  std::optional<NetworkSettings> settings;  // settings
  CoreState state;                          // state
  bool must_block = false;                  // state
  int fd = -1;                              // protect
  LogLevel level = LogLevel::info;          // log
  std::string line;                         // log
  std::thread::id thread;
};

class RecordingHooks : public PlatformHooks {
 public:
  void set_network_settings(std::optional<NetworkSettings> settings) override;
  void state_changed(CoreState state, bool must_block_traffic) override;
  bool protect_socket(int fd) override;
  void log(LogLevel level, std::string line) override;

  // Answer of protect_socket (default true).
  void set_protect_answer(bool answer);
  // Runs inside state_changed before the call is recorded, e.g. to call back into the
  // controller.
  void on_state(std::function<void(const CoreState&)> hook);

  std::vector<HostCall> calls() const;
  std::vector<CoreState> states() const;
  std::vector<std::string> log_lines() const;
  // Waits until `count` state changes were recorded; false on timeout.
  bool wait_states(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits for a state change equal to `state`; false on timeout.
  bool wait_state(const CoreState& state, std::chrono::milliseconds timeout) const;
  bool wait_log(const std::string& line, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  void record(HostCall call);
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<HostCall> calls_;
  bool protect_answer_ = true;
  std::function<void(const CoreState&)> on_state_;
};

class RecordingFlow : public PacketFlow {
 public:
  void write_packets(std::span<const std::span<const std::uint8_t>> packets) override;
  std::vector<Bytes> packets() const;
  bool wait_packets(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Bytes> packets_;
};

}  // namespace veskar::testing
