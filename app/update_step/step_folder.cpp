// The step folder's checks, its work folders and the stored serial.
#include "app/update_step/step_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace veskar::update_step {
namespace {

// Opens the folder the privileged step works in, refusing it when ownership or mode bits would let
// another user change it, makes temporary folders inside it, and keeps the feed serial there.
// open_step_folder comes first, since WorkFolder and the replay_floor functions take the SafeDir
// it returns. The serial is stored as decimal text with a newline and read back strictly.
constexpr const char* kSerialFile = "feed-serial";

// Owned by the running user and writable by nobody else.
bool ownOnly(const struct stat& st) {
  // 022 covers the write bits of group and others: 0755 passes, 0775 does not.
  return st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

}  // namespace

Result<SafeDir, std::string> open_step_folder(const std::filesystem::path& dir) {
  const std::filesystem::path parent = dir.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  // EEXIST is fine because the folder outlives a run; the checks below judge an old folder like a
  // new one.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return err("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !ownOnly(st)) {
    return err(parent.string() + " is not a folder only root can write");
  }
  std::optional<SafeDir> folder = SafeDir::open(dir);
  // fstat looks at the descriptor already opened, so the folder checked is the folder used, even
  // if the name changes.
  if (!folder || ::fstat(folder->fd(), &st) != 0 || !ownOnly(st) || (st.st_mode & 077) != 0) {
    return err(dir.string() + " is not a folder only root can enter");
  }
  return std::move(*folder);
}

Result<WorkFolder, std::string> WorkFolder::create(const SafeDir& parent) {
  std::string pattern = (parent.path() / "install.XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return err("cannot create a folder in " + parent.path().string() + ": " + std::strerror(errno));
  }
  return WorkFolder(pattern);
}

WorkFolder::~WorkFolder() {
  std::error_code ec;
  // A moved-from object has an empty path and removes nothing.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

namespace replay_floor {

std::optional<std::uint64_t> read(const SafeDir& folder) {
  auto bytes = folder.read(kSerialFile);
  if (!bytes) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::uint64_t serial = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), serial);
  // The whole text must be a number: "42\n" gives 42, while "42x", an empty file or an overflow
  // gives none.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return serial;
}

bool write(const SafeDir& folder, std::uint64_t serial) {
  const std::string text = std::to_string(serial) + "\n";
  return folder.write_atomic(
      kSerialFile, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      0600);
}

}  // namespace replay_floor
}  // namespace veskar::update_step
