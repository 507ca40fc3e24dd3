// Sealed-executable checks: ownership and modes along the path, the package record, the checksum.
#include "platform/flow/code_signing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/flow/app_identifier.h"

namespace veskar::flow {
namespace {

// Decides whether an executable still is what its package installed. Both validity checks open the
// file first, compare the descriptor's device and inode with those noted earlier, and pass it to
// sealing_package(), which looks at ownership, path and checksum and yields the package name.
// satisfies() then matches that name with the requirement. Checksums go through a cache shared by
// all threads under a mutex, which is not held while a file is read.
constexpr std::string_view kDeleted = " (deleted)";
constexpr std::size_t kMaxDigests = 1024;  // cleared wholesale beyond this
constexpr std::size_t kReadChunk = 256 * 1024;

bool sealed_mode(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Every folder from `/` down to the file's own: root-owned, not writable by group or others, and
// no link on the way (the path is taken as given, so a link could point anywhere later).
bool sealed_folders(const std::string& path) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) return false;
  // Starts at the file's folder, as the file itself is checked by the caller. lstat does not
  // follow links, so a linked folder fails S_ISDIR. The root is checked too before the loop ends.
  for (p = p.parent_path();; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !sealed_mode(st)) return false;
    if (p == p.root_path()) return true;
  }
}

std::string hex(const unsigned char* bytes, unsigned size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    // High half first, so the byte 0xaf becomes "af" and a 16-byte MD5 gives 32 lowercase digits.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

std::optional<std::string> md5_of_file(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
  std::vector<unsigned char> buffer(kReadChunk);
  for (off_t offset = 0;;) {
    // pread takes its own offset, so the result does not depend on the descriptor's position and
    // leaves it unchanged. An interrupted read is repeated at the same offset.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) {
      return std::nullopt;
    }
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return std::nullopt;
  return hex(digest, size);
}

}  // namespace

std::optional<Requirement> Requirement::team_of(std::string_view team_id) {
  if (!is_plain_identifier(team_id)) return std::nullopt;
  return Requirement{Kind::Team, std::string(team_id)};
}

CodeSigning::CodeSigning(ProcessTable& processes, PackageDatabase& packages)
    : processes_(processes), packages_(packages) {}

std::optional<GuestCode> CodeSigning::guest(std::span<const std::uint8_t> token) const {
  auto wanted = FlowOwner::from_audit_token(token);
  if (!wanted) return std::nullopt;
  auto now = processes_.owner(wanted->pid);
  // A pid can be reused, so the process found now must equal the whole owner decoded from the
  // token, not just its pid.
  if (!now || !(*now == *wanted)) return std::nullopt;
  return GuestCode{*now};
}

std::optional<StaticCode> CodeSigning::static_code(const GuestCode& guest) const {
  // The file the path names now; a running executable that was replaced or removed since has
  // " (deleted)" after its path, and the file there (if any) is not the one running.
  std::string path = guest.owner.exe_path;
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return StaticCode{path, static_cast<std::uint64_t>(st.st_dev),
                    static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<StaticCode> CodeSigning::static_code_at(const std::string& path) const {
  std::error_code ec;
  // Resolving links here matters later: check_validity() opens the path with O_NOFOLLOW and
  // sealed_folders() refuses linked folders, so an unresolved path would fail there.
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return StaticCode{canonical.string(), static_cast<std::uint64_t>(st.st_dev),
                    static_cast<std::uint64_t>(st.st_ino)};
}

// Looks up names only and checks nothing about the file's content: a modified file still reports
// its package as team id. Validity comes from check_validity().
SigningInformation CodeSigning::signing_information(const StaticCode& code) {
  SigningInformation info;
  info.identifier = app_identifier(std::nullopt, code.path);
  if (auto owner = packages_.owner_of(code.path);
      owner && !packages_.is_base_system(owner->package)) {
    info.team_id = owner->package;
  }
  return info;
}

bool CodeSigning::check_validity(const GuestCode& guest,
                                 const std::optional<Requirement>& requirement) {
  // The file the process runs, not whatever its path names by now.
  UniqueFd fd = processes_.open_executable(guest.owner.pid);
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 ||
      static_cast<std::uint64_t>(st.st_dev) != guest.owner.exe_device ||
      static_cast<std::uint64_t>(st.st_ino) != guest.owner.exe_inode) {
    return false;
  }
  // Looked up again after the open, so that a pid that passed to another process in between is
  // noticed.
  if (!this->guest(guest.owner.audit_token()) || guest.owner.exe_path.ends_with(kDeleted)) {
    return false;
  }
  auto package = sealing_package(fd.get(), guest.owner.exe_path);
  return package && satisfies(*package, requirement);
}

bool CodeSigning::check_validity(const StaticCode& code,
                                 const std::optional<Requirement>& requirement) {
  UniqueFd fd(::open(code.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != code.device ||
      static_cast<std::uint64_t>(st.st_ino) != code.inode) {
    return false;
  }
  auto package = sealing_package(fd.get(), code.path);
  return package && satisfies(*package, requirement);
}

bool CodeSigning::satisfies(const std::string& package,
                            const std::optional<Requirement>& requirement) {
  // Without a requirement, any package that seals the file is enough.
  if (!requirement) return true;
  if (requirement->kind == Requirement::Kind::Team) return requirement->team == package;
  return packages_.is_base_system(package);
}

std::optional<std::string> CodeSigning::sealing_package(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !sealed_mode(st)) return std::nullopt;
  // The path must still name this very file.
  struct stat named {};
  // lstat sees a link as itself, with its own inode, so a path whose last component is a link does
  // not match the open file.
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != st.st_dev ||
      named.st_ino != st.st_ino) {
    return std::nullopt;
  }
  if (!sealed_folders(path)) return std::nullopt;
  auto owner = packages_.owner_of(path);
  if (!owner) return std::nullopt;
  auto recorded = packages_.recorded_md5(*owner);
  auto actual = md5_of(fd, st);
  // A missing record and a failed read both count as not sealed, just like a mismatch.
  if (!recorded || !actual || *recorded != *actual) return std::nullopt;
  return owner->package;
}

std::optional<std::string> CodeSigning::md5_of(int fd, const struct stat& st) {
  // Times are joined into nanoseconds, so 5 s and 7 ns give 5000000007 and two changes within one
  // second can still differ.
  const DigestKey key = std::make_tuple(
      static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
      static_cast<std::int64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec);
  std::shared_future<std::optional<std::string>> known;
  std::promise<std::optional<std::string>> computing;
  {
    // The first thread to ask for a key stores a future and does the reading; later ones copy that
    // future and wait. Looking up and inserting under one lock keeps two threads from both
    // becoming the reader.
    std::lock_guard lock(mutex_);
    if (auto it = digests_.find(key); it != digests_.end()) {
      known = it->second;
    } else {
      // Clearing does not disturb threads already waiting, because each holds its own copy of the
      // shared future.
      if (digests_.size() >= kMaxDigests) digests_.clear();
      digests_.emplace(key, computing.get_future().share());
    }
  }
  // Valid only when an entry was found. The wait happens after the lock is released, so other
  // files can be looked up meanwhile.
  if (known.valid()) return known.get();
  auto digest = md5_of_file(fd);
  // Set even when the read failed, so that waiting threads get an empty result instead of
  // blocking; the entry is dropped afterwards and a later call reads again.
  computing.set_value(digest);
  if (!digest) {
    // A failed read is not remembered.
    std::lock_guard lock(mutex_);
    digests_.erase(key);
  }
  return digest;
}

}  // namespace veskar::flow
