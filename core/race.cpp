// Race planning and the race task.
#include "core/race.h"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>

#include "core/wakeup.h"
#include "platform/text.h"

namespace veskar {

namespace {

// Addresses a relay must never publish for itself: unspecified, loopback, multicast.
bool usable_relay_address(const IpAddress& ip) {
  auto b = ip.bytes();
  if (ip.is_v4()) {
    bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    // Loopback is the whole 127 block, and the mask catches first bytes 224 to 239: 239 is 0xef,
    // which masks to 0xe0.
    return !unspecified && b[0] != 127 && (b[0] & 0xf0) != 0xe0;
  }
  bool zero_prefix = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
  bool unspecified_or_loopback = zero_prefix && (b[15] == 0 || b[15] == 1);
  return !unspecified_or_loopback && b[0] != 0xff;
}

bool is_masque(TransportKind kind) {
  return kind == TransportKind::masque_h3 || kind == TransportKind::masque_h2;
}

}  // namespace

Endpoint endpoint_from_relay(const RelayEndpoint& in) {
  Endpoint out;
  out.transport = to_transport_kind(in.transport);
  out.host = in.host;
  out.port = in.port;
  out.port_range_end = in.port_range_end;
  out.wg_public_key = in.wg_public_key;
  for (const std::string& text : in.addrs) {
    auto ip = IpAddress::parse(trim_whitespace(text));
    if (!ip || !usable_relay_address(*ip)) continue;
    // Compared after parsing, so two spellings of one address count as a repeat; the first keeps
    // its place.
    if (std::find(out.addrs.begin(), out.addrs.end(), *ip) != out.addrs.end()) continue;
    out.addrs.push_back(*ip);
    // Checked after an insert, so unusable and repeated entries do not use up the limit of eight.
    if (out.addrs.size() == RaceRules::kMaxEndpointAddrs) break;
  }
  return out;
}

RacePlan race_plan(const std::vector<Endpoint>& endpoints,
                   std::optional<TransportKind> winning_kind,
                   const std::optional<SecretString>& wg_private_key,
                   const std::optional<SecretString>& token) {
  std::vector<TransportKind> order;
  // With masque_h2 as the last winner the order becomes masque_h2, wg, masque_h3; the loop skips
  // the kind already in front.
  if (winning_kind) order.push_back(*winning_kind);
  for (TransportKind k : {TransportKind::wg, TransportKind::masque_h3, TransportKind::masque_h2}) {
    if (std::find(order.begin(), order.end(), k) == order.end()) order.push_back(k);
  }
  RacePlan plan;
  for (TransportKind kind : order) {
    // A last winner outside the three fixed kinds makes the order four long, so this stop keeps
    // the index into the three delays in range.
    if (plan.attempts.size() == std::size(RaceRules::kAttemptDelays)) break;
    auto endpoint = std::find_if(endpoints.begin(), endpoints.end(),
                                 [kind](const Endpoint& e) { return e.transport == kind; });
    if (endpoint == endpoints.end()) continue;
    std::optional<TransportCredential> credential;
    if (is_masque(kind) && token) {
      credential = TransportCredential::access_token(*token);
    } else if (kind == TransportKind::wg && wg_private_key) {
      credential = TransportCredential::wire_guard(*wg_private_key);
    }
    if (!credential) continue;
    // The delay goes by attempts already planned, not by place in the order: with a token but no
    // WireGuard key, masque_h3 can start at 0 ms and masque_h2 at 300 ms.
    plan.attempts.push_back(RaceAttempt{*endpoint, std::move(*credential),
                                        RaceRules::kAttemptDelays[plan.attempts.size()]});
  }
  return plan;
}

ResolverMap resolver_map(const std::vector<Endpoint>& endpoints) {
  ResolverMap map;
  for (const Endpoint& e : endpoints) {
    if (IpAddress::parse(strip_host_brackets(e.host))) continue;
    if (e.addrs.empty()) continue;
    map.insert_or_assign(e.host, e.addrs.front());
  }
  return map;
}

ResolverHook make_resolver_hook(ResolverMap map) {
  return std::make_shared<const ResolverFn>(
      [map = std::move(map)](const std::string& host,
                             std::uint16_t port) -> std::optional<SocketAddress> {
        auto it = map.find(host);
        if (it == map.end()) return std::nullopt;
        return SocketAddress{it->second, port};
      });
}

std::string remote_address_of(const Tunnel& tunnel, TransportKind kind,
                              const std::vector<Endpoint>& endpoints) {
  if (auto peer = tunnel.peer_addr()) return peer->to_string();
  // Same choice as race_plan, the first endpoint of the kind, so this is the endpoint the winning
  // attempt used.
  auto endpoint = std::find_if(endpoints.begin(), endpoints.end(),
                               [kind](const Endpoint& e) { return e.transport == kind; });
  if (endpoint == endpoints.end()) return {};
  if (auto literal = IpAddress::parse(strip_host_brackets(endpoint->host)))
    return literal->to_string();
  if (!endpoint->addrs.empty()) return endpoint->addrs.front().to_string();
  return {};
}

namespace {

// Shared by the race and its attempts, all on the runtime thread.
struct RaceState {
  explicit RaceState(asio::any_io_executor ex) : wake(ex) {}
  asio::steady_timer wake;  // cancelled when an attempt finishes
  std::size_t running = 0;
  // Stays set once the race is decided; the winner pointer alone cannot tell, as run_race moves it
  // out and leaves it null.
  bool over = false;
  std::unique_ptr<Tunnel> winner;
  TransportKind winner_kind = TransportKind::wg;
  std::vector<std::shared_ptr<asio::cancellation_signal>> attempts;
};

asio::awaitable<void> run_attempt(std::shared_ptr<RaceState> race,
                                  std::shared_ptr<Transport> transport, RaceAttempt attempt,
                                  std::chrono::steady_clock::time_point start) {
  // Measured from the race's common start, not from when this coroutine first runs. Cancelling
  // during the wait throws out of the coroutine, so connect is never called.
  asio::steady_timer delay(co_await asio::this_coro::executor, start + attempt.delay);
  co_await delay.async_wait(asio::use_awaitable);
  auto tunnel = co_await transport->connect(attempt.endpoint, attempt.credential);
  if (tunnel.ok() && !race->over && !race->winner) {
    race->winner = std::move(tunnel).value();
    race->winner_kind = transport->kind();
  }
  // A tunnel that opened after the race was decided is closed here.
}

}  // namespace

asio::awaitable<RaceResult> run_race(std::vector<std::shared_ptr<Transport>> transports,
                                     RacePlan plan, std::vector<Endpoint> endpoints,
                                     std::shared_ptr<std::atomic<bool>> protect_failed) {
  auto ex = co_await asio::this_coro::executor;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + plan.deadline;
  auto race = std::make_shared<RaceState>(ex);

  for (RaceAttempt& attempt : plan.attempts) {
    auto transport = std::find_if(transports.begin(), transports.end(), [&](const auto& t) {
      return t && t->kind() == attempt.endpoint.transport;
    });
    // A kind with no transport is not counted as running; if that goes for every attempt, the race
    // ends with nothing_to_try.
    if (transport == transports.end()) continue;
    auto signal = std::make_shared<asio::cancellation_signal>();
    race->attempts.push_back(signal);
    // Counted before the spawn, so the handler's decrement cannot come first. The handler also
    // runs when the attempt threw and drops the exception: a throwing connect is just a failed
    // attempt.
    ++race->running;
    asio::co_spawn(ex, run_attempt(race, *transport, std::move(attempt), start),
                   asio::bind_cancellation_slot(signal->slot(), [race](std::exception_ptr) {
                     --race->running;
                     race->wake.cancel();
                   }));
  }

  // Ends every attempt still running or waiting for its delay. Called on every way out of the
  // race that runs on the worker, but not from a destructor: when the io_context is destroyed
  // with the race suspended, the attempts are destroyed with it and must not be signalled.
  auto abort_attempts = [&race] {
    // Set before the signals go out, so an attempt whose connect still succeeds drops its tunnel.
    race->over = true;
    for (auto& signal : race->attempts) signal->emit(asio::cancellation_type::terminal);
  };

  if (race->running == 0) co_return std::string(kReasonNothingToTry);
  try {
    for (;;) {
      // The winner is checked first: the last attempt may have opened the tunnel and brought
      // running to 0, and a tunnel found at the deadline still wins.
      if (race->winner) break;
      if (race->running == 0) {
        abort_attempts();
        co_return std::string(kReasonAllTransportsFailed);
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        abort_attempts();
        co_return std::string(kReasonTimeout);
      }
      // The same fixed deadline on each pass, so a failed attempt that wakes the loop does not
      // extend the race.
      race->wake.expires_at(deadline);
      // A finishing attempt cancels the timer, which is an ordinary wake-up here, so the error is
      // taken as a value and the loop checks the state again.
      auto [ec] = co_await race->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      (void)ec;
      // Cancelling the race itself also ends the wait with an error, which was just ignored, so it
      // is looked up here; the throw reaches the catch, which stops the attempts.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) throw_cancelled();
    }
  } catch (...) {
    abort_attempts();
    throw;
  }
  abort_attempts();

  std::unique_ptr<Tunnel> tunnel = std::move(race->winner);
  // Checked only after a win; returning here destroys the tunnel held in the local. A null flag
  // skips the check.
  if (protect_failed && protect_failed->load()) co_return std::string(kReasonSocketProtectFailed);
  std::string remote = remote_address_of(*tunnel, race->winner_kind, endpoints);
  co_return RaceWin{std::move(remote), std::move(tunnel), race->winner_kind};
}

}  // namespace veskar
