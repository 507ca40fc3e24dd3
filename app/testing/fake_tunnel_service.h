// An in-process tunnel service for tests: stored profiles with revisions, session statuses moved
// by the test or by starts and stops, scripted provider replies, and a log of every call. Calls
// may take time on the test's manual clock, so that queued work really suspends.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/runtime/app_clock.h"
#include "app/tunnel/tunnel_service.h"

namespace veskar::testing {

class FakeTunnelService final : public TunnelService {
 public:
  explicit FakeTunnelService(app::AppClock& clock) : clock_(clock) {}

  QCoro::Task<Profiles> loadProfiles() override;
  QCoro::Task<Profiles> loadProxyProfiles() override;
  QCoro::Task<Result<ne::Profile, ne::Error>> saveProfile(ne::Profile profile) override;
  QCoro::Task<std::optional<ne::Error>> removeProfile(std::string identifier) override;
  QCoro::Task<std::optional<ne::Error>> startSession(
      std::string identifier, std::optional<ValueDictionary> options) override;
  QCoro::Task<std::optional<ne::Error>> stopSession(std::string identifier) override;
  QCoro::Task<Reply> sendProviderMessage(std::string identifier, Bytes message) override;
  ne::Status status(const std::string& identifier) const override;

  // Moves a session's status and tells observers (as the daemon's status event does).
  void setStatus(const std::string& identifier, ne::Status status);
  // Adds a stored profile as another program (or an earlier run) saved it.
  std::string addStored(ne::Profile profile);
  // Changes a stored profile behind the application's back (its revision moves on) and tells
  // observers, as the daemon's configuration event does.
  void touchStored(const std::string& identifier, const std::function<void(ne::Profile&)>& change);
  const ne::Profile* stored(const std::string& identifier) const;
  const std::vector<ne::Profile>& storedProfiles() const { return profiles_; }

  struct Start {
    std::string identifier;
    std::optional<ValueDictionary> options;
  };
  struct Message {
    std::string identifier;
    Bytes data;
  };

  std::vector<std::string>
      calls;  // "load", "loadProxy", "save", "remove", "start", "stop", "message"
  std::vector<Start> starts;
  std::vector<Message> messages;
  std::vector<ne::Profile> saves;  // every profile as it was handed to saveProfile

  // Seconds each profile call takes on the clock (0: answers without waiting).
  double callDuration = 0;
  // Errors handed out by the next calls of each kind, first in first out.
  std::deque<ne::Error> loadErrors;
  std::deque<ne::Error> saveErrors;
  std::deque<ne::Error> startErrors;
  std::deque<ne::Error> removeErrors;
  // Status a start moves the session to; nothing leaves it where it is.
  std::optional<ne::Status> statusAfterStart = ne::Status::connecting;
  // Whether a stop takes the session down at once.
  bool stopTakesEffect = true;
  // Answers provider messages while a session is active; nothing answers "not running".
  std::function<Reply(const Message&)> provider;

 private:
  QCoro::Task<> takeTime();
  QCoro::Task<Profiles> loadKind(ne::ProfileKind kind);

  app::AppClock& clock_;
  std::vector<ne::Profile> profiles_;
  std::map<std::string, ne::Status> statuses_;
  int nextIdentifier_ = 1;
};

}  // namespace veskar::testing
