// What the tray shows for each tunnel phase: which of the two marks, and its label.
#pragma once

#include <string_view>

#include "shared/tunnel_snapshot.h"

namespace veskar::TrayLabel {

enum class Mark { active, inactive };

// Asset names of the two marks.
inline constexpr std::string_view activeMarkName = "VESKARMarkTemplate";
inline constexpr std::string_view inactiveMarkName = "VESKARMarkTemplateInactive";

// Only a connected tunnel shows the active mark; every other phase, paused traffic included,
// shows the inactive one.
Mark mark(TunnelSnapshot::Phase phase);
std::string_view markName(Mark mark);
// The label's English source text, a key of the "Localizable" table.
std::string_view text(TunnelSnapshot::Phase phase);

}  // namespace veskar::TrayLabel
