// How the privileged install step ends: its exit status names the kind of outcome, so that the
// application can tell a refusal from a failed install without reading the step's message.
#pragma once

#include <string>

namespace veskar::update_step {

enum class StepStatus : int {
  installed = 0,
  // Arguments given: the step takes none.
  usage = 2,
  // The input is not a well-formed request (fields missing, unknown or malformed).
  badRequest = 10,
  // The feed's signature, key, expiry or serial (replay) does not hold.
  feedRefused = 11,
  // The package's length, SHA-256 or signature differs from the feed's.
  packageRefused = 12,
  // The package is another package than this program's.
  notOurs = 13,
  // The package is not newer than the installed version.
  notNewer = 14,
  // The package manager ran and failed.
  installFailed = 15,
  // The step cannot work safely here: not root, no trusted keys built in, its folder unsafe, a
  // tool missing.
  unsafeSetup = 16,
};

struct StepOutcome {
  StepStatus status = StepStatus::installed;
  std::string message;
  bool operator==(const StepOutcome&) const = default;
};

}  // namespace veskar::update_step
