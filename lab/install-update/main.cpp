// veskar-lab-install-update (never installed): the privileged install step as the lab builds it,
// trusting the lab's feed key instead of the build's. The demo and root's tests run it as root,
// with a stand-in for the package manager (see app/update_step/step_program.h).
#include "app/update_step/step_program.h"
#include "lab/updates/feed_signer.h"

int main(int argc, char** argv) {
  veskar::update_step::StepConfig config = veskar::update_step::build_config();
  const veskar::lab::FeedSigner lab = veskar::lab::FeedSigner::lab();
  config.keys = {{lab.key_id(), lab.public_key()}};
  return veskar::update_step::step_main(argc, argv, std::move(config));
}
