// What the install step asks of the Debian package tools: a package file's name and version, the
// installed version of a package, whether one version is newer than another, and the install.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace veskar::update_step {

struct DebianTools {
  std::filesystem::path dpkgDeb = "/usr/bin/dpkg-deb";
  std::filesystem::path dpkgQuery = "/usr/bin/dpkg-query";
  std::filesystem::path dpkg = "/usr/bin/dpkg";
  // Takes "install --yes <package file>".
  std::filesystem::path installer = "/usr/bin/apt-get";
};

struct PackageIdentity {
  std::string name;
  std::string version;
  bool operator==(const PackageIdentity&) const = default;
};

namespace debian {

// A version as Debian writes them: starts with a digit; letters, digits and ".+~:-" only.
bool plain_version(std::string_view version);

// The name and version in the package file's control data.
Result<PackageIdentity, std::string> read_package(const DebianTools& tools,
                                                  const std::filesystem::path& file);
// The installed version of `name`; none when it is not installed (or only its configuration is
// left).
Result<std::optional<std::string>, std::string> installed_version(const DebianTools& tools,
                                                                  const std::string& name);
// Whether `candidate` is a later version than `installed`.
Result<bool, std::string> is_newer(const DebianTools& tools, const std::string& candidate,
                                   const std::string& installed);
// Installs the package file; the package manager's output goes to `outputFd`.
Result<void, std::string> install(const DebianTools& tools, const std::filesystem::path& file,
                                  int outputFd);

}  // namespace debian
}  // namespace veskar::update_step
