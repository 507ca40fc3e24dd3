// A scripted provider and a recording network for tests of the session layer: the provider keeps
// the completions it is given until the test (or its auto-answers) calls them, and records what
// the system asked of it.
#pragma once

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ne/provider.h"
#include "platform/ne/session_network.h"

namespace veskar::testing {

// What every FakeProvider made by one factory records; shared with the test.
struct FakeProviderLog {
  std::mutex mutex;
  int created = 0;
  int destroyed = 0;
  std::vector<std::optional<ValueDictionary>> startOptions;
  std::vector<ne::StopReason> stopReasons;
  std::vector<Bytes> messages;
  int sleeps = 0;
  int wakes = 0;
  // Scripts: answer starts / stops / messages at once (else the test calls the held ones).
  bool autoStart = true;
  std::optional<ne::Error> startError;
  bool autoStop = true;
  bool echoMessages = true;
  // Held completions of the last provider.
  ne::StartCompletion heldStart;
  ne::Completion heldStop;
  std::vector<ne::MessageReply> heldReplies;
  ne::ProviderHost* host = nullptr;
};

class FakeProvider final : public ne::Provider {
 public:
  FakeProvider(ne::ProviderHost& host, std::shared_ptr<FakeProviderLog> log)
      : log_(std::move(log)) {
    std::lock_guard lock(log_->mutex);
    ++log_->created;
    log_->host = &host;
  }
  ~FakeProvider() override {
    std::lock_guard lock(log_->mutex);
    ++log_->destroyed;
    log_->host = nullptr;
  }

  void startTunnel(std::optional<ValueDictionary> options, ne::StartCompletion done) override {
    std::unique_lock lock(log_->mutex);
    log_->startOptions.push_back(std::move(options));
    if (!log_->autoStart) {
      log_->heldStart = std::move(done);
      return;
    }
    auto error = log_->startError;
    lock.unlock();
    done(error);
  }
  void stopTunnel(ne::StopReason reason, ne::Completion done) override {
    std::unique_lock lock(log_->mutex);
    log_->stopReasons.push_back(reason);
    if (!log_->autoStop) {
      log_->heldStop = std::move(done);
      return;
    }
    lock.unlock();
    done();
  }
  void handleAppMessage(Bytes message, ne::MessageReply reply) override {
    std::unique_lock lock(log_->mutex);
    log_->messages.push_back(message);
    if (!log_->echoMessages) {
      log_->heldReplies.push_back(std::move(reply));
      return;
    }
    lock.unlock();
    if (reply) reply(message);
  }
  void sleep(ne::Completion done) override {
    {
      std::lock_guard lock(log_->mutex);
      ++log_->sleeps;
    }
    done();
  }
  void wake() override {
    std::lock_guard lock(log_->mutex);
    ++log_->wakes;
  }

 private:
  std::shared_ptr<FakeProviderLog> log_;
};

inline ne::ProviderFactory fake_provider_factory(std::shared_ptr<FakeProviderLog> log) {
  return [log](ne::ProviderHost& host) { return std::make_unique<FakeProvider>(host, log); };
}

// Records settings and kill-switch changes; settings completions succeed at once.
class FakeSessionNetwork final : public ne::SessionNetwork {
 public:
  void applySettings(std::shared_ptr<const net::TunnelNetworkSettings> settings,
                     std::function<void(std::optional<ne::Error>)> completion) override {
    {
      std::lock_guard lock(mutex);
      settingsCalls.push_back(settings != nullptr);
    }
    completion(std::nullopt);
  }
  // The flow handed to providers; a test that moves packets sets one (net's FakePacketFlow).
  net::PacketFlow& packetFlow() override {
    if (flow == nullptr) std::abort();
    return *flow;
  }
  void setKillSwitch(std::optional<ne::KillSwitchMode> mode) override {
    std::lock_guard lock(mutex);
    killSwitch.push_back(mode);
  }

  net::PacketFlow* flow = nullptr;
  std::mutex mutex;
  std::vector<bool> settingsCalls;  // true = apply, false = clear
  std::vector<std::optional<ne::KillSwitchMode>> killSwitch;
};

}  // namespace veskar::testing
