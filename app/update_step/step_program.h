// The install step as a program (veskar-install-update, started through pkexec): it takes no
// arguments and no settings from its caller. Its keys, package name, folder and tools are build
// values; a caller that is root itself (root's own tests, the lab) may move the folder and put a
// stand-in in place of the package manager.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "app/update_step/install_step.h"

namespace veskar::update_step {

struct StepHooks {
  std::optional<std::filesystem::path> installer;
  std::optional<std::filesystem::path> folder;
  bool operator==(const StepHooks&) const = default;
};

namespace step_hooks {

inline constexpr char kInstallerVariable[] = "VESKAR_UPDATE_STEP_INSTALLER";
inline constexpr char kFolderVariable[] = "VESKAR_UPDATE_STEP_FOLDER";
// Set by pkexec for the program it starts: the caller's uid.
inline constexpr char kPkexecVariable[] = "PKEXEC_UID";

using Lookup = std::function<const char*(const char*)>;
// The hooks in the environment, honoured only when root started the step itself: never under
// pkexec (which passes none of these variables on anyway), never for anyone but root.
StepHooks from_environment(const Lookup& getenv, uid_t uid, uid_t euid);

}  // namespace step_hooks

// The build's configuration of the step: its trusted feed keys and package name (CMake values),
// /var/lib/veskar/updates and the Debian tools.
StepConfig build_config();

// The whole program over `config`: returns the exit status, having said why on standard error.
int step_main(int argc, char** argv, StepConfig config);

}  // namespace veskar::update_step
