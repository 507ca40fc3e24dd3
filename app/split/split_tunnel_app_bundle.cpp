// Picked apps to list entries: desktop entries and executables, checked by the code-signing
// stand-in.
#include "app/split/split_tunnel_app_bundle.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/flow/app_identifier.h"
#include "platform/flow/code_signing.h"

namespace veskar {
namespace {

// Turns a picked path into a list entry, or nullopt as soon as one step fails.
// splitTunnelAppFromBundle supplies the machine's own signing view, and splitTunnelAppChecked
// resolves the path, derives the identifier and the executable, and has the signing object check
// that executable. For a desktop file the executable comes from desktopEntryProgram, which takes
// the first word of Exec and searches PATH for a bare name.
constexpr std::string_view kDesktopSuffix = ".desktop";
constexpr std::string_view kDesktopGroup = "[Desktop Entry]";
constexpr std::string_view kExecKey = "Exec=";
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// The first word of an Exec value: up to the first unquoted space; double quotes may enclose it,
// with backslash escapes inside.
std::optional<std::string> firstWord(std::string_view value) {
  std::string word;
  std::size_t i = 0;
  while (i < value.size() && value[i] == ' ') ++i;
  if (i < value.size() && value[i] == '"') {
    for (++i; i < value.size() && value[i] != '"'; ++i) {
      // The backslash is dropped and the next character taken literally, so an escaped quote does
      // not end the word.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      word.push_back(value[i]);
    }
    if (i >= value.size()) return std::nullopt;  // unterminated quote
  } else {
    for (; i < value.size() && value[i] != ' '; ++i) word.push_back(value[i]);
  }
  if (word.empty()) return std::nullopt;
  return word;
}

std::optional<std::string> inPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string_view dirs = env && *env ? env : kDefaultPath;
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // Empty and relative PATH entries depend on the working directory, so they are passed over.
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> desktopEntryProgram(const std::string& desktopFile) {
  std::ifstream in(desktopFile);
  bool inEntry = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      // Any other header switches this off again, so an Exec under "[Desktop Action new]" is not
      // taken for the app's own.
      inEntry = line == kDesktopGroup;
      continue;
    }
    if (!inEntry || !line.starts_with(kExecKey)) continue;
    auto program = firstWord(std::string_view(line).substr(kExecKey.size()));
    // The first Exec line in the group decides; when it gives no word, later ones are not tried.
    if (!program) return std::nullopt;
    if (program->find('/') != std::string::npos) return program;
    return inPath(*program);
  }
  return std::nullopt;
}

std::optional<SplitTunnelApp> splitTunnelAppChecked(const std::string& path,
                                                    flow::CodeSigning& signing) {
  std::error_code ec;
  // Links are resolved before the name is taken, so a link "viewer-link" to "viewer" is listed as
  // "viewer".
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  std::string bundleID;
  std::string executable;
  if (resolved.extension() == kDesktopSuffix) {
    // stem() drops the last extension alone: "org.example.Viewer.desktop" gives
    // "org.example.Viewer".
    bundleID = resolved.stem().string();
    auto program = desktopEntryProgram(resolved.string());
    if (!program) return std::nullopt;
    executable = *program;
  } else {
    bundleID = resolved.filename().string();
    executable = resolved.string();
  }
  // A listed app is matched by its identifier, so it must be one the proxy can compare.
  if (!flow::is_plain_identifier(bundleID)) return std::nullopt;

  const auto code = signing.static_code_at(executable);
  if (!code || !signing.check_validity(*code)) return std::nullopt;
  const flow::SigningInformation info = signing.signing_information(*code);
  std::optional<std::string> teamID;
  if (info.team_id && !info.team_id->empty()) {
    teamID = info.team_id;
  } else if (!signing.check_validity(*code, flow::Requirement::vendor())) {
    return std::nullopt;
  }
  // The path is that of the code object just checked, not the text of the Exec line.
  return SplitTunnelApp{bundleID, teamID, code->path};
}

std::optional<SplitTunnelApp> splitTunnelAppFromBundle(const std::string& path) {
  flow::MachineCodeSigning machine;
  return splitTunnelAppChecked(path, machine.signing);
}

}  // namespace veskar
