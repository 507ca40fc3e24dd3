// The client library of the control socket (no Qt): the calls the application makes on the
// daemon, each answered through a completion run on a caller-given executor, and the event stream
// (status, configuration, notifications) of a subscription.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ne/error.h"
#include "platform/ne/profile.h"
#include "platform/result.h"
#include "platform/value.h"

namespace veskar::ne {

using Executor = std::function<void(std::function<void()>)>;

// Where the daemon listens unless moved.
inline constexpr const char* kDefaultControlSocket = "/run/veskar/control.sock";
inline constexpr const char* kControlSocketVariable = "VESKAR_CONTROL_SOCKET";
// $VESKAR_CONTROL_SOCKET when set and not empty, else kDefaultControlSocket.
std::filesystem::path control_socket_path();

struct Hello {
  std::int64_t protocol = 0;
  std::string build;
  std::string shortVersion;
  uid_t uid = 0;
  bool operator==(const Hello&) const = default;
};

struct Event {
  enum class Kind { status, configuration, notify };
  Kind kind = Kind::configuration;
  std::string profile;   // status
  SessionStatus status;  // status
  std::string name;      // notify: the notification name
  bool operator==(const Event&) const = default;
};

class Client {
 public:
  // Completions and events run on `executor`. Connects lazily, and again after a broken
  // connection (a subscription is renewed then).
  explicit Client(Executor executor, std::filesystem::path socket = control_socket_path());
  // Pending completions are called with an unreachable error; nothing runs after this returns
  // except blocks already handed to the executor.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void hello(std::function<void(Result<Hello, Error>)> done);
  void loadProfiles(ProfileKind kind,
                    std::function<void(Result<std::vector<Profile>, Error>)> done);
  // Answers the saved profile (identifier given, revision moved on). A stale revision fails with
  // the VPN error domain's code 4.
  void saveProfile(const Profile& profile, std::function<void(Result<Profile, Error>)> done);
  void removeProfile(const std::string& identifier, std::function<void(std::optional<Error>)> done);
  // Nothing = the start was accepted (the status events tell how it goes).
  void startSession(const std::string& identifier, std::optional<ValueDictionary> options,
                    std::function<void(std::optional<Error>)> done);
  void stopSession(const std::string& identifier, std::function<void(std::optional<Error>)> done);
  void sessionStatus(const std::string& identifier,
                     std::function<void(Result<SessionStatus, Error>)> done);
  // The provider's reply (nothing when it gave none); an error in the control domain with code
  // notRunning when no provider runs for the profile.
  void sendProviderMessage(const std::string& identifier, Bytes message,
                           std::function<void(Result<std::optional<Bytes>, Error>)> done);
  // Posts a notification to the daemon's observers (used when the shared container is not
  // available to this process).
  void postNotification(const std::string& name, std::function<void(std::optional<Error>)> done);
  // Status and configuration events of the caller's profiles and the daemon's notifications.
  // One handler per client; replacing it keeps the subscription. A subscribed client also hands
  // each notification of the daemon to this process's notify observers (notify::deliver).
  void subscribe(std::function<void(const Event&)> handler);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace veskar::ne
