// veskar-install-update: the privileged install step of software updates, run through pkexec.
#include "app/update_step/step_program.h"

int main(int argc, char** argv) {
  return veskar::update_step::step_main(argc, argv, veskar::update_step::build_config());
}
