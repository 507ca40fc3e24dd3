// Group membership first, then polkit.
#include "platform/ne/polkit_authoriser.h"

#include "platform/log.h"

namespace veskar::ne {
namespace {

const log::Logger& logger() {
  static const log::Logger l("com.veskar.tunneld", "polkit");
  return l;
}

}  // namespace

PolkitAuthoriser::PolkitAuthoriser(PolkitAuthority::Options options)
    : authority_(std::move(options)) {}

PolkitAuthoriser::~PolkitAuthoriser() {
  *alive_ = false;
}

void PolkitAuthoriser::authorise(const Peer& peer, Decide decide) {
  if (GroupAuthoriser::admits(peer)) return decide(Verdict::admitted);
  queue_.async([this, alive = alive_, peer, decide = std::move(decide)] {
    if (!*alive) return decide(Verdict::refused);
    // The process that connected, as the kernel names it; a pid now owned by someone else (the
    // peer went away and its pid was reused) is not asked about.
    const auto subject = polkit_subject(peer.pid, peer.uid);
    const bool admitted = subject && authority_.authorized(*subject, kControlAction);
    if (admitted) {
      logger().info("control: uid " + std::to_string(peer.uid) + " admitted by polkit");
    }
    decide(admitted ? Verdict::admitted : Verdict::refused);
  });
}

}  // namespace veskar::ne
