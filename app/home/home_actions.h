// What the home window's buttons do to the tunnel: connect or stop, follow the fastest relay while
// the tunnel is off, and dismiss the failure card. Main thread only.
#pragma once

#include <optional>

#include <QStringList>

#include "app/home/latency_probe.h"
#include "app/home/location_store.h"
#include "app/tunnel/tunnel_controller.h"
#include "platform/clock.h"

namespace veskar {

class HomeActions {
 public:
  HomeActions(TunnelController& tunnel, LocationStore& locations, LatencyProbe& probe);

  // The primary button: counts the press, clears the last error, moves an idle tunnel in
  // "Fastest Location" to the fastest measured relay, then starts the toggle and returns.
  void connect();
  // Points the chosen relay at the fastest measured one while automatic and off.
  void followFastest();
  // Clears the last error and remembers a failed snapshot as dismissed.
  void dismissFailure();
  // A new attempt shows its failure even when an earlier one was dismissed.
  void phaseChanged(TunnelSnapshot::Phase phase);
  // The picker's choice: a relay id, or none for "Fastest Location".
  void selectLocation(const std::optional<QString>& relayId);

  // The prompts' answers.
  void acceptKillSwitch();
  void declineKillSwitch();

  int taps() const { return taps_; }
  std::optional<Date> dismissedFailureAt() const { return dismissedFailureAt_; }

 private:
  QStringList relayIds() const;
  std::optional<QString> fastest() const;

  TunnelController& tunnel_;
  LocationStore& locations_;
  LatencyProbe& probe_;
  int taps_ = 0;
  std::optional<Date> dismissedFailureAt_;
};

}  // namespace veskar
