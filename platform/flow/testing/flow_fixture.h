// Fixture trees for flow-source tests: a sealed folder for executables (root-owned, not writable
// by group or others, all the way up), a dpkg database folder and a /proc tree, written by the
// test and removed when it ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace veskar::flow::testing {

// The MD5 of a file's contents, lower-case hex.
std::string md5_of_file(const std::filesystem::path& path);

// A folder under /run (root 0755) in which files count as sealed; needs root, and / and /run
// writable by root only.
class SealedDir {
 public:
  SealedDir();
  ~SealedDir();
  SealedDir(const SealedDir&) = delete;
  SealedDir& operator=(const SealedDir&) = delete;

  // Empty when it could not be made.
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes a root-owned file of mode 0755.
  std::filesystem::path write(const std::string& name, const std::string& contents) const;
  std::filesystem::path copy(const std::filesystem::path& from, const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// dpkg's database folder: the status file and info/<record>.list and .md5sums.
class DpkgFixture {
 public:
  struct Package {
    std::string name{};
    std::string record{};  // info file stem; the name when empty
    std::string status = "install ok installed";
    bool essential = false;
    std::string priority = "optional";
    std::vector<std::filesystem::path> files{};  // listed, and checksummed from their contents
    std::vector<std::pair<std::string, std::string>> md5_overrides{};  // listed path, md5
  };

  explicit DpkgFixture(std::filesystem::path dir);
  void add(const Package& package);
  // Purges the package as dpkg does: its status paragraph goes (the status file is replaced by a
  // new one) and so do its info files.
  void remove(const std::string& name, const std::string& record = {});
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// A /proc tree with one folder per process: stat, exe link, cgroup and socket links under fd/.
class ProcFixture {
 public:
  explicit ProcFixture(std::filesystem::path dir);
  void add(pid_t pid, std::uint64_t start_time, const std::filesystem::path& exe,
           const std::string& cgroup = "0::/user.slice/user-1000.slice/session-2.scope",
           const std::vector<std::uint64_t>& sockets = {});
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace veskar::flow::testing
