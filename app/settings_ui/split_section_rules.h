// The split-tunnelling section's texts: the footer and the empty-list hint for each mode, the
// status line for each state of the controller, and which picked files are the application itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/split/split_tunnel_controller.h"

namespace veskar::split_section {

// "Direct" table keys.
inline constexpr char kRefusedNote[] =
    "Some apps weren\u2019t added: VESKAR can only add apps installed from a system package.";
inline constexpr char kNotFound[] = "Not found. Remove it and add the app again.";

// Empty when split tunnelling is off.
std::string footer(bool enabled, SplitTunnelMode mode);
std::string emptyListHint(SplitTunnelMode mode);

struct StatusLine {
  std::string text;
  std::string symbol;
  std::string tone;  // "secondary", "green", "orange", "red"
  bool operator==(const StatusLine&) const = default;
};
// Nothing while off.
std::optional<StatusLine> statusLine(SplitTunnelController::Status status);

// The picked paths without the application's own program (`self`, links resolved), given as the
// program or as a desktop entry that runs it; such a pick is neither added nor refused.
std::vector<std::string> withoutSelf(const std::vector<std::string>& picked,
                                     const std::string& self);

}  // namespace veskar::split_section
