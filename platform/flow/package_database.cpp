// Reading dpkg's status file and info/*.list and *.md5sums records.
#include "platform/flow/package_database.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>

namespace veskar::flow {
namespace {

// Top-level folders that a merged-/usr system turns into links into /usr.
constexpr std::array<std::string_view, 6> kMergedDirs = {"bin",   "sbin",  "lib",
                                                         "lib32", "lib64", "libx32"};
constexpr std::string_view kListSuffix = ".list";
constexpr std::size_t kMaxRemembered = 1024;  // owners by path, cleared wholesale beyond this

timespec stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return st.st_mtim;
}

bool same(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::set<std::string> merged_usr_aliases(const std::string& path,
                                         const std::filesystem::path& root) {
  std::set<std::string> out;
  for (std::string_view dir : kMergedDirs) {
    const std::string top = "/" + std::string(dir) + "/";
    const std::string usr = "/usr" + top;
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(root / dir, ec);
    if (ec || (target != "usr/" + std::string(dir) && target != "/usr/" + std::string(dir))) {
      continue;
    }
    if (path.starts_with(usr)) out.insert(top + path.substr(usr.size()));
    if (path.starts_with(top)) out.insert(usr + path.substr(top.size()));
  }
  return out;
}

PackageDatabase::PackageDatabase(std::filesystem::path admin_dir, std::filesystem::path root)
    : admin_dir_(std::move(admin_dir)), root_(std::move(root)) {}

void PackageDatabase::refresh() {
  const timespec info = stamp_of(admin_dir_ / "info");
  const timespec status = stamp_of(admin_dir_ / "status");
  if (same(info, info_stamp_) && same(status, status_stamp_) && (info.tv_sec || status.tv_sec)) {
    return;
  }
  info_stamp_ = info;
  status_stamp_ = status;
  owners_.clear();
  status_ = {};
  std::ifstream in(admin_dir_ / "status");
  // Paragraphs of "Field: value" lines, continuation lines start with a space.
  std::string package;
  bool installed = false;
  bool base = false;
  auto finish = [&] {
    if (!package.empty() && installed) {
      status_.installed.insert(package);
      if (base) status_.base.insert(package);
    }
    package.clear();
    installed = base = false;
  };
  for (std::string line; std::getline(in, line);) {
    if (trim(line).empty()) {
      finish();
      continue;
    }
    if (line[0] == ' ' || line[0] == '\t') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string field = lower(line.substr(0, colon));
    const std::string_view value = trim(std::string_view(line).substr(colon + 1));
    if (field == "package") {
      package = value;
    } else if (field == "status") {
      installed = value.ends_with(" installed");
    } else if (field == "essential") {
      base = base || lower(value) == "yes";
    } else if (field == "priority") {
      base = base || lower(value) == "required";
    }
  }
  finish();
}

std::optional<PackagedFile> PackageDatabase::owner_of(const std::string& path) {
  refresh();
  if (auto it = owners_.find(path); it != owners_.end()) return it->second;
  std::set<std::string> wanted = merged_usr_aliases(path, root_);
  wanted.insert(path);
  std::optional<PackagedFile> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(admin_dir_ / "info", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(kListSuffix)) continue;
    const std::string record = name.substr(0, name.size() - kListSuffix.size());
    const std::string package = record.substr(0, record.find(':'));
    if (!status_.installed.contains(package)) continue;
    std::ifstream list(entry.path());
    for (std::string line; std::getline(list, line);) {
      if (wanted.contains(line)) {
        found = PackagedFile{package, record, line};
        break;
      }
    }
    if (found) break;
  }
  if (owners_.size() >= kMaxRemembered) owners_.clear();
  owners_.emplace(path, found);
  return found;
}

std::optional<std::string> PackageDatabase::recorded_md5(const PackagedFile& file) const {
  std::ifstream in(admin_dir_ / "info" / (file.record_name + ".md5sums"));
  const std::string_view relative = std::string_view(file.listed_path).substr(1);
  for (std::string line; std::getline(in, line);) {
    // "<32 hex digits>  <path without the leading slash>"
    const std::size_t space = line.find(' ');
    if (space != 32) continue;
    if (trim(std::string_view(line).substr(space)) == relative) return lower(line.substr(0, 32));
  }
  return std::nullopt;
}

bool PackageDatabase::is_base_system(const std::string& package) {
  refresh();
  return status_.base.contains(package);
}

}  // namespace veskar::flow
