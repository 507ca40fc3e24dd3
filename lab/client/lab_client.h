// A small host for the tunnel core in the lab: owns a CoreController, a real TUN device in the
// current network namespace, the packet pump between them, and applies the network settings the
// core asks for with iproute2 (address, MTU, default route through the TUN).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/core_interface.h"
#include "platform/result.h"

namespace veskar::lab {

struct LabClientOptions {
  std::string tun_name = "veskar0";
  std::string relay_id = "lab-relay";
  std::vector<RelayEndpoint> endpoints;
  std::vector<std::string> tokens;  // access token header values, handed to the core's pool
  std::optional<WgDevice> wg_device;
  bool route_default = true;  // send everything through the tunnel once connected
};

class LabClient {
 public:
  static Result<std::unique_ptr<LabClient>, std::string> start(LabClientOptions options);
  ~LabClient();

  // Waits until the core is connected or failed, or the time passes; returns the state then.
  CoreState wait_settled(std::chrono::milliseconds timeout);
  std::optional<NetworkSettings> settings() const;
  SessionStats stats() const { return controller_->session_stats(); }
  CoreState state() const { return controller_->current_state(); }
  // Disconnects, removes the settings and stops the pump.
  void stop();

  class Host;

 private:
  LabClient() = default;
  void pump();

  LabClientOptions options_;
  int tun_fd_ = -1;
  std::shared_ptr<Host> host_;
  std::shared_ptr<CoreController> controller_;
  std::atomic<bool> stopping_{false};
  std::thread pump_;
};

}  // namespace veskar::lab
