// The split-tunnelling section's texts and the pick filter.
#include "app/settings_ui/split_section_rules.h"

#include <filesystem>
#include <system_error>

#include "app/split/split_tunnel_app_bundle.h"

namespace veskar::split_section {

// Being off is checked first, so the mode makes no difference then.
std::string footer(bool enabled, SplitTunnelMode mode) {
  if (!enabled) return {};
  switch (mode) {
    case SplitTunnelMode::exceptSelected:
      return "Selected apps go online without the VPN and show your own IP address. Everything "
             "else stays protected by the VPN.";
    case SplitTunnelMode::onlySelected:
      return "Only selected apps use the VPN. Everything else goes online without it and shows "
             "your own IP address.";
  }
  // The switch has no default, so compilers can warn about a newly added mode; this return covers
  // a value outside the enumeration.
  return {};
}

// Any mode other than onlySelected gets the hint for leaving the VPN.
std::string emptyListHint(SplitTunnelMode mode) {
  return mode == SplitTunnelMode::onlySelected
             ? "Add the apps that should use the VPN."
             : "Add the apps that should go online without the VPN.";
}

std::optional<StatusLine> statusLine(SplitTunnelController::Status status) {
  using Status = SplitTunnelController::Status;
  switch (status) {
    case Status::off:
      return std::nullopt;
    case Status::waitingForVPN:
      return StatusLine{"Takes effect when you connect.", "clock", "secondary"};
    case Status::active:
      return StatusLine{"Active", "checkmark.circle.fill", "green"};
    case Status::blockedByKillSwitch:
      return StatusLine{
          "Paused while Kill Switch is on. Turn off Kill Switch to use split tunneling.",
          "pause.circle.fill", "orange"};
    case Status::failed:
      return StatusLine{
          "The split tunneling proxy couldn\u2019t start. Turn it off and on again to retry.",
          "exclamationmark.triangle.fill", "red"};
  }
  return std::nullopt;
}

namespace {

// canonical() fails for a path that does not exist. The path then comes back as given, so a
// missing file is compared by its spelling.
std::string resolved(const std::string& path) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(path, error);
  return error ? path : canonical.string();
}

}  // namespace

std::vector<std::string> withoutSelf(const std::vector<std::string>& picked,
                                     const std::string& self) {
  const std::string own = resolved(self);
  std::vector<std::string> kept;
  for (const auto& path : picked) {
    std::string program = path;
    if (path.ends_with(".desktop")) {
      // An entry whose program cannot be read is compared by its own path, so it is normally kept
      // and left for the later check to judge.
      if (auto runs = desktopEntryProgram(path)) program = *runs;
    }
    // Only the comparison uses the resolved program. What is kept is the path as picked, in the
    // same order and with duplicates: a desktop entry that runs another program stays in the list
    // as the entry.
    if (resolved(program) != own) kept.push_back(path);
  }
  return kept;
}

}  // namespace veskar::split_section
