// The account QR code: payload and matrix rules, run rectangles, and a real reader on the image.
#include "app/recovery/account_qr_code.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include "app/recovery/testing/pdf_tools.h"
#include "platform/testing/temp_dir.h"

namespace veskar {
namespace {

// Follows an account number through payload(), modules(), path() and paint(). The payload and
// matrix tests start from number strings, while the path test uses a small hand-made matrix whose
// rectangles can be worked out on paper. The last test joins the stages by painting into an image
// file and reading the barcode back from it.
TEST(AccountQrCode, PayloadIsThePrefixAndTheBareDigits) {
  struct Row {
    const char* number;
    std::optional<QString> payload;
  };
  // Spaces and hyphens are accepted as separators, dots are not. One digit too few, one too many
  // or a letter among the digits gives nothing; unlike the sign-in field's formatting, a 17th
  // digit is not cut off.
  const Row rows[] = {
      {"1234567812345678", "veskar-account:1234567812345678"},
      {"1234 5678 1234 5678", "veskar-account:1234567812345678"},
      {"1234-5678-1234-5678", "veskar-account:1234567812345678"},
      {"123456781234567", std::nullopt},
      {"12345678123456789", std::nullopt},
      {"1234a67812345678", std::nullopt},
      {"1234.5678.1234.5678", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(account_qr::payload(row.number), row.payload) << row.number;
    // Both functions must agree on which numbers are valid.
    EXPECT_EQ(account_qr::modules(row.number).has_value(), row.payload.has_value()) << row.number;
  }
}

TEST(AccountQrCode, MatrixIsTheSymbolWithThreeLightModulesAround) {
  const std::optional<QrModules> plain = account_qr::modules("1234567812345678");
  ASSERT_TRUE(plain);
  EXPECT_EQ(account_qr::modules("1234 5678-1234 5678"), plain);
  // Prefix in 8-bit and digits in numeric mode fit a version-2 symbol (25 modules) at level M.
  const std::size_t side = plain->size();
  EXPECT_EQ(side, 25u + 6u);
  for (std::size_t r = 0; r < side; ++r) {
    // Stops the test before a short row could be indexed out of range.
    ASSERT_EQ((*plain)[r].size(), side);
    for (std::size_t c = 0; c < side; ++c) {
      // With a side of 31 the margin is rows and columns 0 to 2 and 28 to 30, and the symbol fills
      // 3 to 27.
      const bool margin = r < 3 || c < 3 || r >= side - 3 || c >= side - 3;
      if (margin) {
        EXPECT_FALSE((*plain)[r][c]) << r << "," << c;
      }
    }
  }
  // The finder pattern's corner sits right inside the margin.
  EXPECT_TRUE((*plain)[3][3]);
}

TEST(AccountQrCode, PathIsOneRectanglePerRunCentredInTheRect) {
  // The rows hold one, zero, two and one runs. Dark modules touch all four edges, so the path's
  // bounds equal the whole centred square.
  const QrModules modules = {
      {true, true, true, true},
      {false, false, false, false},
      {true, false, true, true},
      {false, true, false, false},
  };
  struct Row {
    const char* name;
    QRectF rect;
    QRectF bounds;  // of the whole path
  };
  // In the tall case the side is 40 and the spare height 60, so half of it, 30, is added to the
  // top of 10 and the path starts at y = 40.
  const Row rows[] = {
      {"square", QRectF(0, 0, 40, 40), QRectF(0, 0, 40, 40)},
      {"wide", QRectF(0, 0, 80, 40), QRectF(20, 0, 40, 40)},
      {"tall", QRectF(10, 10, 40, 100), QRectF(10, 40, 40, 40)},
  };
  for (const Row& row : rows) {
    const QPainterPath path = account_qr::path(modules, row.rect);
    // Four runs, one closed rectangle each (move + 4 lines).
    EXPECT_EQ(path.elementCount(), 4 * 5) << row.name;
    EXPECT_EQ(path.boundingRect(), row.bounds) << row.name;
  }
  // Four modules across 40 units make each cell 10 units.
  const QPainterPath square = account_qr::path(modules, QRectF(0, 0, 40, 40));
  const QList<QPolygonF> shapes = square.toSubpathPolygons();
  ASSERT_EQ(shapes.size(), 4);
  EXPECT_EQ(shapes[0].boundingRect(), QRectF(0, 0, 40, 10));    // the whole first row
  EXPECT_EQ(shapes[1].boundingRect(), QRectF(0, 20, 10, 10));   // row 2, column 0
  EXPECT_EQ(shapes[2].boundingRect(), QRectF(20, 20, 20, 10));  // row 2, columns 2-3
  EXPECT_EQ(shapes[3].boundingRect(), QRectF(10, 30, 10, 10));  // row 3, column 1
  EXPECT_TRUE(account_qr::path({}, QRectF(0, 0, 40, 40)).isEmpty());
}

TEST(AccountQrCode, AReaderGetsThePayloadBackFromThePaintedCode) {
  testing::TempDir dir;
  struct Row {
    const char* number;
    const char* read;
  };
  const Row rows[] = {
      {"1234 5678 1234 5678", "veskar-account:1234567812345678"},
      {"not a number", ""},  // the white square alone
  };
  for (const Row& row : rows) {
    QImage image(240, 240, QImage::Format_RGB32);
    // A grey ground lets the pixel check below tell the painted white square from untouched image.
    image.fill(Qt::lightGray);
    {
      // The inner scope ends the painter before the image is saved.
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      account_qr::paint(painter, account_qr::modules(row.number).value_or(QrModules{}),
                        QRectF(20, 20, 200, 200));
    }
    const std::filesystem::path png = dir / "code.png";
    ASSERT_TRUE(image.save(testing::pathText(png)));
    EXPECT_EQ(testing::readBarcodes(png), QString::fromLatin1(row.read)) << row.number;
    // The point is 2 pixels below the square's top edge and halfway across, clear of the rounded
    // corners. At 200 / 31, about 6.5 pixels a module, the margin is about 19 pixels deep.
    EXPECT_EQ(image.pixel(120, 22), qRgb(255, 255, 255)) << row.number;  // inside the margin
  }
}

}  // namespace
}  // namespace veskar
