// Printing draws the page again at the printer's resolution rather than rasterising the file,
// so the printout is as sharp as the PDF.
#include "app/recovery/recovery_sheet_print.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QPainter>
#include <QPrinter>

#include "platform/unique_fd.h"

namespace veskar::recovery_sheet {

bool printSheet(const std::filesystem::path& file, QPrinter& printer, const QString& number,
                const PageText& text, Qt::LayoutDirection direction) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  printer.setDocName(text.title);
  printer.setFullPage(false);
  QPainter painter;
  if (!painter.begin(&printer)) return false;
  const QRectF paper = printer.pageLayout().paintRectPixels(printer.resolution());
  paintPageFitted(painter, QRectF(0, 0, paper.width(), paper.height()), number, text, direction);
  return painter.end();
}

}  // namespace veskar::recovery_sheet
