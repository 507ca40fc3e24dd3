// The daemon's control socket: accepts connections, checks each peer from the kernel's
// credentials (root, or a member of group "veskar" acting on its own uid's profiles), reads framed
// requests, hands them to the profile store and the session manager on the daemon's queue, and
// sends answers and events. A bad frame or a refused peer ends only that connection.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ne/profile_store.h"
#include "platform/ne/session_manager.h"
#include "platform/result.h"

namespace veskar::ne {

// Who is at the other end of a connection, as the kernel reports it.
struct Peer {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  pid_t pid = 0;
  bool root = false;
  bool member = false;  // of the control group
  bool allowed() const { return root || member; }
};

// Whether `peer` may act on profiles of `owner`.
inline bool may_act_for(const Peer& peer, uid_t owner) {
  return peer.root || (peer.member && peer.uid == owner);
}

class ControlServer {
 public:
  struct Options {
    std::filesystem::path socket;
    std::string group = "veskar";
    std::string build;
    std::string shortVersion;
  };

  // Requests run on `queue`, where the store and the manager live.
  ControlServer(Options options, dispatch::Queue& queue, ProfileStore& store,
                SessionManager& sessions);
  // Stops.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds the socket (root:group, 0660), replacing a stale one, and starts serving.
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
