// The answers' rules.
#include "app/updates/update_answer.h"

namespace veskar::app::update_answer {
namespace {

using Kind = UpdateAnswer::Kind;
using Reason = UpdateAnswer::Reason;

// Turns the report of an update cycle into the answer to show, or none when there is nothing to
// say. forCycle() first drops silent cycles, then handles success and cancellation, and leaves
// other errors to reasonFor(). There, errors from outside the engine's domain count as
// unreachable, since their codes have another meaning, and engine codes without a case become
// installFailed.
Reason reasonFor(const UpdateError& error) {
  if (error.domain != UpdateError::engineDomain) return Reason::unreachable;
  switch (error.code) {
    case UpdateError::feedUnavailable:
      return Reason::unverifiedFeed;
    case UpdateError::downloadFailed:
      return Reason::downloadFailed;
    case UpdateError::artifactMismatch:
    case UpdateError::installRefused:
      return Reason::unverifiedPackage;
    case UpdateError::installNotNewer:
      return Reason::notNewer;
    case UpdateError::installNotAuthorized:
      return Reason::notAuthorized;
    default:
      return Reason::installFailed;
  }
}

}  // namespace

std::optional<UpdateAnswer> forCycle(const UpdateEngine::CycleReport& report,
                                     const std::string& runningVersion) {
  // A cycle the user did not start stays silent, even on an error, unless it went as far as an
  // install attempt.
  if (!report.userInitiated && !report.installAttempted) return std::nullopt;
  if (!report.error) {
    if (report.offered && report.installAttempted) {
      return UpdateAnswer{Kind::installed, Reason::none, report.offered->version};
    }
    return UpdateAnswer{Kind::upToDate, Reason::none, runningVersion};
  }
  if (report.error->domain == UpdateError::engineDomain &&
      report.error->code == UpdateError::cancelledByUser) {
    // This must come before reasonFor(), whose default would report the dismissed prompt as
    // installFailed.
    return std::nullopt;
  }
  const Reason reason = reasonFor(*report.error);
  // Before a release was found, the check itself failed.
  const Kind kind = report.offered ? Kind::notInstalled : Kind::checkFailed;
  return UpdateAnswer{kind, reason, report.offered ? report.offered->version : std::string()};
}

}  // namespace veskar::app::update_answer
