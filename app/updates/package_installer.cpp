// The package manager hand-off as a child process.
#include "app/updates/package_installer.h"

#include <QProcess>

#include <qcoro/qcoroprocess.h>

namespace veskar::app {

QStringList PackageInstaller::arguments(const std::filesystem::path& package) const {
  // An absolute path: apt reads it as a file, never as an option or a package name.
  QStringList args = leadingArguments;
  args << QString::fromStdString(std::filesystem::absolute(package).string());
  return args;
}

QCoro::Task<bool> PackageInstaller::install(std::filesystem::path package) const {
  QProcess process;
  process.setProgram(program);
  process.setArguments(arguments(package));
  process.setProcessChannelMode(QProcess::ForwardedChannels);
  process.setStandardInputFile(QProcess::nullDevice());
  const bool started = co_await qCoro(process).start();
  if (!started) co_return false;
  const bool finished = co_await qCoro(process).waitForFinished(-1);
  co_return finished&& process.exitStatus() == QProcess::NormalExit&& process.exitCode() == 0;
}

}  // namespace veskar::app
