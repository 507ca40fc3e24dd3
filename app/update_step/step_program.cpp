// The step's program: its build values, hooks, and the report of its outcome.
#include "app/update_step/step_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#ifndef VESKAR_UPDATE_FEED_KEYS
// Runs the install step as a program: it refuses arguments and non-root callers, completes the
// configuration, passes standard input to run_install_step, and turns the outcome into one line on
// standard error and an exit status. The configuration starts from build values, and environment
// hooks may then replace the installer and the folder.
#define VESKAR_UPDATE_FEED_KEYS ""
#endif
#ifndef VESKAR_UPDATE_PACKAGE
#define VESKAR_UPDATE_PACKAGE "veskar"
#endif

namespace veskar::update_step {
namespace {

constexpr const char* kProgram = "veskar-install-update";
constexpr const char* kFolder = "/var/lib/veskar/updates";

}  // namespace

namespace step_hooks {

StepHooks from_environment(const Lookup& getenv, uid_t uid, uid_t euid) {
  // Both ids must be 0: a set-uid start by user 1000 has euid 0 but uid 1000 and gets no hooks.
  // The pkexec variable blocks them by being present, even when empty.
  if (uid != 0 || euid != 0 || getenv(kPkexecVariable) != nullptr) return {};
  StepHooks hooks;
  // An empty value counts as unset, so it cannot blank out the build's path.
  if (const char* v = getenv(kInstallerVariable); v && *v) hooks.installer = v;
  if (const char* v = getenv(kFolderVariable); v && *v) hooks.folder = v;
  return hooks;
}

}  // namespace step_hooks

StepConfig build_config() {
  StepConfig config;
  // A build without usable keys refuses every request.
  if (auto keys = update_feed::parse_keys(VESKAR_UPDATE_FEED_KEYS); keys.ok()) {
    config.keys = std::move(keys).value();
  }
  config.packageName = VESKAR_UPDATE_PACKAGE;
  config.folder = kFolder;
  return config;
}

int step_main(int argc, char** argv, StepConfig config) {
  (void)argv;
  if (argc != 1) {
    std::fprintf(stderr,
                 "usage: %s < request\n"
                 "  installs the VESKAR update the request carries, once verified; it takes no "
                 "arguments\n",
                 kProgram);
    return static_cast<int>(StepStatus::usage);
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "%s: refused: must run as root (through pkexec)\n", kProgram);
    return static_cast<int>(StepStatus::unsafeSetup);
  }
  ::umask(077);
  const StepHooks hooks = step_hooks::from_environment(
      [](const char* name) { return std::getenv(name); }, ::getuid(), ::geteuid());
  // Each hook replaces its own setting; one that is unset leaves the build value in place.
  if (hooks.installer) config.tools.installer = *hooks.installer;
  if (hooks.folder) config.folder = *hooks.folder;
  // The package manager's output is for the log; standard error carries only the outcome.
  std::fflush(stdout);
  const StepOutcome outcome = run_install_step(config, STDIN_FILENO);
  if (outcome.status == StepStatus::installed) {
    std::fprintf(stderr, "%s: %s\n", kProgram, outcome.message.c_str());
  } else if (outcome.status == StepStatus::installFailed) {
    std::fprintf(stderr, "%s: failed: %s\n", kProgram, outcome.message.c_str());
  } else {
    // Every other status lands here: notNewer, for example, prints "refused" with its message and
    // exits with 14.
    std::fprintf(stderr, "%s: refused: %s; nothing was installed\n", kProgram,
                 outcome.message.c_str());
  }
  return static_cast<int>(outcome.status);
}

}  // namespace veskar::update_step
