// The recovery sheet's PDF: metadata blanking, and the real file as PDF tools and a QR reader
// see it.
#include "app/recovery/recovery_sheet_pdf.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "app/recovery/testing/pdf_tools.h"
#include "platform/testing/temp_dir.h"

namespace veskar::recovery_sheet {
namespace {

// Fixed text passed straight to the renderer, so the results don't depend on the application's
// language.
const PageText kEnglish{
    "VESKAR recovery sheet",
    {"Keep it somewhere private.", "Sign in at veskar.net/account or in any VESKAR app."}};

TEST(RecoverySheetPdf, MetadataValuesBecomeSpacesOfTheSameLength) {
  struct Row {
    const char* name;
    QByteArray in;
    QByteArray out;
  };
  // The space counts cover key, value and the blanks around them. In the first row that is 1 + 26
  // + 1 + 13 + 1 = 42: the two entries and the three single spaces beside them. In the second, 21
  // characters of entry and one following space make 22.
  const Row rows[] = {
      {"dates", "<< /CreationDate (D:20260101) /ModDate(D:2) /Title (t) >>",
       "<<" + QByteArray(42, ' ') + "/Title (t) >>"},
      {"producer with an escaped parenthesis", R"(/Producer (Qt \) 6.4) /X (y))",
       QByteArray(22, ' ') + "/X (y)"},
      {"every occurrence", "/Producer (a)\n/Producer (b)",
       QByteArray(13, ' ') + "\n" + QByteArray(13, ' ')},
      {"nothing to blank", "/Title (VESKAR recovery sheet)", "/Title (VESKAR recovery sheet)"},
      {"bytes above 127 survive", QByteArray("\xff\x80") + "/ModDate (x)" + "\xe9",
       QByteArray("\xff\x80") + QByteArray(12, ' ') + "\xe9"},
  };
  for (const Row& row : rows) {
    const QByteArray out = stripPdfMetadata(row.in);
    EXPECT_EQ(out, row.out) << row.name;
    EXPECT_EQ(out.size(), row.in.size()) << row.name;
  }
}

TEST(RecoverySheetPdf, OneA4PageWithTheTitleAndNoDateOrProducer) {
  testing::TempDir dir;
  const std::optional<QByteArray> raw = drawPdf("1234567812345678", kEnglish, Qt::LeftToRight);
  ASSERT_TRUE(raw);
  // Without this check the absence tests at the end could pass although nothing had been blanked.
  ASSERT_TRUE(raw->contains("/Producer") && raw->contains("/CreationDate"))
      << "the writer no longer adds what the blanking is for";
  const QByteArray stripped = stripPdfMetadata(*raw);
  EXPECT_EQ(stripped.size(), raw->size());
  const std::filesystem::path pdf = dir / "sheet.pdf";
  {
    // The block closes the file, which flushes it to disk before pdfinfo opens it.
    QFile file(testing::pathText(pdf));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(stripped);
  }
  const testing::ToolRun info = testing::runTool("pdfinfo", {testing::pathText(pdf)});
  ASSERT_EQ(info.exitCode, 0) << info.err.toStdString();
  // pdfinfo can repair a damaged cross-reference table and still exit with 0, complaining only on
  // stderr, so an empty stderr is the real check that the offsets survived.
  EXPECT_TRUE(info.err.isEmpty()) << "offsets broken? " << info.err.toStdString();
  EXPECT_TRUE(info.out.contains(QRegularExpression("Pages:\\s+1\n"))) << info.out.toStdString();
  EXPECT_TRUE(info.out.contains(QRegularExpression("Page size:\\s+595 x 842 pts \\(A4\\)")))
      << info.out.toStdString();
  EXPECT_TRUE(info.out.contains(QRegularExpression("Title:\\s+VESKAR recovery sheet\n")))
      << info.out.toStdString();
  // pdfinfo prints a line only for entries it finds, so a blanked key leaves no label behind at
  // all.
  for (const char* absent : {"CreationDate", "ModDate", "Producer"}) {
    EXPECT_FALSE(info.out.contains(absent)) << absent << "\n" << info.out.toStdString();
  }
}

// Runs the whole path from number to scanned image. The grouped number in the right-to-left row
// must give the same payload as the plain digits, which shows that the spaces are normalised away
// before encoding.
TEST(RecoverySheetPdf, AReaderGetsThePayloadFromTheRenderedPageInEitherDirection) {
  testing::TempDir dir;
  const PageText arabic{
      "ورقة استرداد VESKAR",
      {"احتفظ بها في مكان خاص.", "سجّل الدخول على veskar.net/ar/account أو في أي تطبيق VESKAR."}};
  struct Row {
    const char* name;
    QString number;
    PageText text;
    Qt::LayoutDirection direction;
    // The text expected from the barcode reader; empty means that no code may be found on the
    // page.
    const char* read;
  };
  const Row rows[] = {
      {"ltr", "1234567812345678", kEnglish, Qt::LeftToRight, "veskar-account:1234567812345678"},
      {"rtl", "1234 5678 1234 5678", arabic, Qt::RightToLeft, "veskar-account:1234567812345678"},
      // A number that does not normalise still gives a page, with an empty code square.
      {"bad", "12345", kEnglish, Qt::LeftToRight, ""},
  };
  for (const Row& row : rows) {
    const std::optional<QByteArray> bytes = renderPdf(row.number, row.text, row.direction);
    ASSERT_TRUE(bytes) << row.name;
    const std::filesystem::path pdf = dir / (std::string(row.name) + ".pdf");
    QFile file(testing::pathText(pdf));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(*bytes);
    // The file object lives until the end of the loop body, so it is closed by hand to have all
    // bytes on disk before the page is rendered.
    file.close();
    const std::filesystem::path png = testing::renderFirstPage(pdf, dir / row.name, 100);
    EXPECT_EQ(testing::readBarcodes(png), QString::fromLatin1(row.read)) << row.name;
    // Pages to look at by eye.
    if (const char* keep = std::getenv("VESKAR_KEEP_PAGES")) {
      // The folder named by the variable must already exist, since copy_file doesn't create it.
      // Overwriting lets a repeated run replace its earlier images; otherwise the copy would throw
      // on an existing file.
      std::filesystem::copy_file(png, std::filesystem::path(keep) / png.filename(),
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
}

}  // namespace
}  // namespace veskar::recovery_sheet
