// A listed app's name and icon from its desktop entry.
#include "app/split/app_presentation.h"

#include <system_error>

#include "app/split/desktop_entry.h"
#include "app/split/split_tunnel_app_bundle.h"

namespace veskar {

namespace {

std::string canonical(const std::string& path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  return error ? std::string() : resolved.string();
}

}  // namespace

std::optional<AppPresentation> desktopPresentation(
    const SplitTunnelApp& app, const std::vector<std::filesystem::path>& dataDirs,
    std::string_view locale) {
  const auto file = findDesktopFile(app.bundleID + std::string(kDesktopFileSuffix), dataDirs);
  if (!file) return std::nullopt;
  // The entry must still run the listed program, or its name would stand for another one.
  const auto program = desktopEntryProgram(file->string());
  if (!program || canonical(*program) != app.bundlePath) return std::nullopt;
  const auto entry = readDesktopEntry(*file);
  if (!entry) return std::nullopt;
  const auto name = entry->value("Name", locale);
  if (!name || name->empty()) return std::nullopt;
  std::string icon = entry->value("Icon").value_or(std::string());
  // A theme name or an absolute path; anything else names no icon we can find.
  if (!icon.empty() && icon.front() != '/' && icon.find('/') != std::string::npos) icon.clear();
  return AppPresentation{*name, icon};
}

}  // namespace veskar
