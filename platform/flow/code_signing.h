// The code-signing stand-in: a program counts as sealed when its executable is a root-owned
// regular file, not writable by group or others along its whole path, shipped by an installed
// package whose recorded checksum it still matches. The package is its signer; a base-system
// package stands for the platform vendor.
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "platform/flow/flow_owner.h"
#include "platform/flow/package_database.h"
#include "platform/flow/process_table.h"

namespace veskar::flow {

// A running program image, found again from its audit token.
struct GuestCode {
  FlowOwner owner;
  bool operator==(const GuestCode&) const = default;
};

// An executable file, by the path that names it and the file that path named when looked up.
struct StaticCode {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const StaticCode&) const = default;
};

struct SigningInformation {
  std::optional<std::string> identifier;  // the executable's file name
  std::optional<std::string> team_id;     // the shipping package, unless it is a base package
  bool operator==(const SigningInformation&) const = default;
};

// What a running program is checked against.
struct Requirement {
  enum class Kind : std::uint8_t { Team, Vendor };
  Kind kind = Kind::Vendor;
  std::string team;
  // A team requirement only exists for a team id made of plain identifier characters.
  static std::optional<Requirement> team_of(std::string_view team_id);
  static Requirement vendor() { return {}; }
};

// Safe to use from several threads at once; one executable is checksummed once even when several
// threads ask for it together.
class CodeSigning {
 public:
  CodeSigning(ProcessTable& processes, PackageDatabase& packages);

  // The process of the token, when it still runs the image the token names.
  std::optional<GuestCode> guest(std::span<const std::uint8_t> audit_token) const;
  // The executable at the guest's path, when that path still names a file (which may no
  // longer be the one the guest runs).
  std::optional<StaticCode> static_code(const GuestCode& guest) const;
  // An executable by path (links resolved), for checking a program before it runs.
  std::optional<StaticCode> static_code_at(const std::string& path) const;

  SigningInformation signing_information(const StaticCode& code);

  // The guest still runs that image and its executable is sealed; with a requirement, the
  // sealing package also satisfies it.
  bool check_validity(const GuestCode& guest, const std::optional<Requirement>& requirement = {});
  bool check_validity(const StaticCode& code, const std::optional<Requirement>& requirement = {});

 private:
  // The package sealing the file open at `fd` that `path` names; none when not sealed.
  std::optional<std::string> sealing_package(int fd, const std::string& path);
  bool satisfies(const std::string& package, const std::optional<Requirement>& requirement);
  std::optional<std::string> md5_of(int fd, const struct stat& st);

  using DigestKey =
      std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t>;

  ProcessTable& processes_;
  PackageDatabase& packages_;
  std::mutex mutex_;  // guards digests_
  // Checksums by (device, inode, size, mtime, ctime): any write or chmod changes the key. An
  // entry is shared while its checksum is still being computed, so that others wait for it.
  std::map<DigestKey, std::shared_future<std::optional<std::string>>> digests_;
};

}  // namespace veskar::flow

namespace veskar::flow {

// The code-signing stand-in over this machine's /proc and dpkg database.
struct MachineCodeSigning {
  MachineCodeSigning() = default;
  // Over another copy of dpkg's database (benchmarks).
  explicit MachineCodeSigning(std::filesystem::path admin_dir) : packages(std::move(admin_dir)) {}
  MachineCodeSigning(const MachineCodeSigning&) = delete;  // `signing` refers to its neighbours
  MachineCodeSigning& operator=(const MachineCodeSigning&) = delete;

  ProcessTable processes;
  PackageDatabase packages;
  CodeSigning signing{processes, packages};
};

}  // namespace veskar::flow
