// The in-process tunnel service of the application's tests.
#include "app/testing/fake_tunnel_service.h"

#include "app/runtime/task.h"

namespace veskar::testing {

// Keeps profiles and session statuses in memory and answers service calls from them, noting each
// load, save, remove, start, stop and message in `calls`. Loads, saves and removals wait for
// `callDuration`, then fail with the next queued error if there is one, and only then use the
// stored data. Starting has its own error queue but no wait.
QCoro::Task<> FakeTunnelService::takeTime() {
  if (callDuration > 0) co_await clock_.sleep(callDuration);
}

QCoro::Task<TunnelService::Profiles> FakeTunnelService::loadProfiles() {
  calls.push_back("load");
  return loadKind(ne::ProfileKind::packetTunnel);
}

QCoro::Task<TunnelService::Profiles> FakeTunnelService::loadProxyProfiles() {
  calls.push_back("loadProxy");
  return loadKind(ne::ProfileKind::transparentProxy);
}

// Both kinds of load draw on one error queue, so a queued error hits whichever load gets there
// first. Profiles are read after the wait and include changes made meanwhile.
QCoro::Task<TunnelService::Profiles> FakeTunnelService::loadKind(ne::ProfileKind kind) {
  co_await takeTime();
  if (!loadErrors.empty()) {
    auto error = loadErrors.front();
    loadErrors.pop_front();
    co_return Profiles(err(error));
  }
  std::vector<ne::Profile> found;
  for (const auto& profile : profiles_) {
    if (profile.kind == kind) found.push_back(profile);
  }
  co_return Profiles(std::move(found));
}

QCoro::Task<std::optional<ne::Error>> FakeTunnelService::removeProfile(std::string identifier) {
  calls.push_back("remove");
  co_await takeTime();
  // A queued error is used up before the lookup and leaves the profile stored.
  if (!removeErrors.empty()) {
    auto error = removeErrors.front();
    removeErrors.pop_front();
    co_return error;
  }
  auto it = std::find_if(profiles_.begin(), profiles_.end(),
                         [&](const ne::Profile& p) { return p.identifier == identifier; });
  if (it == profiles_.end()) {
    co_return ne::control_error(ne::ControlErrorCode::notFound, "no such profile");
  }
  profiles_.erase(it);
  statuses_.erase(identifier);
  // Posted, so listeners run from the main loop and not inside this call.
  app::post([this] { Q_EMIT configurationChanged(); });
  co_return std::nullopt;
}

QCoro::Task<Result<ne::Profile, ne::Error>> FakeTunnelService::saveProfile(ne::Profile profile) {
  calls.push_back("save");
  // Recorded as passed in, before an identifier or revision is assigned, and also for saves that
  // then fail.
  saves.push_back(profile);
  co_await takeTime();
  if (!saveErrors.empty()) {
    auto error = saveErrors.front();
    saveErrors.pop_front();
    co_return Result<ne::Profile, ne::Error>(err(error));
  }
  // An empty identifier means a new profile, stored at revision 1.
  if (profile.identifier.empty()) {
    profile.identifier = "profile-" + std::to_string(nextIdentifier_++);
    profile.revision = 1;
    profiles_.push_back(profile);
  } else {
    auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const ne::Profile& p) {
      return p.identifier == profile.identifier;
    });
    // A save must carry the stored revision: with 2 stored, saving a copy at 1 is stale. An
    // unknown identifier gets the same error.
    if (it == profiles_.end() || it->revision != profile.revision) {
      co_return Result<ne::Profile, ne::Error>(
          err(ne::vpn_error(ne::VPNErrorCode::configurationStale, "stale")));
    }
    // The caller needs the returned copy for its next save, as the old one is now stale.
    profile.revision += 1;
    *it = profile;
  }
  // Saving over an existing profile keeps its status, so a connected session stays connected.
  if (!statuses_.contains(profile.identifier))
    statuses_[profile.identifier] = ne::Status::disconnected;
  app::post([this] { Q_EMIT configurationChanged(); });
  co_return profile;
}

QCoro::Task<std::optional<ne::Error>> FakeTunnelService::startSession(
    std::string identifier, std::optional<ValueDictionary> options) {
  calls.push_back("start");
  // Failed starts are recorded too.
  starts.push_back({identifier, options});
  if (!startErrors.empty()) {
    auto error = startErrors.front();
    startErrors.pop_front();
    co_return error;
  }
  // When unset, the start succeeds but the status stays put, and the test moves it by hand.
  if (statusAfterStart) setStatus(identifier, *statusAfterStart);
  co_return std::nullopt;
}

QCoro::Task<std::optional<ne::Error>> FakeTunnelService::stopSession(std::string identifier) {
  calls.push_back("stop");
  // With the flag off, stop reports success while the session keeps its status.
  if (stopTakesEffect) setStatus(identifier, ne::Status::disconnected);
  co_return std::nullopt;
}

QCoro::Task<TunnelService::Reply> FakeTunnelService::sendProviderMessage(std::string identifier,
                                                                         Bytes message) {
  calls.push_back("message");
  Message sent{identifier, std::move(message)};
  // Recorded before the check, so messages refused for want of a provider or an active session are
  // listed too.
  messages.push_back(sent);
  if (!provider || !isSessionActive(status(identifier))) {
    co_return Reply(err(ne::control_error(ne::ControlErrorCode::notRunning, "no provider")));
  }
  co_return provider(sent);
}

ne::Status FakeTunnelService::status(const std::string& identifier) const {
  auto it = statuses_.find(identifier);
  // Also the answer for a removed profile, whose status was erased.
  return it == statuses_.end() ? ne::Status::invalid : it->second;
}

// Signals at once, even if the status is unchanged.
void FakeTunnelService::setStatus(const std::string& identifier, ne::Status status) {
  statuses_[identifier] = status;
  Q_EMIT statusChanged(QString::fromStdString(identifier));
}

// Setup without a recorded call, a wait or a signal.
std::string FakeTunnelService::addStored(ne::Profile profile) {
  profile.identifier = "profile-" + std::to_string(nextIdentifier_++);
  profile.revision = 1;
  profiles_.push_back(profile);
  statuses_[profile.identifier] = ne::Status::disconnected;
  return profile.identifier;
}

// Acts as a change from elsewhere: the raised revision makes copies loaded earlier stale.
void FakeTunnelService::touchStored(const std::string& identifier,
                                    const std::function<void(ne::Profile&)>& change) {
  for (auto& profile : profiles_) {
    if (profile.identifier != identifier) continue;
    change(profile);
    profile.revision += 1;
  }
  Q_EMIT configurationChanged();
}

// Points into the store itself, so do not keep it across a save or removal.
const ne::Profile* FakeTunnelService::stored(const std::string& identifier) const {
  for (const auto& profile : profiles_) {
    if (profile.identifier == identifier) return &profile;
  }
  return nullptr;
}

}  // namespace veskar::testing
