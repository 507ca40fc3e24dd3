/*
 * Checks how the setting and the desktop's window colour choose between the palettes, and that
 * colours are found by exact name while each palette keeps one address.
 */
#include "app/ui/palette.h"

#include <gtest/gtest.h>

namespace veskar::ui::palettes {
namespace {

TEST(Palette, AppearanceFromTheSettingElseTheDesktop) {
  struct Case {
    const char* setting;
    QColor window;
    bool dark;
  };
  // Explicit settings are paired with windows that say the opposite, so they must win. "auto"
  // leaves the decision to the black window, and an invalid colour gives light.
  const Case cases[] = {
      {"", QColor(0x20, 0x20, 0x20), true}, {"", QColor(0xF0, 0xF0, 0xF0), false},
      {"dark", QColor(Qt::white), true},    {" Light ", QColor(Qt::black), false},
      {"auto", QColor(Qt::black), true},    {"", QColor(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prefers_dark(QString::fromLatin1(c.setting), c.window), c.dark)
        << c.setting << " " << c.window.name().toStdString();
  }
}

TEST(Palette, BrandColoursByNameAndOnePerProcess) {
  for (const Palette* p : {&light(), &dark()}) {
    EXPECT_EQ(named(*p, QStringLiteral("BrandOrange")), p->brandOrange);
    EXPECT_EQ(named(*p, QStringLiteral("BrandGray")), p->brandGray);
    EXPECT_EQ(named(*p, QStringLiteral("brandorange")), std::nullopt);
  }
  // The same value every time it is asked for.
  EXPECT_EQ(&light(), &light());
  EXPECT_EQ(&dark(), &dark());
  EXPECT_NE(light(), dark());
}

}  // namespace
}  // namespace veskar::ui::palettes
