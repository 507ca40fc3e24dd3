// The application's side of the tunnel service: the daemon's profile and session calls as
// main-thread tasks, its events as signals, and the last status it reported for each profile.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include "platform/ne/error.h"
#include "platform/ne/profile.h"
#include "platform/result.h"
#include "platform/value.h"

namespace veskar {

class TunnelService : public QObject {
  Q_OBJECT
 public:
  using Profiles = Result<std::vector<ne::Profile>, ne::Error>;
  using Reply = Result<std::optional<Bytes>, ne::Error>;

  // This user's packet-tunnel profiles in creation order; the statuses of those profiles are
  // current when it returns.
  virtual QCoro::Task<Profiles> loadProfiles() = 0;
  // This user's transparent-proxy profiles in creation order, statuses current as above.
  virtual QCoro::Task<Profiles> loadProxyProfiles() = 0;
  // The saved profile (identifier given, revision moved on); a stale revision fails with the VPN
  // error domain's code 4.
  virtual QCoro::Task<Result<ne::Profile, ne::Error>> saveProfile(ne::Profile profile) = 0;
  // Removes a stored profile.
  virtual QCoro::Task<std::optional<ne::Error>> removeProfile(std::string identifier) = 0;
  // Nothing when the start was accepted.
  virtual QCoro::Task<std::optional<ne::Error>> startSession(
      std::string identifier, std::optional<ValueDictionary> options) = 0;
  virtual QCoro::Task<std::optional<ne::Error>> stopSession(std::string identifier) = 0;
  // The provider's reply; an error when no provider runs or the daemon cannot be reached.
  virtual QCoro::Task<Reply> sendProviderMessage(std::string identifier, Bytes message) = 0;
  // The last status reported for the profile; invalid for one the service does not know.
  virtual ne::Status status(const std::string& identifier) const = 0;

 Q_SIGNALS:
  // The status of `identifier` moved; status() already answers the new one.
  void statusChanged(const QString& identifier);
  // A stored profile changed (saved or removed by anyone).
  void configurationChanged();
};

// Connecting, connected or reasserting.
bool isSessionActive(ne::Status status);
// Disconnected or invalid.
bool isSessionDown(ne::Status status);

}  // namespace veskar
