// The packet tunnel's client of the account service's token issuance: one batch of blind-signed
// access tokens per request, with the gate, issuer-key fail-over, stall watchdog and back-off.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/core_interface.h"
#include "extension/marked_resolver.h"
#include "platform/clock.h"
#include "platform/keychain.h"
#include "platform/net/protect_socket.h"
#include "platform/secret.h"
#include "platform/value.h"
#include "shared/start_gate.h"
#include "shared/token_cache.h"
#include "transport/tls/client_config.h"

namespace veskar {

struct TokenSupplySettings {
  // The TLS client configuration to share (the relays' trust roots, loaded once); when empty,
  // one is made from the system's roots and extraCaFile.
  std::shared_ptr<const tls::ClientConfig> tls;
  // PEM file of a certificate authority trusted in addition to the system's (the lab's). Peer
  // and host verification stay on whatever this holds.
  std::string extraCaFile;
  // A watched request that has sent nothing by then is restarted once.
  double stallAfter = StartGate::requestStalledAfter;
  // Longest time one transfer may take, and longest it may go without receiving data.
  double resourceTimeout = 15;
  double requestTimeout = 8;
  // Keeps every socket of a request out of the tunnel; a socket it fails on is not used.
  // net::protect_socket when empty.
  net::SocketProtector protect;
  // Where the account service's host name is looked up (on protected sockets too).
  MarkedResolverOptions resolving;
  // Reads the time for notBefore; the system clock when empty.
  std::shared_ptr<const Clock> clock;
};

class TokenSupply : public std::enable_shared_from_this<TokenSupply> {
 public:
  // Tokens asked for in one request.
  static constexpr std::uint32_t batchSize = 16;
  // The gate lets a request start only while the core holds at most this many tokens.
  static constexpr std::uint32_t enoughTokens = 3;
  // Label of the worker queue; transfers, batches and answers are handled there.
  static constexpr const char* workQueueLabel = "com.veskar.ios.tunnel.tokens";

  // The result of one refill.
  struct Outcome {
    enum class Case : std::uint8_t { added, refused, skipped, unavailable, transport };
    Case kind = Case::skipped;
    std::optional<std::uint32_t> count;  // added: what the batch put into the core
    std::string code;                    // refused: the service's code or our own

    static Outcome added(std::optional<std::uint32_t> n) { return {Case::added, n, {}}; }
    static Outcome refused(std::string c) { return {Case::refused, {}, std::move(c)}; }
    static Outcome skipped() { return {Case::skipped, {}, {}}; }
    static Outcome unavailable() { return {Case::unavailable, {}, {}}; }
    static Outcome transport() { return {Case::transport, {}, {}}; }
    bool operator==(const Outcome&) const = default;
  };

  // What one request needs, from the provider configuration and the keychain.
  struct Inputs {
    std::string tokensURL;                // base URL with the path component "v1/tokens"
    std::vector<std::string> issuerKeys;  // compact JSON, sorted keys, profile order
    SecretString credential;
    bool operator==(const Inputs&) const = default;
  };

  // Runs a block on the provider's serial queue.
  using Executor = std::function<void(std::function<void()>)>;
  using Completion = std::function<void(Outcome)>;

  using Settings = TokenSupplySettings;

  // `keychain` is the extension's system keychain, which holds the token credential.
  static std::shared_ptr<TokenSupply> create(Executor coreQueue, std::shared_ptr<TokenCache> cache,
                                             std::shared_ptr<keychain::Keychain> keychain,
                                             Settings settings = {});
  ~TokenSupply();
  TokenSupply(const TokenSupply&) = delete;
  TokenSupply& operator=(const TokenSupply&) = delete;

  // On the provider's queue. `options` is the profile's provider configuration. The completion
  // runs exactly once: inside the call for skipped and unavailable, otherwise later on the
  // provider's queue.
  void refill(std::shared_ptr<CoreController> core, const std::optional<ValueDictionary>& options,
              bool armWatchdog, Completion completion);

  // The failure code the provider reports for an outcome (none for added and skipped).
  static std::optional<std::string> reason(const std::optional<Outcome>& outcome);
  // The token credential in `keychain`, trimmed; none when missing or empty.
  static std::optional<SecretString> currentCredential(keychain::Keychain& keychain);
  // The request inputs, or none when anything needed is missing or unusable.
  static std::optional<Inputs> inputs(const std::optional<ValueDictionary>& options,
                                      std::optional<SecretString> credential);

  // Both only on the provider's queue. The provider moves notBefore to the distant past when a
  // request must not wait for a back-off.
  bool inFlight() const { return inFlight_; }
  Date notBefore() const { return notBefore_; }
  void setNotBefore(Date date) { notBefore_ = date; }

  struct Work;  // the worker queue and its transfers (token_supply.cpp)

 private:
  TokenSupply() = default;
  void finish(Outcome outcome, Completion completion);

  Executor coreQueue_;
  std::shared_ptr<TokenCache> cache_;
  std::shared_ptr<keychain::Keychain> keychain_;
  Settings settings_;
  std::unique_ptr<Work> work_;
  bool inFlight_ = false;
  Date notBefore_ = Date::distantPast();
};

}  // namespace veskar
