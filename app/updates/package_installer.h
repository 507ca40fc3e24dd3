// Hands a verified package to the package manager through the desktop's privilege prompt. The
// package path is one argument of a program started directly: nothing passes through a shell.
#pragma once

#include <QString>
#include <QStringList>
#include <filesystem>

#include <qcoro/qcorotask.h>

namespace veskar::app {

struct PackageInstaller {
  QString program = QStringLiteral("/usr/bin/pkexec");
  // Placed before the package's path.
  QStringList leadingArguments = {QStringLiteral("/usr/bin/apt-get"), QStringLiteral("install"),
                                  QStringLiteral("--yes")};

  QStringList arguments(const std::filesystem::path& package) const;
  // True when the program ran and exited with status 0.
  QCoro::Task<bool> install(std::filesystem::path package) const;
};

}  // namespace veskar::app
