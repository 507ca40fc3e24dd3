// The privileged install step: reads an install request, copies the package into root's own
// folder and verifies it there against the signed feed with the keys built into the step, checks
// that it is this program's package and newer than the installed one, and only then installs
// that copy. Any refusal installs nothing.
#pragma once

#include <filesystem>
#include <string>

#include "app/update_step/debian_tools.h"
#include "app/update_step/step_status.h"
#include "platform/clock.h"
#include "trust/update_feed.h"

namespace veskar::update_step {

struct StepConfig {
  // The feed keys the step trusts: the build's, never its caller's.
  TrustedFeedKeys keys;
  // The Debian package this program ships in.
  std::string packageName;
  // The step's own folder (see step_folder.h).
  std::filesystem::path folder;
  DebianTools tools;
  Date now = veskar::now();
  // Where the package manager's output goes.
  int outputFd = 1;
};

// Reads the request from `inputFd` and acts on it.
StepOutcome run_install_step(const StepConfig& config, int inputFd);

}  // namespace veskar::update_step
