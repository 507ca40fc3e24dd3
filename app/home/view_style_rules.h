// Looks that newer desktop systems offer and older ones lack, chosen from a system level: the
// bordered button styles, the toolbar title, numeric text transitions and the backdrop's wash.
// This desktop runs at `baselineSystem`: the plain looks.
#pragma once

#include <QString>
#include <array>

#include "app/home/phase_presentation.h"
#include "shared/tunnel_snapshot.h"

namespace veskar::view_style {

inline constexpr int baselineSystem = 13;

enum class ButtonStyle { bordered, borderedProminent, glass, glassProminent };
ButtonStyle buttonStyle(bool prominent, int systemMajor);
bool hidesToolbarTitle(int systemMajor);
bool numericTransition(bool wanted, int systemMajor);

// The backdrop: its tint, and whether the wash is the moving mesh (else a linear gradient from
// the tint at `gradientTopOpacity` at the top edge to clear at the centre).
inline constexpr double gradientTopOpacity = 0.25;
phase_presentation::Colour backdropTint(TunnelSnapshot::Phase phase);
bool backdropMesh(int systemMajor);
// Whether the mesh moves: never for an idle tunnel or under reduced motion.
bool backdropAnimated(TunnelSnapshot::Phase phase, bool reduceMotion, int systemMajor);

// One point of the 3x3 mesh at time t (seconds since 2001-01-01 UTC) with its tint opacity.
struct MeshPoint {
  double x = 0;
  double y = 0;
  double opacity = 0;
  bool operator==(const MeshPoint&) const = default;
};
std::array<MeshPoint, 9> mesh(double t);

// A palette name of a phase colour ("secondaryText", "BrandGray", "BrandOrange", "warning",
// "danger").
QString colourName(phase_presentation::Colour colour);

}  // namespace veskar::view_style
