// Peer credentials from SO_PEERCRED and SO_PEERGROUPS.
#include "platform/ne/peer.h"

#include <errno.h>
#include <grp.h>
#include <sys/socket.h>

#include <vector>

namespace veskar::ne {
namespace {

// Room for the group entry and its member list at first; doubled while getgrnam_r wants more.
constexpr std::size_t kGroupBuffer = 16384;
constexpr std::size_t kMaxGroupBuffer = 1 << 22;
// Supplementary groups read at first; the kernel says how many more it has.
constexpr std::size_t kInitialGroups = 64;

}  // namespace

std::optional<gid_t> group_id(const std::string& name) {
  for (std::size_t size = kGroupBuffer; size <= kMaxGroupBuffer; size *= 2) {
    std::vector<char> buf(size);
    group g{};
    group* out = nullptr;
    int rc = ::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &out);
    if (rc == ERANGE) continue;
    if (rc != 0 || out == nullptr) return std::nullopt;
    return out->gr_gid;
  }
  return std::nullopt;
}

Peer peer_of(int fd, const std::string& group) {
  Peer peer;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return peer;
  peer.uid = cred.uid;
  peer.gid = cred.gid;
  peer.pid = cred.pid;
  peer.root = cred.uid == 0;
  auto wanted = group_id(group);
  if (!wanted) return peer;
  if (cred.gid == *wanted) {
    peer.member = true;
    return peer;
  }
  std::vector<gid_t> groups(kInitialGroups);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      for (gid_t g : groups) {
        if (g == *wanted) peer.member = true;
      }
      return peer;
    }
    if (errno != ERANGE) return peer;
    groups.resize(size / sizeof(gid_t) + 16);
  }
  return peer;
}

}  // namespace veskar::ne
