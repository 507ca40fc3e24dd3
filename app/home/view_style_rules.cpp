// Looks by system level.
#include "app/home/view_style_rules.h"

#include <cmath>

namespace veskar::view_style {

using phase_presentation::Colour;

// The level picks the family and prominent picks the member, so level 25 still gets the bordered
// pair.
ButtonStyle buttonStyle(bool prominent, int systemMajor) {
  if (systemMajor >= 26) return prominent ? ButtonStyle::glassProminent : ButtonStyle::glass;
  return prominent ? ButtonStyle::borderedProminent : ButtonStyle::bordered;
}

bool hidesToolbarTitle(int systemMajor) {
  return systemMajor >= 15;
}

bool numericTransition(bool wanted, int systemMajor) {
  return wanted && systemMajor >= 14;
}

Colour backdropTint(TunnelSnapshot::Phase phase) {
  return phase_presentation::look(phase).backdropTint;
}

bool backdropMesh(int systemMajor) {
  return systemMajor >= 15;
}

// All three conditions must hold; below 15 there is no mesh to move.
bool backdropAnimated(TunnelSnapshot::Phase phase, bool reduceMotion, int systemMajor) {
  return backdropMesh(systemMajor) && !reduceMotion && phase != TunnelSnapshot::Phase::idle;
}

// Points run row by row from the top. The corners and the middles of the top and bottom edges stay
// fixed, and the side points move only vertically, so the mesh keeps filling its square. The
// centre ranges over x 0.42 to 0.58 and y 0.32 to 0.44; at t = 0 it is (0.58, 0.38).
std::array<MeshPoint, 9> mesh(double t) {
  return {{
      {0, 0, 0.34},
      {0.5, 0, 0.22},
      {1, 0, 0.34},
      {0, 0.42 + 0.06 * std::sin(0.5 * t), 0.12},
      {0.5 + 0.08 * std::cos(0.4 * t), 0.38 + 0.06 * std::sin(0.6 * t), 0.06},
      {1, 0.42 + 0.06 * std::cos(0.5 * t), 0.12},
      {0, 1, 0},
      {0.5, 1, 0},
      {1, 1, 0},
  }};
}

// The palette names differ from the enumerators: systemYellow becomes "warning" and systemRed
// becomes "danger".
QString colourName(Colour colour) {
  switch (colour) {
    case Colour::secondary:
      return QStringLiteral("secondaryText");
    case Colour::brandGray:
      return QStringLiteral("BrandGray");
    case Colour::brandOrange:
      return QStringLiteral("BrandOrange");
    case Colour::systemYellow:
      return QStringLiteral("warning");
    case Colour::systemRed:
      return QStringLiteral("danger");
  }
  return QStringLiteral("BrandGray");
}

}  // namespace veskar::view_style
