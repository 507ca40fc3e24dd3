// No-follow, exclusive-create file access relative to an open directory descriptor.
#include "platform/safe_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/random.h"
#include "platform/write_all.h"

namespace veskar {
namespace {

// Files larger than this are not read: nothing we keep in these directories comes near it.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;
// Attempts at a fresh temporary name before giving up.
constexpr int kTempAttempts = 16;

}  // namespace

// The NUL check matters because the names go to system calls as C strings: "a", NUL, "b" would
// pass as plain "a".
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<SafeDir> SafeDir::open(const std::filesystem::path& path) {
  // O_NOFOLLOW covers only the last component; symlinks earlier in the path are still followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return SafeDir(path, UniqueFd(fd));
}

std::optional<SafeDir> SafeDir::open_dir(std::string_view name) const {
  if (!is_plain_name(name)) return std::nullopt;
  std::string n(name);
  int fd = ::openat(fd_.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return SafeDir(path_ / n, UniqueFd(fd));
}

std::optional<std::vector<std::uint8_t>> SafeDir::read(std::string_view name, int* error) const {
  if (!is_plain_name(name)) return std::nullopt;
  std::string n(name);
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the fstat below then
  // rejects anything but a regular file.
  UniqueFd fd(::openat(fd_.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (error) *error = errno;
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
    if (error) *error = EINVAL;
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  std::uint8_t buf[8192];
  for (;;) {
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (error) *error = errno;
      return std::nullopt;
    }
    if (got == 0) break;
    out.insert(out.end(), buf, buf + got);
    // Checked again while reading, because the file can grow after fstat reported its size.
    if (out.size() > static_cast<std::size_t>(kMaxFileSize)) return std::nullopt;
  }
  return out;
}

// Readers of `name` see the old content or the new, never a partial file, because the temporary
// file is in the same directory and the rename replaces the name in one step.
bool SafeDir::write_atomic(std::string_view name, std::span<const std::uint8_t> bytes,
                           mode_t mode) const {
  if (!is_plain_name(name)) return false;
  std::string target(name);
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string temp = "." + target + "." + std::to_string(random_u32()) + ".tmp";
    UniqueFd fd(::openat(fd_.get(), temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
      // Only a name collision is worth another random name; other errors would just repeat.
      if (errno == EEXIST) continue;
      return false;
    }
    // fchmod applies the exact mode, since the umask cuts the one given to openat. The fsync comes
    // before the rename so that the name does not point to data that has not been flushed.
    bool ok = ::fchmod(fd.get(), mode) == 0 && write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    fd.reset();
    if (ok && ::renameat(fd_.get(), temp.c_str(), fd_.get(), target.c_str()) == 0) return true;
    ::unlinkat(fd_.get(), temp.c_str(), 0);
    // A failed write or rename is not retried; the temporary file has been unlinked, and the
    // target keeps its old content.
    return false;
  }
  return false;
}

UniqueFd SafeDir::open_lock_file(std::string_view name, mode_t mode) const {
  if (!is_plain_name(name)) return UniqueFd();
  std::string n(name);
  // Try to create it first so that only a file we made gets our mode.
  UniqueFd fd(
      ::openat(fd_.get(), n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd) {
    ::fchmod(fd.get(), mode);
    return fd;
  }
  // An existing file is the normal case from the second caller on, so it is opened as it is, and
  // its mode is left alone.
  if (errno != EEXIST) return UniqueFd();
  // There is no O_CREAT here: if the file is removed between the two opens, the caller gets an
  // empty descriptor.
  fd = UniqueFd(::openat(fd_.get(), n.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return UniqueFd();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  return fd;
}

bool SafeDir::remove(std::string_view name) const {
  if (!is_plain_name(name)) return false;
  std::string n(name);
  // A name that is already absent counts as removed, so calling this twice succeeds.
  return ::unlinkat(fd_.get(), n.c_str(), 0) == 0 || errno == ENOENT;
}

// Blocks until the lock is granted, starting again when a signal interrupts the wait. A negative
// descriptor or a failed flock leaves held() false, so callers must check it.
FileLock::FileLock(int fd) : fd_(fd) {
  if (fd_ < 0) return;
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  held_ = rc == 0;
}

FileLock::~FileLock() {
  // Only unlocks. The descriptor still belongs to the caller and must stay open until this runs.
  if (held_) ::flock(fd_, LOCK_UN);
}

}  // namespace veskar
