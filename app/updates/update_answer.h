// What the application tells the person at the end of an update cycle: a check they asked for
// answers whether VESKAR is up to date or why the check failed; an install, asked for or
// automatic, answers whether it happened. Scheduled checks that found nothing, or failed before
// an install, stay quiet (the feed fail-over deals with them), and so does a release the person
// declined.
#pragma once

#include <optional>
#include <string>

#include "app/updates/update_engine.h"

namespace veskar::app {

struct UpdateAnswer {
  enum class Kind {
    upToDate,      // argument: the running version
    installed,     // argument: the installed version
    checkFailed,   // the feed could not be read or verified
    notInstalled,  // a release was found but not installed
  };
  // Why a check failed or a release was not installed.
  enum class Reason {
    none,
    unreachable,  // the network or the server
    unverifiedFeed,
    downloadFailed,
    unverifiedPackage,
    notNewer,
    notAuthorized,
    installFailed,
  };
  Kind kind = Kind::upToDate;
  Reason reason = Reason::none;
  std::string argument;
  bool operator==(const UpdateAnswer&) const = default;
};

namespace update_answer {

// The answer to the cycle `report` describes; none when there is nothing to say.
std::optional<UpdateAnswer> forCycle(const UpdateEngine::CycleReport& report,
                                     const std::string& runningVersion);

}  // namespace update_answer
}  // namespace veskar::app
