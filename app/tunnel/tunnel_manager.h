// One VPN profile as the application holds it: an in-memory copy it edits, saved to and reloaded
// from the tunnel service, and the session that runs under it.
#pragma once

#include <memory>
#include <optional>

#include "app/tunnel/tunnel_service.h"

namespace veskar {

class TunnelManager {
 public:
  TunnelManager(TunnelService& service, ne::Profile profile)
      : service_(service), profile(std::move(profile)) {}

  // Reloads the stored copy of this profile; a profile never saved has nothing to reload.
  QCoro::Task<std::optional<ne::Error>> loadFromPreferences();
  // Saves the copy with the revision it was loaded with and takes the stored result.
  QCoro::Task<std::optional<ne::Error>> saveToPreferences();

  ne::Status status() const;
  QCoro::Task<std::optional<ne::Error>> start(std::optional<ValueDictionary> options);
  // Asks for the stop and returns; the status events tell when the session is down.
  void stop();
  QCoro::Task<TunnelService::Reply> sendMessage(Bytes message);

  TunnelService& service() { return service_; }

 private:
  TunnelService& service_;

 public:
  ne::Profile profile;
};

}  // namespace veskar
