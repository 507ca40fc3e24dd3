// The update cache's folder checks and exclusive file creation.
#include "app/updates/update_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/hex.h"
#include "platform/random.h"

namespace veskar::app::update_cache {

Result<std::filesystem::path, std::string> prepare(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  // An existing entry is let through here, whether it is a folder from an earlier run or something
  // else, so the checks below judge both alike.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return err("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  // lstat does not follow a link, so a link to a proper folder still shows as a link and fails the
  // S_ISDIR test.
  if (::lstat(dir.c_str(), &st) != 0) return err("cannot read " + dir.string());
  if (!S_ISDIR(st.st_mode)) return err(dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return err(dir.string() + " belongs to another user");
  // Keeps the group and other bits: 0700 gives 0 and passes, 0750 gives 050 and is refused.
  if ((st.st_mode & 077) != 0) return err(dir.string() + " is open to other users");
  return dir;
}

Result<CachedFile, std::string> create(const std::filesystem::path& dir,
                                       const std::string& suffix) {
  std::array<std::uint8_t, 16> name{};
  if (!random_bytes(name)) return err(std::string("no random name"));
  std::filesystem::path path = dir / (hex_encode(name) + suffix);
  // With O_EXCL an existing name, even a dangling link, makes the open fail instead of being
  // reused.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return err("cannot create " + path.string() + ": " + std::strerror(errno));
  return CachedFile{std::move(path), std::move(fd)};
}

}  // namespace veskar::app::update_cache
