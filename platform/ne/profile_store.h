// The daemon's store of VPN profiles: one root-only file per uid, profiles in creation order,
// a revision per profile so that a save over a newer copy fails as stale (code 4), and atomic
// writes. A profile is stored only when the file then reads back; a file that cannot be read is
// reported and kept aside (the last few of them), never replaced silently.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ne/error.h"
#include "platform/ne/profile.h"
#include "platform/result.h"

namespace veskar::ne {

class ProfileStore {
 public:
  // Where profiles live unless the daemon is told otherwise (state directory + "/profiles").
  static constexpr const char* kDefaultDirectory = "/var/lib/veskar/profiles";
  static constexpr mode_t kDirectoryMode = 0700;
  static constexpr mode_t kFileMode = 0600;
  // Unreadable files kept aside per uid; older ones are removed.
  static constexpr std::size_t kKeptAside = 3;
  // Largest file of one uid, so that any kind's list of profiles fits one control frame.
  static constexpr std::size_t kMaxFileBytes = 1024 * 1024 - 4096;

  explicit ProfileStore(std::filesystem::path directory);

  // Creates the directory root-only (or fixes its mode); false when that fails.
  bool prepare();

  // The uid's profiles of one kind, in creation order. Fails with code 5 when the uid's file
  // cannot be read or parsed (the file is then moved aside under a ".corrupt" name).
  Result<std::vector<Profile>, Error> load(uid_t uid, ProfileKind kind);
  // Stores a profile: a new one (no identifier, or one the uid has never saved, with revision 0)
  // gets an identifier and revision 1; an existing one must carry its stored revision (else code
  // 4) and gets the next. Answers the stored profile. Code 1 when the profiles would not read
  // back as saved (nested too deeply) or would be too large; code 5 on I/O failure.
  Result<Profile, Error> save(uid_t uid, Profile profile);
  // Removing a profile that is not there succeeds.
  Result<void, Error> remove(uid_t uid, const std::string& identifier);
  std::optional<Profile> find(uid_t uid, const std::string& identifier);
  // Every uid that has a profile file, in ascending order.
  std::vector<uid_t> owners();

  const std::filesystem::path& directory() const { return directory_; }
  // Files parsed by reads so far; a read of bytes the store already holds parses nothing.
  std::uint64_t files_parsed();

 private:
  // The last bytes of a uid's file that the store read or wrote, and the profiles they hold.
  // A read compares the file's bytes with these rather than trusting its times, size or inode,
  // which an edit within one clock tick can leave unchanged: reading a file costs little,
  // parsing it much.
  struct Kept {
    std::string bytes;
    std::vector<Profile> profiles;
  };

  Result<std::vector<Profile>, Error> read_all(uid_t uid, bool* kept_aside = nullptr);
  Result<void, Error> write_all(uid_t uid, const std::vector<Profile>& profiles);

  std::filesystem::path directory_;
  std::mutex mutex_;
  // One entry per uid whose file was last seen readable; dropped when the file goes.
  std::map<uid_t, Kept> kept_;
  std::uint64_t files_parsed_ = 0;
};

}  // namespace veskar::ne
