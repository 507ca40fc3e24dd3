// Looks by system level: button styles, toolbar title, numeric transitions, the backdrop's wash,
// and the status hero's orb.
#include "app/home/view_style_rules.h"

#include <gtest/gtest.h>

#include "app/home/status_hero_rules.h"

namespace veskar::view_style {
namespace {

TEST(ViewStyleTest, NewerLooksOnlyFromTheirSystem) {
  struct Row {
    int major;
    ButtonStyle prominent, plain;
    bool hidesTitle, numeric, mesh;
  };
  // One row for the baseline and one for each level at which something changes: 14 adds numeric
  // transitions, 15 the hidden title and the mesh, 26 the glass buttons.
  const Row rows[] = {
      {13, ButtonStyle::borderedProminent, ButtonStyle::bordered, false, false, false},
      {14, ButtonStyle::borderedProminent, ButtonStyle::bordered, false, true, false},
      {15, ButtonStyle::borderedProminent, ButtonStyle::bordered, true, true, true},
      {26, ButtonStyle::glassProminent, ButtonStyle::glass, true, true, true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(buttonStyle(true, r.major), r.prominent) << r.major;
    EXPECT_EQ(buttonStyle(false, r.major), r.plain) << r.major;
    EXPECT_EQ(hidesToolbarTitle(r.major), r.hidesTitle) << r.major;
    EXPECT_EQ(numericTransition(true, r.major), r.numeric) << r.major;
    // A transition that is not wanted stays off at every level in the table.
    EXPECT_FALSE(numericTransition(false, r.major)) << r.major;
    EXPECT_EQ(backdropMesh(r.major), r.mesh) << r.major;
  }
}

TEST(ViewStyleTest, MeshMovesOnlyItsMiddleRowWithinItsBounds) {
  // Several times, small and large, since the sines and cosines must stay bounded however far the
  // clock has run.
  for (double t : {0.0, 1.3, 977.0, 1e6}) {
    const auto m = mesh(t);
    // The top and bottom rows must equal their position at time zero exactly, opacity included.
    for (int i : {0, 1, 2, 6, 7, 8}) EXPECT_EQ(m[i], mesh(0)[i]) << t;
    EXPECT_EQ(m[3].x, 0);
    EXPECT_EQ(m[5].x, 1);
    // The tolerance is the amplitude of the swing plus a little for rounding.
    EXPECT_NEAR(m[3].y, 0.42, 0.06 + 1e-9);
    EXPECT_NEAR(m[4].x, 0.5, 0.08 + 1e-9);
    EXPECT_NEAR(m[4].y, 0.38, 0.06 + 1e-9);
  }
  EXPECT_EQ(mesh(0)[0].opacity, 0.34);
  EXPECT_EQ(mesh(0)[8].opacity, 0);
}

// The base size passes unchanged, 250 is held at the maximum, and the accessibility size wins over
// the scale.
TEST(StatusHeroTest, OrbSize) {
  EXPECT_EQ(status_hero::orbDiameter(132, false), 132);
  EXPECT_EQ(status_hero::orbDiameter(250, false), 190);
  EXPECT_EQ(status_hero::orbDiameter(250, true), 96);
}

}  // namespace
}  // namespace veskar::view_style
