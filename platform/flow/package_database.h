// What dpkg's database says about a file: the installed package that ships it, the checksum it
// recorded for it, and whether that package belongs to the base system. Read directly from the
// database folder (no dpkg process); the folder is a parameter for tests.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace veskar::flow {

struct PackagedFile {
  std::string package;      // "libc6"
  std::string record_name;  // the info file stem, "libc6:amd64" for a multi-arch package
  std::string listed_path;  // the path as the package lists it ("/bin/bash" for /usr/bin/bash)
  bool operator==(const PackagedFile&) const = default;
};

// The database read once into an index and read again only after dpkg changed it (its status
// file or its info folder). Safe to use from several threads at once.
class PackageDatabase {
 public:
  // `root` is the file system whose top-level links decide the merged-/usr spellings.
  explicit PackageDatabase(std::filesystem::path admin_dir = "/var/lib/dpkg",
                           std::filesystem::path root = "/");
  ~PackageDatabase();

  // The installed package listing `path` (an absolute path without symlinks); on a merged-/usr
  // system a file listed under /bin, /sbin or /lib* is found by its /usr path too.
  std::optional<PackagedFile> owner_of(const std::string& path);

  // The MD5 (lower-case hex) the package recorded for the file; none when it recorded none.
  std::optional<std::string> recorded_md5(const PackagedFile& file) const;

  // Essential or Priority: required.
  bool is_base_system(const std::string& package);

  // Reads the database now when it changed since it was last read (lookups do this themselves);
  // lets a caller pay for the first read before the first lookup needs it.
  void load();

  // How many times the database was read, for tests of when it is read again.
  std::uint64_t reads() const;

  struct Index;

 private:
  std::shared_ptr<const Index> current();

  std::filesystem::path admin_dir_;
  std::filesystem::path root_;
  mutable std::mutex mutex_;  // guards index_ and reads_
  std::shared_ptr<const Index> index_;
  std::uint64_t reads_ = 0;
  std::mutex reading_;  // one read of the database at a time
};

// The other spellings of `path` on a merged-/usr system ("/usr/bin/x" <-> "/bin/x") whose
// top-level link exists under `root`.
std::set<std::string> merged_usr_aliases(const std::string& path,
                                         const std::filesystem::path& root = "/");

}  // namespace veskar::flow
