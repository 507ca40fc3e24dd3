// What a provider implements (packet tunnel or transparent proxy) and what it is given of "the
// system": the ProviderHost through which it applies network settings, reaches the packet flow,
// reports reasserting, cancels itself and reads its saved profile. Providers are made by
// factories that the daemon's main (or a test) registers per profile kind.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "platform/ne/error.h"
#include "platform/ne/profile.h"
#include "platform/value.h"

namespace veskar::net {
struct TunnelNetworkSettings;
class PacketFlow;
}  // namespace veskar::net

namespace veskar::ne {

using StartCompletion = std::function<void(std::optional<Error>)>;
using Completion = std::function<void()>;
// Reply to an application message: data, or nothing.
using MessageReply = std::function<void(std::optional<Bytes>)>;

// The session manager calls these on its own queue, never two at once; a provider must not block
// it (hop onto the provider's own queue). Completions may be called from any thread.
class Provider {
 public:
  virtual ~Provider() = default;
  // Start options (typed) come only with the start they belong to; none for a start by the
  // system (on-demand). The completion must be called exactly once: nothing = started.
  virtual void startTunnel(std::optional<ValueDictionary> options, StartCompletion completion) = 0;
  // The provider is released only after it calls the completion.
  virtual void stopTunnel(StopReason reason, Completion completion) = 0;
  // `reply` may be empty (the application wants no answer); when given it is called once.
  virtual void handleAppMessage(Bytes /*message*/, MessageReply reply) {
    if (reply) reply(std::nullopt);
  }
  virtual void sleep(Completion completion) { completion(); }
  virtual void wake() {}
};

// The system as one provider sees it; valid until the provider's stop completion has run. Calls
// may come from any thread.
class ProviderHost {
 public:
  virtual ~ProviderHost() = default;
  // The saved profile of the session, as stored now.
  virtual Profile profile() const = 0;
  // Applies the tunnel's network settings, or with nullptr removes them; completions come in
  // the order of the calls, with nothing on success.
  virtual void setTunnelNetworkSettings(std::shared_ptr<const net::TunnelNetworkSettings> settings,
                                        std::function<void(std::optional<Error>)> completion) = 0;
  // Packets of the tunnel interface (usable once settings have been applied).
  virtual net::PacketFlow& packetFlow() = 0;
  // connected <-> reasserting while the provider recovers.
  virtual void setReasserting(bool reasserting) = 0;
  // Ends the session from the provider's side: the system stops it (reason providerFailed when
  // an error is given, else the session just ends) and keeps the error as the last one.
  virtual void cancelTunnelWithError(std::optional<Error> error) = 0;
};

using ProviderFactory = std::function<std::unique_ptr<Provider>(ProviderHost& host)>;

// Which factory makes the provider of a profile kind.
class ProviderRegistry {
 public:
  void add(ProfileKind kind, ProviderFactory factory) { factories_[kind] = std::move(factory); }
  const ProviderFactory* find(ProfileKind kind) const {
    auto it = factories_.find(kind);
    return it == factories_.end() ? nullptr : &it->second;
  }

 private:
  std::map<ProfileKind, ProviderFactory> factories_;
};

}  // namespace veskar::ne
