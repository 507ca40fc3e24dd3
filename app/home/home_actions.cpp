// The home window's tunnel actions.
#include "app/home/home_actions.h"

#include "app/home/failure_presentation.h"
#include "app/runtime/task.h"

namespace veskar {
namespace {

// The pointer is a by-value parameter of a free coroutine, so it is copied into the coroutine's
// frame. The lambda handed to spawn only calls this function, and nothing after the first
// suspension depends on that lambda's captures.
QCoro::Task<> toggleTunnel(TunnelController* tunnel) {
  co_await tunnel->toggle();
}

// The id is taken by value for the same reason: selectLocation's own string is gone by the time a
// suspended task resumes.
QCoro::Task<> selectRelay(TunnelController* tunnel, std::string relayId) {
  co_await tunnel->selectRelay(std::move(relayId));
}

}  // namespace

HomeActions::HomeActions(TunnelController& tunnel, LocationStore& locations, LatencyProbe& probe)
    : tunnel_(tunnel), locations_(locations), probe_(probe) {}

// Keeps the controller's list order, which fastestRelay uses to settle ties.
QStringList HomeActions::relayIds() const {
  QStringList ids;
  for (const std::string& id : tunnel_.relays.get()) ids << QString::fromStdString(id);
  return ids;
}

std::optional<QString> HomeActions::fastest() const {
  return probe_.fastestRelay(relayIds());
}

void HomeActions::connect() {
  ++taps_;
  tunnel_.lastError = std::nullopt;
  // The relay has to be set before the toggle is spawned, because the toggle starts whatever
  // relayId holds. With nothing measured, the previous relay stays.
  if (!tunnel_.snapshot.get().isOn() && locations_.automatic.get()) {
    if (const auto id = fastest()) tunnel_.relayId = id->toStdString();
  }
  TunnelController* tunnel = &tunnel_;
  app::spawn([tunnel](app::CancelToken) { return toggleTunnel(tunnel); });
}

void HomeActions::followFastest() {
  if (!locations_.automatic.get() || tunnel_.snapshot.get().isOn()) return;
  if (const auto id = fastest()) tunnel_.relayId = id->toStdString();
}

void HomeActions::dismissFailure() {
  tunnel_.lastError = std::nullopt;
  failure_presentation::Inputs shown;
  shown.phase = tunnel_.snapshot.get().phase;
  shown.updatedAt = tunnel_.snapshot.get().updatedAt;
  shown.dismissedFailureAt = dismissedFailureAt_;
  // The rule gets the current phase and time plus the earlier dismissal, so a call without a
  // failed snapshot stores no new time.
  dismissedFailureAt_ = failure_presentation::dismissedAfterDismiss(shown);
}

void HomeActions::phaseChanged(TunnelSnapshot::Phase phase) {
  if (phase == TunnelSnapshot::Phase::racing) dismissedFailureAt_ = std::nullopt;
}

void HomeActions::selectLocation(const std::optional<QString>& relayId) {
  dismissFailure();
  std::optional<QString> chosen = relayId;
  if (relayId) {
    locations_.select(*relayId);
  } else {
    locations_.setAutomatic(true);
    // With no measurement yet this is empty: automatic mode stays on, but the function returns
    // without selecting a relay.
    chosen = fastest();
  }
  if (!chosen) return;
  TunnelController* tunnel = &tunnel_;
  std::string id = chosen->toStdString();
  app::spawn([tunnel, id](app::CancelToken) { return selectRelay(tunnel, id); });
}

void HomeActions::acceptKillSwitch() {
  tunnel_.showsKillSwitchOffer = false;
  tunnel_.killSwitch = true;
}

void HomeActions::declineKillSwitch() {
  tunnel_.showsKillSwitchOffer = false;
}

}  // namespace veskar
