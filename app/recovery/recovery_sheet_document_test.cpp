// The sheet screen's model on real files: written on open, removed on close, saved privately.
#include "app/recovery/recovery_sheet_document.h"

#include <sys/stat.h>

#include <QPrinter>

#include <gtest/gtest.h>

#include "app/recovery/recovery_sheet_files.h"
#include "app/recovery/testing/pdf_tools.h"
#include "platform/testing/temp_dir.h"

namespace veskar {
namespace {

namespace fs = std::filesystem;

TEST(RecoverySheetDocument, FileExistsOnlyBetweenWriteAndDiscard) {
  testing::TempDir runtime;
  qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime.path().string()));
  const fs::path folder = runtime / "veskar" / "RecoverySheet";
  fs::path file;
  {
    int changes = 0;  // outlives the connection below
    RecoverySheetDocument sheet;
    QObject::connect(&sheet, &RecoverySheetDocument::fileChanged, [&changes] { ++changes; });
    sheet.setNumber("1234 5678 1234 5678");
    EXPECT_FALSE(sheet.hasFile());
    ASSERT_TRUE(sheet.write());
    EXPECT_EQ(changes, 1);
    file = sheet.file().toLocalFile().toStdString();
    EXPECT_EQ(file, folder / "VESKAR recovery sheet.pdf");
    const std::filesystem::path png = testing::renderFirstPage(file, runtime / "page", 100);
    EXPECT_EQ(testing::readBarcodes(png), "veskar-account:1234567812345678");

    // A copy the user saves is private to them too.
    const fs::path copy = runtime / "kept.pdf";
    ASSERT_TRUE(sheet.saveTo(QString::fromStdString(copy.string())));
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fs::file_size(copy), fs::file_size(file));

    // Printing draws the page again.
    QPrinter printer;
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString((runtime / "printed.pdf").string()));
    EXPECT_TRUE(sheet.printOn(printer));

    sheet.discard();
    EXPECT_FALSE(sheet.hasFile());
    EXPECT_EQ(changes, 2);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(sheet.printOn(printer));

    // Opened again: a fresh file; the screen going away takes it along.
    ASSERT_TRUE(sheet.write());
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(folder));
  qunsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace veskar
