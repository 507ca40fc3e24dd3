// Who is at the other end of a control connection, as the kernel reports it: the credentials of
// the process that connected and its groups, never anything the peer says about itself.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace veskar::ne {

struct Peer {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  pid_t pid = 0;
  bool root = false;
  bool member = false;  // of the control group
  bool operator==(const Peer&) const = default;
};

// The gid of group `name`, if there is one.
std::optional<gid_t> group_id(const std::string& name);

// The peer of the connected socket `fd`; `member` when its primary or a supplementary group is
// `group`. A socket without credentials gives a peer that is neither root nor a member.
Peer peer_of(int fd, const std::string& group);

// Whether an admitted peer may act on profiles of `owner`: root on anyone's, others on their own.
inline bool may_act_for(const Peer& peer, uid_t owner) {
  return peer.root || peer.uid == owner;
}

}  // namespace veskar::ne
