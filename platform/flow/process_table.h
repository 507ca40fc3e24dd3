// The processes of a /proc tree: which process holds a socket, and which program image a process
// runs. The root is a parameter so that tests can hand in a fixture tree.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/flow/flow_owner.h"
#include "platform/unique_fd.h"

namespace veskar::flow {

class ProcessTable {
 public:
  explicit ProcessTable(std::filesystem::path root = "/proc");

  // A process holding the socket with this inode. Remembers where every socket was seen, so a
  // later flow of a known socket checks one process; a new socket is looked for first among
  // the processes that held recent flows, then among those of `uid` (the socket's creator),
  // then in all the others, each newest first.
  std::optional<pid_t> pid_of_socket(std::uint64_t inode, std::optional<uid_t> uid = {});

  // The image the process runs now: start time and executable, read so that an exec or a pid
  // reuse in the middle gives none rather than a mix of two images.
  std::optional<FlowOwner> owner(pid_t pid) const;

  // The process's cgroup (v2 path, the "0::" line); none when unreadable.
  std::optional<std::string> cgroup(pid_t pid) const;

  // The running executable itself (whatever its path names now).
  UniqueFd open_executable(pid_t pid) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  bool holds_socket(pid_t pid, std::uint64_t inode) const;
  // Records the sockets of one process; whether `inode` was among them.
  bool record(pid_t pid, std::uint64_t inode);

  std::filesystem::path root_;
  std::unordered_map<std::uint64_t, pid_t> sockets_;
  std::deque<pid_t> holders_;  // most recent answer first
};

// Field 22 of a /proc/<pid>/stat line (after the parenthesised command name, which may itself
// hold spaces and parentheses); none when malformed.
std::optional<std::uint64_t> start_time_of_stat(std::string_view stat_line);

}  // namespace veskar::flow
