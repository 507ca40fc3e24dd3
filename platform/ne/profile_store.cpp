// Profiles per uid in root-only JSON files.
#include "platform/ne/profile_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "platform/hex.h"
#include "platform/log.h"
#include "platform/ne/frame.h"
#include "platform/random.h"
#include "platform/safe_dir.h"

namespace veskar::ne {
namespace {

// Version of the file layout, written into every file.
constexpr std::int64_t kFileVersion = 1;
// Longest identifier a caller may choose.
constexpr std::size_t kMaxIdentifier = 64;

const log::Logger& logger() {
  static const log::Logger l("com.veskar.tunneld", "profiles");
  return l;
}

// For uid 1000 this is "1000.json". owners() parses the uid back out of the name, so the two must
// change together.
std::string file_name(uid_t uid) {
  return std::to_string(uid) + ".json";
}

Error io_error(std::string what) {
  return vpn_error(VPNErrorCode::configurationReadWriteFailed, std::move(what));
}

// A random identifier in the 8-4-4-4-12 form.
std::string new_identifier() {
  std::uint8_t bytes[16];
  random_bytes(bytes);
  // Sets the version and variant bits of a random (version 4) UUID. A byte 6 of 0xa7 becomes 0x47,
  // so the third group starts with 4, and a byte 8 of 0xff becomes 0xbf, so the fourth starts with
  // 8, 9, A or B.
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  std::string hex = hex_encode(bytes);
  std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return std::toupper(c); });
  // The 16 bytes make 32 digits, cut at 8, 12, 16 and 20. The last piece takes the remaining 12.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// Applied to identifiers that callers bring to save. An empty one is handled there before this
// check and means that the store picks one.
bool valid_identifier(const std::string& id) {
  if (id.empty() || id.size() > kMaxIdentifier) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

// Makes the directory root-only; refuses one that is not a real directory.
std::optional<SafeDir> open_directory(const std::filesystem::path& dir) {
  // The usual case needs one mkdir. Only when that fails for a reason other than an existing
  // directory are the parents created and the call repeated.
  if (::mkdir(dir.c_str(), ProfileStore::kDirectoryMode) != 0 && errno != EEXIST) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), ProfileStore::kDirectoryMode) != 0 && errno != EEXIST) {
      return std::nullopt;
    }
  }
  auto safe = SafeDir::open(dir);
  if (!safe) return std::nullopt;
  struct stat st {};
  if (::fstat(safe->fd(), &st) != 0) return std::nullopt;
  // mkdir's mode is narrowed by the umask, and an existing directory may have another mode.
  // Setting it through the open handle changes the directory that was checked, not whatever the
  // path names by then.
  if ((st.st_mode & 07777) != ProfileStore::kDirectoryMode) {
    ::fchmod(safe->fd(), ProfileStore::kDirectoryMode);
  }
  return safe;
}

static_assert(ProfileStore::kMaxFileBytes < kMaxFrame, "a load's answer must fit one frame");

// "<uid>.json.corrupt-<seconds since 1970>": a file set aside.
constexpr const char* kAsideInfix = ".corrupt-";

std::string encode_file(const std::vector<Profile>& profiles) {
  ValueArray list;
  for (const auto& p : profiles) list.push_back(profile_to_value(p));
  ValueDictionary file;
  file["version"] = Value(kFileVersion);
  file["profiles"] = Value(std::move(list));
  return value_to_json(Value(std::move(file)));
}

// All or nothing: one record that does not parse, or has no identifier, makes the whole file
// unreadable. Skipping it instead would let the next save erase it for good.
std::optional<std::vector<Profile>> decode_file(std::string_view text) {
  auto v = value_from_json(text);
  const auto* d = v ? v->asDictionary() : nullptr;
  if (d == nullptr || d->count("profiles") == 0 || !d->at("profiles").isArray())
    return std::nullopt;
  std::vector<Profile> profiles;
  for (const auto& item : *d->at("profiles").asArray()) {
    auto p = profile_from_value(item);
    if (!p || p->identifier.empty()) return std::nullopt;
    profiles.push_back(std::move(*p));
  }
  return profiles;
}

// Removes all but the newest few files set aside for `uid`.
void prune_aside(const SafeDir& dir, uid_t uid) {
  const std::string prefix = file_name(uid) + kAsideInfix;
  std::vector<std::pair<long long, std::string>> aside;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path(), ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    long long when = 0;
    const char* digits = name.data() + prefix.size();
    auto [end, rc] = std::from_chars(digits, name.data() + name.size(), when);
    // A name with anything but digits after the prefix is neither counted nor removed.
    if (rc != std::errc() || end != name.data() + name.size()) continue;
    aside.emplace_back(when, std::move(name));
  }
  if (aside.size() <= ProfileStore::kKeptAside) return;
  // Pairs sort by their number first, so the oldest files come to the front whatever the length of
  // their digits.
  std::sort(aside.begin(), aside.end());
  // Stops when kKeptAside files are left. If that were 3 and five files were found, i = 0 and i =
  // 1 pass (3 < 5, 4 < 5) and i = 2 does not, so the two oldest go.
  for (std::size_t i = 0; i + ProfileStore::kKeptAside < aside.size(); ++i) {
    dir.remove(aside[i].second);
  }
}

}  // namespace

ProfileStore::ProfileStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

// Creates or opens the directory ahead of use and reports whether that worked. Reads and writes
// open it again themselves, so they do not depend on this call.
bool ProfileStore::prepare() {
  std::lock_guard lock(mutex_);
  return open_directory(directory_).has_value();
}

// Expects the caller to hold mutex_, since it changes kept_ and files_parsed_. The file is read on
// every call, and the parsed list is reused only when the bytes are the same as last time, so a
// change made on disk is noticed. `kept_aside` is set when the content could not be parsed, which
// lets save tell that case from an I/O error.
Result<std::vector<Profile>, Error> ProfileStore::read_all(uid_t uid, bool* kept_aside) {
  auto dir = open_directory(directory_);
  if (!dir) return err(io_error("the profile directory cannot be opened"));
  int error = 0;
  auto bytes = dir->read(file_name(uid), &error);
  if (!bytes) {
    kept_.erase(uid);
    // A user without a file simply has no profiles. Other read errors are reported, because an
    // empty list would let a following save overwrite profiles that are still there.
    if (error == ENOENT) return std::vector<Profile>{};
    return err(io_error("the profiles cannot be read"));
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto it = kept_.find(uid); it != kept_.end() && it->second.bytes == text) {
    return it->second.profiles;
  }
  kept_.erase(uid);
  ++files_parsed_;
  if (auto profiles = decode_file(text)) {
    // The copy for the cache is made before the next line moves the list out to the caller.
    kept_.emplace(uid, Kept{std::string(text), *profiles});
    return std::move(*profiles);
  }
  if (kept_aside) *kept_aside = true;
  // Keep the unreadable file for whoever investigates (the last few of them); the next save
  // starts a fresh list.
  std::string aside = file_name(uid) + kAsideInfix + std::to_string(::time(nullptr));
  if (::renameat(dir->fd(), file_name(uid).c_str(), dir->fd(), aside.c_str()) == 0) {
    logger().error("profiles of uid " + std::to_string(uid) + " unreadable, kept as " + aside);
    // Pruning follows the rename, so the file just set aside is counted among those to keep.
    prune_aside(*dir, uid);
  } else {
    logger().error("profiles of uid " + std::to_string(uid) + " unreadable");
  }
  return err(io_error("the stored profiles are unreadable and were kept aside"));
}

// Expects the caller to hold mutex_. It replaces the user's whole file, so `profiles` must be the
// complete list and not only the entries of one kind.
Result<void, Error> ProfileStore::write_all(uid_t uid, const std::vector<Profile>& profiles) {
  // What is written must read back as it stands: a profile that does not (nested deeper than a
  // read allows, say) is refused here rather than found unreadable at the next load.
  std::string text = encode_file(profiles);
  if (text.size() > kMaxFileBytes) {
    return err(vpn_error(VPNErrorCode::configurationInvalid, "the profiles are too large"));
  }
  // Text that cannot be decoded gives an empty optional, which also compares unequal to the list,
  // so both kinds of failure are caught here.
  if (decode_file(text) != profiles) {
    return err(vpn_error(VPNErrorCode::configurationInvalid, "the profile does not read back"));
  }
  auto dir = open_directory(directory_);
  if (!dir) return err(io_error("the profile directory cannot be opened"));
  // On failure the cache keeps its earlier entry. That does no harm, since read_all compares the
  // cached bytes with the file before using them.
  if (!dir->write_atomic(file_name(uid),
                         std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                         kFileMode)) {
    return err(io_error("the profiles cannot be written"));
  }
  // Checked above to read back as `profiles`.
  kept_.insert_or_assign(uid, Kept{std::move(text), profiles});
  return {};
}

// Both kinds share one file per user, so the list is read whole and filtered here.
Result<std::vector<Profile>, Error> ProfileStore::load(uid_t uid, ProfileKind kind) {
  std::lock_guard lock(mutex_);
  auto all = read_all(uid);
  if (!all) return err(all.error());
  std::vector<Profile> out;
  for (auto& p : *all) {
    if (p.kind == kind) out.push_back(std::move(p));
  }
  return out;
}

// Reads, checks and writes under one lock, so two saves in this process cannot both pass the
// revision check against the same state. The returned profile carries its identifier and new
// revision, which the caller needs for its next save.
Result<Profile, Error> ProfileStore::save(uid_t uid, Profile profile) {
  std::lock_guard lock(mutex_);
  bool kept_aside = false;
  auto read = read_all(uid, &kept_aside);
  // An unparsable file was moved aside by the read: this save starts a fresh list.
  if (!read && !kept_aside) return err(read.error());
  std::vector<Profile> all = read ? std::move(read).value() : std::vector<Profile>{};
  // end() stands for "not stored yet". It is kept for an empty identifier and for a chosen one
  // that is not in the list.
  auto it = all.end();
  if (!profile.identifier.empty()) {
    if (!valid_identifier(profile.identifier)) {
      return err(vpn_error(VPNErrorCode::configurationInvalid, "bad profile identifier"));
    }
    it = std::find_if(all.begin(), all.end(),
                      [&](const Profile& p) { return p.identifier == profile.identifier; });
  }
  if (it == all.end()) {
    // A profile saved before and removed since is stale, not new.
    if (profile.revision != 0) {
      return err(vpn_error(VPNErrorCode::configurationStale, "the profile was removed"));
    }
    if (profile.identifier.empty()) profile.identifier = new_identifier();
    profile.revision = 1;
    all.push_back(profile);
  } else {
    // With revision 3 stored, two callers may both have loaded 3. The first save makes it 4, and
    // the second still carries 3 and is refused instead of undoing the first. A profile's kind
    // cannot change under the same identifier either.
    if (profile.revision != it->revision || it->kind != profile.kind) {
      return err(
          vpn_error(VPNErrorCode::configurationStale, "the profile changed since it was read"));
    }
    profile.revision = it->revision + 1;
    *it = profile;
  }
  auto written = write_all(uid, all);
  if (!written) return err(written.error());
  return profile;
}

Result<void, Error> ProfileStore::remove(uid_t uid, const std::string& identifier) {
  std::lock_guard lock(mutex_);
  auto read = read_all(uid);
  if (!read) return err(read.error());
  auto all = std::move(read).value();
  auto before = all.size();
  std::erase_if(all, [&](const Profile& p) { return p.identifier == identifier; });
  // Removing an identifier that is not there succeeds without touching the file, so a repeated
  // remove does no harm.
  if (all.size() == before) return {};
  return write_all(uid, all);
}

// Gives nullopt both for an unknown identifier and for a failed read. A caller that has to tell
// them apart needs load.
std::optional<Profile> ProfileStore::find(uid_t uid, const std::string& identifier) {
  std::lock_guard lock(mutex_);
  auto read = read_all(uid);
  if (!read) return std::nullopt;
  for (auto& p : *read) {
    if (p.identifier == identifier) return std::move(p);
  }
  return std::nullopt;
}

// Counts the times read_all had to decode a file. Reads answered from the cache leave it
// unchanged.
std::uint64_t ProfileStore::files_parsed() {
  std::lock_guard lock(mutex_);
  return files_parsed_;
}

std::vector<uid_t> ProfileStore::owners() {
  std::lock_guard lock(mutex_);
  std::vector<uid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory_, ec)) {
    std::string name = entry.path().filename().string();
    // A bare ".json" has no uid and is passed over. Files set aside end in digits, as in
    // "1000.json.corrupt-1700000000", so they do not count as owners.
    if (name.size() <= 5 || name.substr(name.size() - 5) != ".json") continue;
    std::string digits = name.substr(0, name.size() - 5);
    unsigned long value = 0;
    auto [end, rc] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The digits must fill the whole stem: "12a.json" stops at the "a" and is skipped rather than
    // taken as uid 12.
    if (rc != std::errc() || end != digits.data() + digits.size()) continue;
    out.push_back(static_cast<uid_t>(value));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace veskar::ne
