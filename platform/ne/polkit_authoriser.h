// The tunnel service's peer check: root and members of its group at once, anyone else only when
// polkit authorises the peer process for the control action (active local sessions, by the
// package's policy). polkit is asked off the control socket's thread, one question at a time.
#pragma once

#include <atomic>
#include <memory>

#include "platform/dispatch/serial_queue.h"
#include "platform/ne/peer_authoriser.h"
#include "platform/ne/polkit_authority.h"

namespace veskar::ne {

class PolkitAuthoriser final : public PeerAuthoriser {
 public:
  explicit PolkitAuthoriser(PolkitAuthority::Options options);
  // Questions not yet asked are refused without asking.
  ~PolkitAuthoriser() override;

  void authorise(const Peer& peer, Decide decide) override;

 private:
  PolkitAuthority authority_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  dispatch::SerialQueue queue_{"com.veskar.tunneld.polkit"};
};

}  // namespace veskar::ne
