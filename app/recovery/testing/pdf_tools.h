// The command-line PDF and barcode tools the recovery tests check their output with.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <filesystem>

namespace veskar::testing {

struct ToolRun {
  int exitCode = -1;
  QString out;
  QString err;
};

inline ToolRun runTool(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  ToolRun run;
  if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit) return run;
  run.exitCode = process.exitCode();
  run.out = QString::fromUtf8(process.readAllStandardOutput());
  run.err = QString::fromUtf8(process.readAllStandardError());
  return run;
}

inline QString pathText(const std::filesystem::path& path) {
  return QString::fromStdString(path.string());
}

// What zbarimg reads from an image: each symbol's text on its own line (empty when none).
inline QString readBarcodes(const std::filesystem::path& image) {
  return runTool("zbarimg", {"--quiet", "--raw", pathText(image)}).out.trimmed();
}

// Renders the PDF's first page to `<prefix>.png` at `dpi` and returns the image's path.
inline std::filesystem::path renderFirstPage(const std::filesystem::path& pdf,
                                             const std::filesystem::path& prefix, int dpi) {
  runTool("pdftoppm",
          {"-png", "-r", QString::number(dpi), "-singlefile", pathText(pdf), pathText(prefix)});
  return prefix.string() + ".png";
}

}  // namespace veskar::testing
