// The one decision whether a connected peer may drive the tunnel service. The control socket asks
// it once for each connection, right after accept and before it reads anything the peer sends;
// an authoriser may answer at once or later from another thread (after asking a system service,
// say), and the connection waits unread until it has.
#pragma once

#include <functional>

#include "platform/ne/peer.h"

namespace veskar::ne {

class PeerAuthoriser {
 public:
  enum class Verdict { admitted, refused };
  using Decide = std::function<void(Verdict)>;

  virtual ~PeerAuthoriser() = default;
  // Calls `decide` exactly once, from any thread, possibly before returning. A peer it cannot
  // decide on is refused.
  virtual void authorise(const Peer& peer, Decide decide) = 0;
};

// Root and members of the control group; everyone else is refused.
class GroupAuthoriser final : public PeerAuthoriser {
 public:
  static bool admits(const Peer& peer) { return peer.root || peer.member; }
  void authorise(const Peer& peer, Decide decide) override {
    decide(admits(peer) ? Verdict::admitted : Verdict::refused);
  }
};

}  // namespace veskar::ne
