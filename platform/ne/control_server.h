// The daemon's control socket: accepts connections within its limits, has each peer authorised at
// accept from the kernel's credentials (root, or a member of group "veskar" acting on its own
// uid's profiles), reads framed requests, hands them to the profile store and the session manager
// on the daemon's queue, and sends answers and events. A bad frame, a refused peer or a peer that
// does not read ends only that connection.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ne/control_limits.h"
#include "platform/ne/peer.h"
#include "platform/ne/peer_authoriser.h"
#include "platform/ne/profile_store.h"
#include "platform/ne/session_manager.h"
#include "platform/result.h"

namespace veskar::ne {

class ControlServer {
 public:
  struct Options {
    std::filesystem::path socket;
    std::string group = "veskar";
    std::string build;
    std::string shortVersion;
    // Decides on each peer at accept; a GroupAuthoriser (root and members of `group`) when empty.
    std::shared_ptr<PeerAuthoriser> authoriser;
    // Who may connect at all: root and `group` (0660), or everyone (0666) when the authoriser
    // decides on users outside the group too.
    mode_t socketMode = 0660;
    ControlLimits limits;
  };

  // Requests run on `queue`, where the store and the manager live.
  ControlServer(Options options, dispatch::Queue& queue, ProfileStore& store,
                SessionManager& sessions);
  // Stops.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds the socket (root:group, `socketMode`), replacing a stale one, and starts serving.
  Result<void, std::string> start();
  // Closes every connection and removes the socket.
  void stop();

  // Events to the subscribers that may see the owner's profiles; from any thread.
  void broadcastStatus(uid_t owner, const std::string& profile, const SessionStatus& status);
  void broadcastConfiguration(uid_t owner);
  // A notification to every subscriber (the path of posts when the shared container cannot be
  // used).
  void broadcastNotification(const std::string& name);
  // Runs (on the queue) for each notification a client posts.
  void setNotificationHandler(std::function<void(const std::string&)> handler);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace veskar::ne
