// Saving, reloading and driving one VPN profile.
#include "app/tunnel/tunnel_manager.h"

#include "app/runtime/task.h"

namespace veskar {

// Works on the in-memory profile and passes its identifier to the service, an empty identifier
// meaning not saved yet. A first saveToPreferences therefore has to succeed before start, stop or
// sendMessage can reach the service. Loading and saving both replace the whole copy with the
// stored one, so edits made before a reload are lost.
QCoro::Task<std::optional<ne::Error>> TunnelManager::loadFromPreferences() {
  if (profile.identifier.empty()) co_return std::nullopt;
  auto loaded = co_await service_.loadProfiles();
  if (!loaded) co_return loaded.error();
  for (const auto& stored : loaded.value()) {
    if (stored.identifier == profile.identifier) {
      profile = stored;
      co_return std::nullopt;
    }
  }
  co_return ne::vpn_error(ne::VPNErrorCode::configurationInvalid, "the profile is gone");
}

QCoro::Task<std::optional<ne::Error>> TunnelManager::saveToPreferences() {
  auto saved = co_await service_.saveProfile(profile);
  // A failed save leaves the copy and its revision untouched; after a stale revision, reload
  // before saving again.
  if (!saved) co_return saved.error();
  profile = std::move(saved).value();
  co_return std::nullopt;
}

ne::Status TunnelManager::status() const {
  if (profile.identifier.empty()) return ne::Status::invalid;
  return service_.status(profile.identifier);
}

QCoro::Task<std::optional<ne::Error>> TunnelManager::start(std::optional<ValueDictionary> options) {
  if (profile.identifier.empty()) {
    co_return ne::vpn_error(ne::VPNErrorCode::configurationInvalid, "the profile is not saved");
  }
  co_return co_await service_.startSession(profile.identifier, std::move(options));
}

void TunnelManager::stop() {
  if (profile.identifier.empty()) return;
  // The task captures the service pointer and a copy of the identifier, not this manager, which
  // may be gone before the task ends. The service itself must outlive it.
  TunnelService* service = &service_;
  std::string identifier = profile.identifier;
  app::spawn([service, identifier](app::CancelToken) -> QCoro::Task<> {
    co_await service->stopSession(identifier);
  });
}

QCoro::Task<TunnelService::Reply> TunnelManager::sendMessage(Bytes message) {
  if (profile.identifier.empty()) {
    co_return TunnelService::Reply(
        err(ne::control_error(ne::ControlErrorCode::notRunning, "the profile is not saved")));
  }
  co_return co_await service_.sendProviderMessage(profile.identifier, std::move(message));
}

}  // namespace veskar
