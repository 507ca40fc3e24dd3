// The request's memfd, the step's process and the reading of its exit status.
#include "app/updates/privileged_installer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <qcoro/qcoroprocess.h>

#include "app/update_step/install_request.h"
#include "app/update_step/step_status.h"
#include "platform/write_all.h"

#ifndef VESKAR_INSTALL_STEP_FROM_BIN
// Builds an install request in a sealed memfd, runs the install step with it as standard input,
// and turns the way the step ended into an update error or none. privilegedInstaller() ties this
// together: sealedRequest() copies the header and package, the launcher it was given returns a
// StepRun, and outcome() maps that. pkexecLauncher() wraps processLauncher() with a check that the
// step exists. The descriptor must stay open until the launcher is done with it.
#define VESKAR_INSTALL_STEP_FROM_BIN "../libexec/veskar/veskar-install-update"
#endif

namespace veskar::app {
namespace {

using update_step::StepStatus;

// pkexec's own exit statuses: the prompt was dismissed; not authorised (or pkexec failed).
constexpr int kPkexecDismissed = 126;
// pkexec passes on the step's own status when the step ran, so both share one range of numbers and
// the step's statuses must keep clear of 126 and 127.
constexpr int kPkexecNotAuthorized = 127;
// Most of the step's output kept for the log.
constexpr qsizetype kMaxOutput = 64 * 1024;

UpdateError failure(UpdateError::Code code, std::string reason) {
  return UpdateError{UpdateError::engineDomain, code, std::move(reason)};
}

bool writeAll(int fd, const char* data, std::size_t size) {
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(data), size));
}

// Trimming first removes the final newline, which would otherwise leave an empty last piece:
// "first line\nwhy\n" gives "why". Blank text gives an empty string.
std::string lastLine(const QByteArray& text) {
  const QList<QByteArray> lines = text.trimmed().split('\n');
  return lines.isEmpty() ? std::string() : lines.last().trimmed().toStdString();
}

}  // namespace

namespace privileged_install {

QString stepPath() {
  return QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                         QStringLiteral(VESKAR_INSTALL_STEP_FROM_BIN));
}

StepLauncher processLauncher(QString program, QStringList arguments,
                             QProcessEnvironment environment) {
  // The captures live in the function object, not in the coroutine's frame, so the launcher must
  // outlive the task it returned. The same holds for the other coroutine lambdas below.
  return [program, arguments, environment](int requestFd) -> QCoro::Task<StepRun> {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessEnvironment(environment);
    // A fresh open of the memfd: its own offset, the sealed bytes.
    process.setStandardInputFile(QStringLiteral("/proc/self/fd/") + QString::number(requestFd));
    const bool started = co_await qCoro(process).start();
    if (!started) co_return StepRun{-1, "cannot start " + program.toStdString()};
    // No time limit: the password prompt waits for the person.
    co_await qCoro(process).waitForFinished(-1);
    // right() keeps the end of the output, where the last line that becomes the message stands.
    const QByteArray output = process.readAllStandardOutput().right(kMaxOutput);
    const QByteArray errors = process.readAllStandardError().right(kMaxOutput);
    if (!output.isEmpty() || !errors.isEmpty()) {
      std::fprintf(stderr, "veskar: the update install step said:\n%s%s", output.constData(),
                   errors.constData());
    }
    StepRun run;
    run.message = lastLine(errors);
    // After a crash the status stays at -1, which outcome() turns into installFailed.
    if (process.exitStatus() == QProcess::NormalExit) run.exitStatus = process.exitCode();
    co_return run;
  };
}

StepLauncher pkexecLauncher(QString step) {
  const StepLauncher pkexec = processLauncher(QStringLiteral("/usr/bin/pkexec"), {step},
                                              QProcessEnvironment::systemEnvironment());
  return [pkexec, step](int requestFd) -> QCoro::Task<StepRun> {
    // pkexec reports a missing program as a refusal; say what it is.
    if (!QFileInfo(step).isExecutable()) {
      // With -1 this ends as installFailed; pkexec's 127 would have been reported as
      // installNotAuthorized.
      co_return StepRun{-1, "the install step is missing at " + step.toStdString()};
    }
    co_return co_await pkexec(requestFd);
  };
}

// The order matters: header, package, seals, rewind. Once the write seal is on, this function
// could not add bytes either. On an early return the UniqueFd closes the unfinished request.
Result<UniqueFd, std::string> sealedRequest(const PackageHandOff& handOff) {
  UniqueFd request(::memfd_create("veskar-update-request", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!request) return err(std::string("cannot make the request"));
  // The header carries the length from the release's item, not the size of the file, which is
  // copied to its end below.
  const std::string header =
      update_step::install_request::header({handOff.feed, handOff.item.build, handOff.item.length});
  if (!writeAll(request.get(), header.data(), header.size())) {
    return err(std::string("cannot write the request"));
  }
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  UniqueFd package(::open(handOff.package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!package) return err("cannot read " + handOff.package.string());
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(package.get(), buf, sizeof buf);
    // A read interrupted by a signal has moved no data, so it is repeated and not taken for a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err("cannot read " + handOff.package.string());
    if (n == 0) break;
    if (!writeAll(request.get(), buf, static_cast<std::size_t>(n))) {
      return err(std::string("cannot write the request"));
    }
  }
  // F_SEAL_SEAL fixes the set of seals itself. The seek is needed because writing left the offset
  // at the end, and a reader of this descriptor would find nothing there.
  if (::fcntl(request.get(), F_ADD_SEALS,
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
      ::lseek(request.get(), 0, SEEK_SET) != 0) {
    return err(std::string("cannot seal the request"));
  }
  return request;
}

// Statuses not listed, including -1, fall to installFailed. A dismissed prompt gets a fixed text
// whatever the message says, while 127 and the default use theirs only when the message is empty.
std::optional<UpdateError> outcome(const StepRun& run) {
  switch (run.exitStatus) {
    case static_cast<int>(StepStatus::installed):
      return std::nullopt;
    case static_cast<int>(StepStatus::badRequest):
    case static_cast<int>(StepStatus::feedRefused):
    case static_cast<int>(StepStatus::packageRefused):
    case static_cast<int>(StepStatus::notOurs):
      return failure(UpdateError::installRefused, run.message);
    case static_cast<int>(StepStatus::notNewer):
      return failure(UpdateError::installNotNewer, run.message);
    case kPkexecDismissed:
      return failure(UpdateError::cancelledByUser, "the password prompt was dismissed");
    case kPkexecNotAuthorized:
      return failure(UpdateError::installNotAuthorized,
                     run.message.empty() ? "not authorised" : run.message);
    default:
      return failure(UpdateError::installFailed,
                     run.message.empty() ? "the install step failed" : run.message);
  }
}

}  // namespace privileged_install

UpdateInstaller privilegedInstaller(StepLauncher launch) {
  return [launch](PackageHandOff handOff) -> QCoro::Task<std::optional<UpdateError>> {
    auto request = privileged_install::sealedRequest(handOff);
    if (!request.ok()) co_return failure(UpdateError::installFailed, request.error());
    // Held in the coroutine's frame, so the descriptor stays open across the wait and is closed
    // when the task ends.
    const UniqueFd fd = std::move(request).value();
    const StepRun run = co_await launch(fd.get());
    co_return privileged_install::outcome(run);
  };
}

}  // namespace veskar::app
