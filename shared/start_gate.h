// When a start may use stored tokens, when it connects, how blocking retries are paced, and when
// token requests are fetched again or restarted.
#pragma once

#include <algorithm>
#include <cstdint>

namespace veskar::StartGate {

// How long a start without tokens waits for its token request before deciding to connect.
inline constexpr double tokenWait = 6;
// When a token request is examined for having sent nothing.
inline constexpr double requestStalledAfter = 2.5;

constexpr bool useStoredTokens(bool credentialPresent, bool refusedBefore) {
  return credentialPresent && !refusedBefore;
}

constexpr bool connectNow(bool wireGuardOnRelay, bool tokensInHand, bool requestInFlight) {
  return wireGuardOnRelay || tokensInHand || !requestInFlight;
}

// 1, 5, 10, 20, 40, 60, 60, ... seconds from a previous delay of 0.
constexpr double nextBlockRetry(double after) {
  if (after <= 0) return 1;
  if (after < 5) return 5;
  return std::min(2 * after, 60.0);
}

constexpr bool fetchAfterStoredTokensFailed(bool startedFromStore, bool alreadyFetched,
                                            bool startPending) {
  return startedFromStore && !alreadyFetched && startPending;
}

constexpr bool shouldRestartRequest(std::int64_t bytesSent, bool stillRunning,
                                    bool alreadyRestarted) {
  return bytesSent == 0 && stillRunning && !alreadyRestarted;
}

constexpr bool restartsStalledRequest(bool startWaiting) {
  return startWaiting;
}

}  // namespace veskar::StartGate
