/*
 * Checks that the icons and the names that refer to them stay in step, and that icons are drawn as
 * the screens expect. Names come from the fixed list below and from a scan of the QML sources;
 * each must have an icon. Other tests cover refused names, the alpha arithmetic of tint(), and the
 * way from source() through the image provider to finished pixels, for which the tests cut the URL
 * down to the id themselves.
 */
#include "app/ui/symbol_catalog.h"

#include <gtest/gtest.h>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

namespace veskar::ui {
namespace {

// The symbols the application's screens name.
const char* const kScreenSymbols[] = {
    "arrow.clockwise",
    "arrow.down.circle",
    "arrow.down.circle.fill",
    "arrow.up.circle.fill",
    "arrow.triangle.2.circlepath",
    "arrow.triangle.branch",
    "arrow.up.arrow.down",
    "bolt.fill",
    "cellularbars",
    "chart.bar.xaxis",
    "checkmark",
    "checkmark.circle.fill",
    "checkmark.seal.fill",
    "checkmark.shield.fill",
    "chevron.forward",
    "clock",
    "desktopcomputer",
    "doc.on.doc",
    "doc.text",
    "doc.text.fill",
    "envelope",
    "envelope.badge.shield.half.filled",
    "envelope.fill",
    "envelope.open.fill",
    "exclamationmark.circle.fill",
    "exclamationmark.shield.fill",
    "exclamationmark.triangle.fill",
    "eye",
    "eye.slash",
    "eye.slash.fill",
    "gearshape",
    "globe",
    "hand.raised.fill",
    "info",
    "info.circle",
    "key.fill",
    "key.horizontal.fill",
    "laptopcomputer",
    "laptopcomputer.and.iphone",
    "lock.fill",
    "lock.shield",
    "macwindow",
    "magnifyingglass",
    "mappin.and.ellipse",
    "minus.circle.fill",
    "network",
    "network.badge.shield.half.filled",
    "pause.circle",
    "pause.circle.fill",
    "person.badge.key.fill",
    "person.crop.circle",
    "power",
    "printer",
    "qrcode",
    "rectangle.portrait.and.arrow.right",
    "shield",
    "shield.lefthalf.filled",
    "shield.slash",
    "square.and.arrow.up",
    "star",
    "star.fill",
    "star.slash",
    "trash",
    "xmark",
    "xmark.circle.fill",
};

// Symbol names written literally in the QML of every module: `symbol: "x"`, `symbolName: "x"`
// and a VSymbol's `name: "x"`.
QSet<QString> symbols_in_qml_sources() {
  // A set, as the same symbol may be named in several files.
  QSet<QString> out;
  // Matches quoted literals directly after the colon; a name computed by an expression is not
  // seen.
  const QRegularExpression property(QStringLiteral(R"re(\bsymbol(?:Name)?\s*:\s*"([^"]+)")re"));
  // The search from "VSymbol {" stops at the first closing brace, so it cannot run on into a later
  // element's name. A name written after a nested block is therefore not found.
  const QRegularExpression vsymbol(
      QStringLiteral(R"re(VSymbol\s*\{[^}]*?\bname\s*:\s*"([^"]+)")re"));
  // Reads the source tree rather than the bundled resources, so the sources must be present where
  // the test runs.
  QDirIterator it(QStringLiteral(VESKAR_SOURCE_DIR "/app"), {QStringLiteral("*.qml")}, QDir::Files,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile file(it.next());
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QString text = QString::fromUtf8(file.readAll());
    for (const auto* re : {&property, &vsymbol}) {
      // Group 1 is the text between the quotes in both patterns.
      for (auto m = re->globalMatch(text); m.hasNext();) out << m.next().captured(1);
    }
  }
  return out;
}

TEST(SymbolCatalog, EverySymbolTheScreensUseHasAnIcon) {
  // Missing names are gathered first, so one run reports them all.
  QStringList missing;
  for (const char* name : kScreenSymbols) {
    if (!SymbolCatalog::contains(QString::fromLatin1(name))) missing << QString::fromLatin1(name);
  }
  const QSet<QString> in_qml = symbols_in_qml_sources();
  // Without this, a scan that found no files or no matches would pass with nothing checked.
  EXPECT_FALSE(in_qml.isEmpty());
  for (const QString& name : in_qml) {
    // The gallery shows the fallback on purpose.
    if (name != QLatin1StringView("no.such.symbol") && !SymbolCatalog::contains(name)) {
      missing << name;
    }
  }
  // A QSet has no fixed order; sorting keeps the message the same from run to run.
  missing.sort();
  EXPECT_TRUE(missing.isEmpty()) << "symbols without an icon: "
                                 << missing.join(QStringLiteral(", ")).toStdString();
}

TEST(SymbolCatalog, UnknownAndUnsafeNamesGetTheFallback) {
  // contains() refuses this name, so path() reaches the file through its fallback branch.
  const QString fallback = SymbolCatalog::path(QString::fromLatin1(SymbolCatalog::kFallback));
  // Stops the test here, as the comparisons below mean little without the file.
  ASSERT_TRUE(QFile::exists(fallback));
  // One name per reason for refusal: no such file, empty, slashes with and without a climb out of
  // the folder, a leading dot, and the fallback itself.
  for (const char* name : {"no.such.symbol", "", "../images/veskar-mark", "icons/star", ".star",
                           SymbolCatalog::kFallback}) {
    EXPECT_FALSE(SymbolCatalog::contains(QString::fromLatin1(name))) << name;
    EXPECT_EQ(SymbolCatalog::path(QString::fromLatin1(name)), fallback) << name;
  }
  // Counter-check: a path() that gave the fallback for every name would pass the loop above.
  EXPECT_NE(SymbolCatalog::path(QStringLiteral("star")), fallback);
  EXPECT_FALSE(SymbolCatalog::names().contains(QString::fromLatin1(SymbolCatalog::kFallback)));
}

TEST(SymbolCatalog, TintKeepsBlackInkAsTheColourAndWhiteInkAsHoles) {
  struct Case {
    QColor ink;
    int expected_alpha;
  };
  const QColor colour(0xEE, 0x6A, 0x1B);
  // With an opaque colour the result is the ink's alpha times its darkness: half-transparent black
  // gives 128 * 255 / 255 = 128, opaque grey 128 gives 255 - 128 = 127. Fully transparent black
  // counts as full ink, but its alpha of 0 wins.
  const Case cases[] = {
      {QColor(0, 0, 0), 255},      {QColor(255, 255, 255), 0},   {QColor(0, 0, 0, 0), 0},
      {QColor(0, 0, 0, 128), 128}, {QColor(128, 128, 128), 127},
  };
  for (const Case& c : cases) {
    QImage drawing(1, 1, QImage::Format_ARGB32);
    drawing.fill(c.ink);
    const QColor out = tint(drawing, colour).pixelColor(0, 0);
    EXPECT_EQ(out.alpha(), c.expected_alpha) << c.ink.name(QColor::HexArgb).toStdString();
    // The colour of an invisible pixel does not matter. rgb() leaves alpha out, so partly
    // transparent pixels compare equal too.
    if (out.alpha() > 0) {
      EXPECT_EQ(out.rgb(), colour.rgb());
    }
  }
}

// An icon the SVG reader refuses (a repeated attribute is enough) draws nothing at all.
TEST(SymbolCatalog, EveryIconDrawsSomething) {
  SymbolImageProvider provider;
  QStringList blank;
  // names() leaves the fallback out, so its drawing is not checked here.
  for (const QString& name : SymbolCatalog::names()) {
    const QUrl url = SymbolCatalog::source(name, QColor(Qt::black));
    QSize size;
    const QImage image = provider.requestImage(
        url.toString().mid(QStringLiteral("image://symbol/").size()), &size, QSize(24, 24));
    // Both loops end at the first pixel with any alpha.
    bool ink = false;
    for (int y = 0; y < image.height() && !ink; ++y) {
      for (int x = 0; x < image.width() && !ink; ++x) ink = image.pixelColor(x, y).alpha() > 0;
    }
    if (!ink) blank << name;
  }
  EXPECT_TRUE(blank.isEmpty()) << "icons that draw nothing: "
                               << blank.join(QStringLiteral(", ")).toStdString();
}

TEST(SymbolCatalog, ProviderDrawsTheIconInTheColourAtTheRequestedSize) {
  SymbolImageProvider provider;
  const QUrl url = SymbolCatalog::source(QStringLiteral("checkmark.circle.fill"), QColor(Qt::red));
  ASSERT_EQ(url.host(), QStringLiteral("symbol"));
  QSize size;
  const QImage image = provider.requestImage(
      url.toString().mid(QStringLiteral("image://symbol/").size()), &size, QSize(48, 48));
  ASSERT_EQ(size, QSize(48, 48));
  ASSERT_EQ(image.size(), QSize(48, 48));
  // Counts fully opaque pixels, leaving out soft edges; more than 48 * 48 / 3 = 768 of the 2304
  // must be found.
  int opaque = 0;
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 48; ++x) {
      const QColor pixel = image.pixelColor(x, y);
      if (pixel.alpha() == 255) {
        ++opaque;
        EXPECT_EQ(pixel.rgb(), QColor(Qt::red).rgb());
      }
    }
  }
  // The filled circle paints most of the square; the white check mark is cut out of it.
  EXPECT_GT(opaque, 48 * 48 / 3);
  // These three points are tied to this icon's drawing at 48 by 48; a new drawing or size means
  // choosing them again.
  EXPECT_EQ(image.pixelColor(24, 12).alpha(), 255);  // inside the circle
  // The limit of 64 leaves room for the soft edge of the cut-out.
  EXPECT_LT(image.pixelColor(21, 30).alpha(), 64);   // on the check mark's bend
  EXPECT_EQ(image.pixelColor(1, 1).alpha(), 0);      // outside the circle
}

}  // namespace
}  // namespace veskar::ui
