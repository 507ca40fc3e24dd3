// Phase to tray mark and label.
#include "app/shell/tray_label.h"

namespace veskar::TrayLabel {

using Phase = TunnelSnapshot::Phase;

Mark mark(Phase phase) {
  // Phase::blocking is not connected, so it gives Mark::inactive, which markName() turns into
  // "VESKARMarkTemplateInactive".
  return phase == Phase::connected ? Mark::active : Mark::inactive;
}

std::string_view markName(Mark mark) {
  return mark == Mark::active ? activeMarkName : inactiveMarkName;
}

std::string_view text(Phase phase) {
  switch (phase) {
    case Phase::idle:
      return "Not Protected";
    case Phase::racing:
      return "Connecting";
    case Phase::connected:
      return "Protected";
    case Phase::reasserting:
      return "Reconnecting";
    case Phase::blocking:
      return "Traffic Paused";
    case Phase::failed:
      return "Connection Failed";
  }
  // Reached only by a value outside the listed phases, which then reads like idle. Without a
  // default case, compilers can warn about a phase left out.
  return "Not Protected";
}

}  // namespace veskar::TrayLabel
