// Printing the sheet: to a real PDF printer output, read back by a QR reader.
#include "app/recovery/recovery_sheet_print.h"

#include <QPrinter>
#include <fstream>

#include <gtest/gtest.h>

#include "app/recovery/testing/pdf_tools.h"
#include "platform/testing/temp_dir.h"

namespace veskar::recovery_sheet {
namespace {

// Calls printSheet() twice with the same printer, first without the sheet file and then with it,
// and inspects the resulting PDF through pdfinfo, pdftoppm and zbarimg. The order matters: the
// first call must leave no output behind, which can only be checked before the second one writes
// it.
TEST(RecoverySheetPrint, PrintsThePageFittedToThePaperUnderTheSheetTitle) {
  testing::TempDir dir;
  const std::filesystem::path sheet = dir / "VESKAR recovery sheet.pdf";
  const PageText text{"VESKAR recovery sheet", {"Keep it somewhere private."}};
  const std::filesystem::path out = dir / "printed.pdf";

  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(testing::pathText(out));
  printer.setPageSize(QPageSize(QPageSize::Letter));
  // No sheet file (the screen closed): nothing is printed.
  EXPECT_FALSE(printSheet(sheet, printer, "1234567812345678", text, Qt::LeftToRight));
  EXPECT_FALSE(std::filesystem::exists(out));

  // A stub is enough, because printSheet() only asks for a regular, non-empty file and draws the
  // page from the number and text.
  std::ofstream(sheet) << "%PDF-1.4";
  ASSERT_TRUE(printSheet(sheet, printer, "1234567812345678", text, Qt::LeftToRight));
  const testing::ToolRun info = testing::runTool("pdfinfo", {testing::pathText(out)});
  EXPECT_TRUE(info.out.contains("Title:           VESKAR recovery sheet"))
      << info.out.toStdString();
  // Letter is 8.5 x 11 inches, which at 72 points an inch makes 612 x 792.
  EXPECT_TRUE(info.out.contains("612 x 792 pts (letter)")) << info.out.toStdString();
  const std::filesystem::path png = testing::renderFirstPage(out, dir / "printed", 100);
  EXPECT_EQ(testing::readBarcodes(png), "veskar-account:1234567812345678");
}

}  // namespace
}  // namespace veskar::recovery_sheet
