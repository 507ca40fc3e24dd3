// Hands a downloaded release to the privileged install step (veskar-install-update through
// pkexec). The step gets the signed feed, the release's build and the package's bytes on its
// standard input, from a sealed memfd made here; never a path, so nothing the user's other
// processes can change reaches root after the step's own checks. Its exit status says how it
// ended.
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/updates/update_engine.h"
#include "app/updates/update_error.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace veskar::app {

// How the step ended: its exit status (-1: it did not start, or did not exit normally) and the
// last line it wrote to standard error.
struct StepRun {
  int exitStatus = -1;
  std::string message;
  bool operator==(const StepRun&) const = default;
};

// Starts the step with the request (a sealed memfd at its start) as its standard input.
using StepLauncher = std::function<QCoro::Task<StepRun>(int requestFd)>;

namespace privileged_install {

// The step installed beside the application: <prefix>/libexec/veskar/veskar-install-update.
QString stepPath();
// pkexec running the step at `step` (its polkit action asks for an administrator).
StepLauncher pkexecLauncher(QString step = stepPath());
// `program` `arguments` started directly under `environment` (root's tests run the step so).
StepLauncher processLauncher(QString program, QStringList arguments,
                             QProcessEnvironment environment);

// The request for `handOff` in a sealed memfd: the step's header line, then the package file's
// bytes as they are now.
Result<UniqueFd, std::string> sealedRequest(const PackageHandOff& handOff);
// What the step's ending means for the update cycle; none: installed.
std::optional<UpdateError> outcome(const StepRun& run);

}  // namespace privileged_install

// The engine's installer over `launch`.
UpdateInstaller privilegedInstaller(StepLauncher launch);

}  // namespace veskar::app
