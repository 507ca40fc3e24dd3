// The package tools' calls and the parsing of their answers.
#include "app/update_step/debian_tools.h"

#include <unistd.h>

#include <cctype>

#include "app/update_step/tool_run.h"

namespace veskar::update_step::debian {
namespace {

// One line "<a>\t<b>" (the trailing newline optional); none otherwise.
std::optional<std::pair<std::string, std::string>> twoFields(std::string_view text) {
  // Only one trailing newline is dropped. A second one stays in the text and makes the check below
  // refuse it.
  if (text.ends_with('\n')) text.remove_suffix(1);
  const std::size_t tab = text.find('\t');
  // The first tab splits the line; a later tab or newline means more than one pair.
  // "veskar\t0.2.0\n" gives {"veskar", "0.2.0"}. Either field may come back empty ("\t" gives two
  // empty strings), so callers check the contents themselves.
  if (tab == std::string_view::npos ||
      text.find_first_of("\t\n", tab + 1) != std::string_view::npos)
    return std::nullopt;
  return std::pair{std::string(text.substr(0, tab)), std::string(text.substr(tab + 1))};
}

}  // namespace

// The leading digit also keeps an accepted version from looking like an option when is_newer()
// puts it on dpkg's command line.
bool plain_version(std::string_view version) {
  if (version.empty() || version.size() > 128 ||
      !std::isdigit(static_cast<unsigned char>(version.front())))
    return false;
  for (char c : version) {
    // The cast matters: isalnum is undefined for a negative char. "1:0.2.0-1~rc1" passes, while a
    // space, slash or tab anywhere refuses the whole version.
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view(".+~:-").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

Result<PackageIdentity, std::string> read_package(const DebianTools& tools,
                                                  const std::filesystem::path& file) {
  const ToolResult shown =
      run_tool(tools.dpkgDeb, {"--show", "--showformat=${Package}\t${Version}\n", file.string()},
               STDERR_FILENO);
  if (shown.exitStatus != 0) return err(std::string("the package's control data cannot be read"));
  auto fields = twoFields(shown.output);
  // The name is only required to be non-empty here; run_install_step() compares it with the
  // configured one.
  if (!fields || fields->first.empty() || !plain_version(fields->second)) {
    return err(std::string("the package names no usable name and version"));
  }
  return PackageIdentity{fields->first, fields->second};
}

Result<std::optional<std::string>, std::string> installed_version(const DebianTools& tools,
                                                                  const std::string& name) {
  const ToolResult shown =
      run_tool(tools.dpkgQuery, {"--show", "--showformat=${db:Status-Status}\t${Version}\n", name},
               STDERR_FILENO);
  // dpkg-query answers 1 for a package it has never heard of.
  if (shown.exitStatus == 1) return std::optional<std::string>();
  if (shown.exitStatus != 0) return err(std::string("the installed version cannot be read"));
  auto fields = twoFields(shown.output);
  if (!fields) return err(std::string("the installed version cannot be read"));
  // This comes before the version check because a removed package with leftover configuration
  // still reports its old version, and a package that is not installed may report an empty one.
  // Any other status, a half-finished install included, counts as installed.
  if (fields->first == "not-installed" || fields->first == "config-files") {
    return std::optional<std::string>();
  }
  if (!plain_version(fields->second)) return err(std::string("the installed version is unusable"));
  return std::optional<std::string>(fields->second);
}

Result<bool, std::string> is_newer(const DebianTools& tools, const std::string& candidate,
                                   const std::string& installed) {
  const ToolResult compared =
      run_tool(tools.dpkg, {"--compare-versions", candidate, "gt", installed}, STDERR_FILENO);
  // dpkg orders by Debian's rules, not as text, so 0.10.0 is greater than 0.2.0. Equal versions
  // give exit status 1 and so false; any other status is an error and not an answer.
  if (compared.exitStatus == 0) return true;
  if (compared.exitStatus == 1) return false;
  return err(std::string("the versions cannot be compared"));
}

Result<void, std::string> install(const DebianTools& tools, const std::filesystem::path& file,
                                  int outputFd) {
  // An absolute path: the package manager reads it as a file, never as an option or a name.
  const int status =
      run_tool_forwarded(tools.installer, {"install", "--yes", file.string()}, outputFd);
  if (status == 0) return {};
  // A negative status means there is no exit status to report, so the message names the program
  // instead.
  if (status < 0) return err("the package manager " + tools.installer.string() + " did not run");
  return err("the package manager failed (exit status " + std::to_string(status) + ")");
}

}  // namespace veskar::update_step::debian
