/*
 * Renders registered views through render_view and checks the images by their size and by single
 * pixels at chosen spots. Each test works on a registry from test_views(), which adds small views
 * with known sizes to the module's own. Language and appearance are process-wide, but render_view
 * sets both from the request every time, so the tests do not depend on their order. The pixel
 * positions are tied to the view sizes and layouts and must move with them.
 */
#include "app/ui/view_renderer.h"

#include <gtest/gtest.h>
#include <QJsonObject>

#include "app/ui/palette.h"

namespace veskar::ui {
namespace {

ViewRegistry test_views() {
  ViewRegistry registry;
  register_ui_views(registry);
  registry.add(QStringLiteral("card"),
               {QStringLiteral("Veskar.Ui"), QStringLiteral("VCard"), QSize(60, 60), {}});
  registry.add(QStringLiteral("logo"),
               {QStringLiteral("Veskar.Ui"), QStringLiteral("VBrandLogo"), QSize(200, 18), {}});
  // A view made by its prepare function, from the fixture and the fixed time.
  registry.add(
      QStringLiteral("dated"),
      {QStringLiteral("Veskar.Ui"), QStringLiteral("VCard"), QSize(60, 60),
       [](const ViewContext& context) {
         // The default `now` of RenderRequest is this same time, so the tint is used; had prepare
         // received another time, the card would be black and the colour check would fail.
         const bool fixed = context.now == QDateTime(QDate(2026, 1, 15), QTime(12, 0), Qt::UTC);
         return QVariantMap{{QStringLiteral("color"),
                             fixed ? context.fixture.value(QStringLiteral("tint")).toString()
                                   : QStringLiteral("#000000")}};
       }});
  return registry;
}

// A failed rendering is recorded as a test failure and gives a null image, so the caller goes on
// and its own size or pixel checks fail too.
QImage render(const RenderRequest& request) {
  const ViewRegistry registry = test_views();
  auto image = render_view(registry, request);
  EXPECT_TRUE(image.ok()) << (image ? "" : image.error().toStdString());
  return image ? *image : QImage();
}

TEST(ViewRenderer, EveryRegisteredViewRendersInBothAppearances) {
  const ViewRegistry registry = test_views();
  for (const QString& name : registry.names()) {
    for (const bool dark : {false, true}) {
      RenderRequest request;
      request.view = name;
      request.dark = dark;
      const QImage image = render(request);
      // The request leaves its size empty, so the image has to take the definition's size, such as
      // 60 by 60 for "card".
      EXPECT_EQ(image.size(), registry.find(name)->size) << name.toStdString();
    }
  }
}

TEST(ViewRenderer, PlaceholdersUseThePaletteOfTheAppearance) {
  for (const bool dark : {false, true}) {
    RenderRequest request;
    request.view = QStringLiteral("home.placeholder");
    request.dark = dark;
    // Differs from the view's registered 440 by 700, so this also shows that a requested size
    // wins.
    request.size = QSize(420, 620);
    const QImage image = render(request);
    ASSERT_EQ(image.size(), QSize(420, 620));
    const Palette& palette = dark ? palettes::dark() : palettes::light();
    EXPECT_EQ(image.pixelColor(2, 2).rgb(), palette.background.rgb()) << dark;
  }
}

TEST(ViewRenderer, FixtureBecomesTheViewsProperties) {
  RenderRequest request;
  request.view = QStringLiteral("card");
  request.fixture = QJsonObject{{QStringLiteral("color"), QStringLiteral("#00ff00")}};
  // "card" has no prepare of its own, so the fixture's "color" key reaches the view directly; (30,
  // 30) is the middle of the 60 by 60 image.
  EXPECT_EQ(render(request).pixelColor(30, 30).rgb(), QColor(0, 255, 0).rgb());

  request.view = QStringLiteral("dated");
  request.fixture = QJsonObject{{QStringLiteral("tint"), QStringLiteral("#0000ff")}};
  EXPECT_EQ(render(request).pixelColor(30, 30).rgb(), QColor(0, 0, 255).rgb());
}

TEST(ViewRenderer, RightToLeftLanguagesMirrorTheLayout) {
  struct Case {
    const char* language;
    int mark_x;  // where the brand mark's orange shows
    int text_x;  // where it must not
  };
  // The two columns mirror each other in the 200 wide logo: 200 - 9 = 191.
  const Case cases[] = {{"en", 9, 191}, {"ar", 191, 9}};
  for (const Case& c : cases) {
    RenderRequest request;
    request.view = QStringLiteral("logo");
    request.language = QString::fromLatin1(c.language);
    const QImage image = render(request);
    const auto orange = [&](int x) {
      const QColor pixel = image.pixelColor(x, 9);
      // A range of hues accepts blended shades of the mark; greys have hue -1 and fail.
      return pixel.hue() >= 10 && pixel.hue() <= 35 && pixel.saturation() > 120;
    };
    EXPECT_TRUE(orange(c.mark_x)) << c.language;
    EXPECT_FALSE(orange(c.text_x)) << c.language;
  }
}

// A popup the view opens as it starts is fully shown over the dimmed view, with no transition
// caught half way.
TEST(ViewRenderer, PopupsOpenedAtStartAreShownWhole) {
  struct Case {
    const char* show;
    QPoint inside;  // a plain spot of the popup's panel
  };
  const Case cases[] = {{"sheet", {300, 470}}, {"alert", {80, 380}}};
  for (const Case& c : cases) {
    RenderRequest request;
    request.view = QStringLiteral("ui.gallery.popup");
    request.fixture = QJsonObject{{QStringLiteral("show"), QLatin1StringView(c.show)}};
    const QImage image = render(request);
    const Palette& light = palettes::light();
    // The sheet's panel is painted in the background colour and the alert's in the surface colour.
    const QColor panel = QString::fromLatin1(c.show) == QLatin1StringView("sheet")
                             ? light.background
                             : light.surface;
    EXPECT_EQ(image.pixelColor(c.inside).rgb(), panel.rgb()) << c.show;
    // A spot near the bottom of the 900 high view, outside the panel: it must be over 30 lightness
    // steps darker than the plain background, which shows the dimming is in place.
    EXPECT_LT(image.pixelColor(220, 860).lightness(), light.background.lightness() - 30) << c.show;
  }
}

TEST(ViewRenderer, UnknownViewIsAnError) {
  const ViewRegistry registry = test_views();
  RenderRequest request;
  request.view = QStringLiteral("no.such.view");
  const auto image = render_view(registry, request);
  // Stops here on success, since error() is read next.
  ASSERT_FALSE(image.ok());
  EXPECT_TRUE(image.error().contains(QStringLiteral("no.such.view")));
}

}  // namespace
}  // namespace veskar::ui
