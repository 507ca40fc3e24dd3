// Sheet folder handling with descriptor-relative calls: once a folder is opened without
// following links and found to be ours, nothing below it is looked up by path again.
#include "app/recovery/recovery_sheet_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <span>
#include <string>

#include "platform/safe_dir.h"

namespace veskar::recovery_sheet {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
// How deep the removal descends; the folder only ever holds one file.
constexpr int kMaxDepth = 4;

// True when the open folder belongs to this user and only this user can enter it.
bool ours(const SafeDir& dir) {
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  return (st.st_mode & 07777) == kFolderMode || ::fchmod(dir.fd(), kFolderMode) == 0;
}

// Opens (making it first when missing) a private folder inside `parent`.
std::optional<SafeDir> privateFolder(const SafeDir& parent, const char* name) {
  if (::mkdirat(parent.fd(), name, kFolderMode) != 0 && errno != EEXIST) return std::nullopt;
  std::optional<SafeDir> dir = parent.open_dir(name);
  if (!dir || !ours(*dir)) return std::nullopt;
  return dir;
}

// Removes `name` inside the folder `parent`: a directory with what it holds, anything else
// (a symlink included) as the entry itself.
void removeEntry(int parent, const char* name, int depth) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(parent, name, 0);
    return;
  }
  if (depth < kMaxDepth) {
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      DIR* listing = ::fdopendir(fd);  // owns fd from here
      if (listing == nullptr) {
        ::close(fd);
      } else {
        while (dirent* entry = ::readdir(listing)) {
          const std::string child = entry->d_name;
          if (child == "." || child == "..") continue;
          removeEntry(::dirfd(listing), child.c_str(), depth + 1);
        }
        ::closedir(listing);
      }
    }
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

// The user's own fallback folders in the temporary directory (not links, not others').
void removeTempFolders(const std::filesystem::path& tempDir) {
  std::optional<SafeDir> temp = SafeDir::open(tempDir);
  if (!temp) return;
  int fd = ::dup(temp->fd());
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  while (dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (!name.starts_with(kTempFolderPrefix)) continue;
    struct stat st {};
    if (::fstatat(temp->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    removeEntry(temp->fd(), name.c_str(), 0);
  }
  ::closedir(listing);
}

// The folder that holds kFolderName: the per-user runtime folder, or a new private folder in
// the temporary directory.
std::optional<SafeDir> baseFolder(const Places& places) {
  if (places.runtimeDir) {
    std::optional<SafeDir> runtime = SafeDir::open(*places.runtimeDir);
    if (!runtime) return std::nullopt;
    return privateFolder(*runtime, kRuntimeFolderName);
  }
  std::string pattern = (places.tempDir / kTempFolderPrefix).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  std::optional<SafeDir> dir = SafeDir::open(pattern);
  if (!dir || !ours(*dir)) return std::nullopt;
  return dir;
}

}  // namespace

Places environmentPlaces() {
  Places places;
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') places.runtimeDir = runtime;
  places.tempDir = QDir::tempPath().toStdString();
  return places;
}

void removeFiles(const Places& places) {
  if (!places.runtimeDir) {
    removeTempFolders(places.tempDir);
    return;
  }
  std::optional<SafeDir> runtime = SafeDir::open(*places.runtimeDir);
  if (!runtime) return;
  std::optional<SafeDir> base = runtime->open_dir(kRuntimeFolderName);
  if (!base || !ours(*base)) return;
  removeEntry(base->fd(), kFolderName, 0);
}

std::optional<std::filesystem::path> writeFile(const Places& places, const QByteArray& bytes) {
  removeFiles(places);
  std::optional<SafeDir> base = baseFolder(places);
  if (!base) return std::nullopt;
  std::optional<SafeDir> folder = privateFolder(*base, kFolderName);
  if (!folder) return std::nullopt;
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                           static_cast<std::size_t>(bytes.size()));
  if (!folder->write_atomic(kFileName, data, kFileMode)) return std::nullopt;
  return folder->path() / kFileName;
}

std::optional<std::filesystem::path> writeFile(const QByteArray& bytes) {
  return writeFile(environmentPlaces(), bytes);
}

void removeRecoverySheetFiles() {
  removeFiles(environmentPlaces());
}

}  // namespace veskar::recovery_sheet
