// The race of transport attempts: the relay table's endpoint conversion, the plan of up to three
// staggered attempts, the resolver map, and the race task that reports the first tunnel to open.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/core_interface.h"
#include "core/records.h"
#include "core/transport.h"
#include "platform/secret.h"

namespace veskar {

namespace RaceRules {
// Start offsets of the first, second and third attempt.
constexpr std::chrono::milliseconds kAttemptDelays[] = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(300), std::chrono::milliseconds(800)};
// From the start of the race until it gives up with "timeout".
constexpr std::chrono::milliseconds kDeadline{6000};
// Published addresses kept per endpoint.
constexpr std::size_t kMaxEndpointAddrs = 8;
}  // namespace RaceRules

// Reason codes of a race.
inline constexpr const char* kReasonNothingToTry = "nothing_to_try";
inline constexpr const char* kReasonAllTransportsFailed = "all_transports_failed";
inline constexpr const char* kReasonTimeout = "timeout";
inline constexpr const char* kReasonSocketProtectFailed = "socket_protect_failed";

struct RaceAttempt {
  Endpoint endpoint;
  TransportCredential credential;
  std::chrono::milliseconds delay{0};
};

struct RacePlan {
  std::vector<RaceAttempt> attempts;
  std::chrono::milliseconds deadline = RaceRules::kDeadline;
};

// The host's endpoint as a service record; addrs trimmed, parsed, cleaned of unusable and
// repeated addresses, at most eight.
Endpoint endpoint_from_relay(const RelayEndpoint& endpoint);

// Kinds in order (the last winner first, then wg, masque_h3, masque_h2), first endpoint of each,
// skipping kinds without a credential and wg_obfs; delays 0 / 0.3 / 0.8 s.
RacePlan race_plan(const std::vector<Endpoint>& endpoints,
                   std::optional<TransportKind> winning_kind,
                   const std::optional<SecretString>& wg_private_key,
                   const std::optional<SecretString>& token);

// Non-literal host -> first published address (a later endpoint with the same host wins).
using ResolverMap = std::map<std::string, IpAddress>;
ResolverMap resolver_map(const std::vector<Endpoint>& endpoints);
ResolverHook make_resolver_hook(ResolverMap map);

// The tunnel's peer address, else the winning kind's first endpoint host when it is an IP
// literal, else that endpoint's first published address; empty when none.
std::string remote_address_of(const Tunnel& tunnel, TransportKind kind,
                              const std::vector<Endpoint>& endpoints);

struct RaceWin {
  std::string remote_address;
  std::unique_ptr<Tunnel> tunnel;
  TransportKind kind = TransportKind::wg;
};
// A won tunnel or a reason code.
using RaceResult = std::variant<RaceWin, std::string>;

// Runs the attempts of `plan` on the transports and returns the first tunnel, or the reason.
// Attempts still running when it returns are aborted.
asio::awaitable<RaceResult> run_race(std::vector<std::shared_ptr<Transport>> transports,
                                     RacePlan plan, std::vector<Endpoint> endpoints,
                                     std::shared_ptr<std::atomic<bool>> protect_failed);

}  // namespace veskar
