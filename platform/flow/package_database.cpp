// Reading dpkg's status file and info/*.list and *.md5sums records.
#include "platform/flow/package_database.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <tuple>
#include <vector>

namespace veskar::flow {
namespace {

// Top-level folders that a merged-/usr system turns into links into /usr.
constexpr std::array<std::string_view, 6> kMergedDirs = {"bin",   "sbin",  "lib",
                                                         "lib32", "lib64", "libx32"};
constexpr std::string_view kListSuffix = ".list";

// What tells that dpkg changed its database: dpkg replaces the status file (a new inode) and
// adds, replaces and removes files in info/ (the folder's times) on every install and removal.
// Sizes and inodes are kept too because file times only advance once per clock tick.
struct Stamp {
  std::uint64_t status_inode = 0;
  std::int64_t status_size = -1;
  std::int64_t status_mtime = 0, status_ctime = 0;
  std::uint64_t info_inode = 0;
  std::int64_t info_mtime = 0, info_ctime = 0;
  bool operator==(const Stamp&) const = default;
};

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

Stamp stamp_of(const std::filesystem::path& admin_dir) {
  Stamp s;
  struct stat st {};
  if (::stat((admin_dir / "status").c_str(), &st) == 0) {
    s.status_inode = st.st_ino;
    s.status_size = st.st_size;
    s.status_mtime = nanoseconds(st.st_mtim);
    s.status_ctime = nanoseconds(st.st_ctim);
  }
  if (::stat((admin_dir / "info").c_str(), &st) == 0) {
    s.info_inode = st.st_ino;
    s.info_mtime = nanoseconds(st.st_mtim);
    s.info_ctime = nanoseconds(st.st_ctim);
  }
  return s;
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

std::uint64_t path_hash(std::string_view path) {
  return std::hash<std::string_view>{}(path);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Every path an installed package lists, by a hash of the path (a machine lists some 10^5 of
// them: the index stays a few megabytes). Two paths sharing a hash can only name a wrong owner,
// which then fails the checksum (that package records no checksum for the path), never a false
// match.
struct PackageDatabase::Index {
  Stamp stamp;
  std::set<std::string> installed;
  std::set<std::string> base;
  std::vector<std::string> records;  // info file stems of installed packages, sorted
  struct Entry {
    std::uint64_t hash;
    std::uint32_t record;
    bool operator<(const Entry& o) const {
      return std::tie(hash, record) < std::tie(o.hash, o.record);
    }
  };
  std::vector<Entry> paths;  // sorted

  void read_status(const std::filesystem::path& file) {
    std::istringstream in(read_file(file));
    // Paragraphs of "Field: value" lines, continuation lines start with a space.
    std::string package;
    bool is_installed = false;
    bool is_base = false;
    auto finish = [&] {
      if (!package.empty() && is_installed) {
        installed.insert(package);
        if (is_base) base.insert(package);
      }
      package.clear();
      is_installed = is_base = false;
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
        is_installed = value.ends_with(" installed");
      } else if (field == "essential") {
        is_base = is_base || lower(value) == "yes";
      } else if (field == "priority") {
        is_base = is_base || lower(value) == "required";
      }
    }
    finish();
  }

  void read_lists(const std::filesystem::path& info) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(info, ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(kListSuffix)) continue;
      std::string record = name.substr(0, name.size() - kListSuffix.size());
      if (installed.contains(record.substr(0, record.find(':')))) records.push_back(record);
    }
    std::sort(records.begin(), records.end());
    for (std::uint32_t r = 0; r < records.size(); ++r) {
      const std::string text = read_file(info / (records[r] + std::string(kListSuffix)));
      std::string_view rest(text);
      while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (!line.empty()) paths.push_back({path_hash(line), r});
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      }
    }
    std::sort(paths.begin(), paths.end());
    paths.shrink_to_fit();
  }

  // The first record (in name order) listing `path`.
  std::optional<std::uint32_t> record_of(std::string_view path) const {
    const std::uint64_t h = path_hash(path);
    auto it = std::lower_bound(paths.begin(), paths.end(), Entry{h, 0});
    if (it == paths.end() || it->hash != h) return std::nullopt;
    return it->record;
  }
};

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

PackageDatabase::~PackageDatabase() = default;

std::shared_ptr<const PackageDatabase::Index> PackageDatabase::current() {
  const Stamp stamp = stamp_of(admin_dir_);
  {
    std::lock_guard lock(mutex_);
    if (index_ && index_->stamp == stamp) return index_;
  }
  std::lock_guard reading(reading_);
  {
    std::lock_guard lock(mutex_);
    if (index_ && index_->stamp == stamp) return index_;
  }
  // Stamped before reading: a change made while reading gives a newer stamp, so the next lookup
  // reads again.
  auto fresh = std::make_shared<Index>();
  fresh->stamp = stamp;
  fresh->read_status(admin_dir_ / "status");
  fresh->read_lists(admin_dir_ / "info");
  std::lock_guard lock(mutex_);
  index_ = fresh;
  ++reads_;
  return index_;
}

void PackageDatabase::load() {
  (void)current();
}

std::uint64_t PackageDatabase::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

std::optional<PackagedFile> PackageDatabase::owner_of(const std::string& path) {
  const auto index = current();
  std::set<std::string> spellings = merged_usr_aliases(path, root_);
  spellings.insert(path);
  std::optional<std::pair<std::uint32_t, std::string>> best;
  for (const auto& spelling : spellings) {
    const auto record = index->record_of(spelling);
    if (record && (!best || *record < best->first)) best.emplace(*record, spelling);
  }
  if (!best) return std::nullopt;
  const std::string& record = index->records[best->first];
  return PackagedFile{record.substr(0, record.find(':')), record, best->second};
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
  return current()->base.contains(package);
}

}  // namespace veskar::flow
