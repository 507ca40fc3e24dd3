// Reading /proc: socket links under fd/, stat's start time, the exe link and the cgroup file.
#include "platform/flow/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

namespace veskar::flow {
namespace {

// Leads from a socket inode to a process that has it open, and from a pid to a consistent picture
// of the program it runs. A socket search rechecks the remembered holder first, then rescans
// recent holders, then walks the remaining pids, and each scanned process refills the inode-to-pid
// map on the way. The search changes that map and the list of recent holders without a lock, so
// callers sharing one table must serialize it. The image and cgroup readers keep no state and read
// the tree afresh on each call.
constexpr std::size_t kStartTimeField = 22;  // proc(5): starttime
constexpr std::string_view kSocketLink = "socket:[";
constexpr std::size_t kRecentHolders = 32;  // processes searched before all others

// The whole name must be a positive number, so "self" and "12a" give none, as does a number too
// large for pid_t.
std::optional<pid_t> parse_pid(const char* name) {
  pid_t pid = 0;
  const char* end = name + std::strlen(name);
  auto [p, ec] = std::from_chars(name, end, pid);
  if (ec != std::errc() || p != end || pid <= 0) return std::nullopt;
  return pid;
}

// In "socket:[7001]" the prefix takes 8 of the 13 characters and the bracket one, which leaves
// "7001" to parse. Links of pipes and ordinary files fail the prefix test.
std::optional<std::uint64_t> socket_inode(std::string_view link) {
  if (!link.starts_with(kSocketLink) || !link.ends_with(']')) return std::nullopt;
  link = link.substr(kSocketLink.size(), link.size() - kSocketLink.size() - 1);
  std::uint64_t inode = 0;
  auto [p, ec] = std::from_chars(link.data(), link.data() + link.size(), inode);
  if (ec != std::errc() || p != link.data() + link.size()) return std::nullopt;
  return inode;
}

std::optional<std::string> read_link(const std::filesystem::path& path) {
  char buffer[4096];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  // readlink does not report truncation, so a completely filled buffer counts as a failure rather
  // than as a possibly shortened path.
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Reads until the stream ends instead of asking for a size, because files under /proc report a
// size of zero.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Calls visit(inode) for each socket among the process's open files; stops when it returns true.
template <class Visit>
bool each_socket(const std::filesystem::path& process, Visit&& visit) {
  const std::filesystem::path fd_dir = process / "fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) return false;
  bool stopped = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    auto link = read_link(fd_dir / entry->d_name);
    // A descriptor can be closed between listing and reading it; the others still count.
    if (!link) continue;
    if (auto inode = socket_inode(*link); inode && visit(*inode)) {
      stopped = true;
      break;
    }
  }
  ::closedir(dir);
  return stopped;
}

}  // namespace

std::optional<std::uint64_t> start_time_of_stat(std::string_view line) {
  // Searching from the right passes over parentheses inside the name: in "42 (a) b (c d) S" the
  // first one would end it too early.
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // After the command name come fields 3, 4, ...
  std::size_t field = 2;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest = rest.substr(start);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    // The count starts at 2, so the state letter becomes field 3 and the twentieth word after the
    // name is the start time.
    ++field;
    if (field == kStartTimeField) {
      std::uint64_t value = 0;
      const std::string_view text = rest.substr(0, end);
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
      return value;
    }
    rest = rest.substr(end);
  }
  return std::nullopt;
}

ProcessTable::ProcessTable(std::filesystem::path root) : root_(std::move(root)) {}

bool ProcessTable::holds_socket(pid_t pid, std::uint64_t inode) const {
  return each_socket(root_ / std::to_string(pid),
                     [&](std::uint64_t seen) { return seen == inode; });
}

bool ProcessTable::record(pid_t pid, std::uint64_t inode) {
  bool found = false;
  each_socket(root_ / std::to_string(pid), [&](std::uint64_t seen) {
    sockets_.insert_or_assign(seen, pid);
    found = found || seen == inode;
    // Going on after a match puts all sockets of this process into the map, so its other flows can
    // be answered from there.
    return false;
  });
  return found;
}

std::optional<pid_t> ProcessTable::pid_of_socket(std::uint64_t inode, std::optional<uid_t> uid) {
  if (auto it = sockets_.find(inode); it != sockets_.end()) {
    // The remembered process may have closed the socket or ended, so its descriptors are read
    // again before its pid is returned.
    if (holds_socket(it->second, inode)) return it->second;
  }
  // After a miss or a stale entry the map is rebuilt from the processes scanned below, which also
  // drops sockets that are gone.
  sockets_.clear();
  auto answer = [&](pid_t pid) {
    // Erasing before inserting keeps each pid in the list once; a 33rd pid pushes out the one that
    // answered longest ago.
    std::erase(holders_, pid);
    holders_.push_front(pid);
    if (holders_.size() > kRecentHolders) holders_.pop_back();
    return pid;
  };
  // Recent holders first: a program opening one flow usually opens more.
  for (pid_t pid : holders_) {
    // answer() changes the deque this loop walks, so the loop must be left at once and never
    // resumed.
    if (record(pid, inode)) return answer(pid);
  }
  std::vector<pid_t> pids;
  DIR* dir = ::opendir(root_.c_str());
  if (dir == nullptr) return std::nullopt;
  while (dirent* entry = ::readdir(dir)) {
    const auto pid = parse_pid(entry->d_name);
    if (pid && std::find(holders_.begin(), holders_.end(), *pid) == holders_.end())
      pids.push_back(*pid);
  }
  ::closedir(dir);
  // Newest first (until pids wrap around): a program's first flow mostly comes from a process
  // that has just started, and the oldest processes hold most of the descriptors to read.
  std::sort(pids.begin(), pids.end(), std::greater<>());
  std::vector<pid_t> others;
  std::optional<pid_t> found;
  for (pid_t pid : pids) {
    struct stat st {};
    // The uid only sets the order. A socket can be passed to a process of another user, so folders
    // of other owners, or ones that cannot be read, wait for the second pass.
    if (uid && (::stat((root_ / std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != *uid)) {
      others.push_back(pid);
      continue;
    }
    if (record(pid, inode)) {
      found = pid;
      break;
    }
  }
  if (!found) {
    for (pid_t pid : others) {
      if (record(pid, inode)) {
        found = pid;
        break;
      }
    }
  }
  if (found) return answer(*found);
  return std::nullopt;
}

std::optional<FlowOwner> ProcessTable::owner(pid_t pid) const {
  const std::filesystem::path process = root_ / std::to_string(pid);
  auto stat_before = read_file(process / "stat");
  auto path = read_link(process / "exe");
  struct stat exe {};
  const bool exe_ok = ::stat((process / "exe").c_str(), &exe) == 0;
  auto path_after = read_link(process / "exe");
  auto stat_after = read_file(process / "stat");
  // An exec keeps the start time but normally changes the link, while a reused pid changes the
  // start time, so both are compared before and after the stat of the image.
  if (!stat_before || !stat_after || !path || !exe_ok || path != path_after) return std::nullopt;
  auto started = start_time_of_stat(*stat_before);
  if (!started || started != start_time_of_stat(*stat_after)) return std::nullopt;
  return FlowOwner{.pid = pid,
                   .start_time = *started,
                   .exe_device = static_cast<std::uint64_t>(exe.st_dev),
                   .exe_inode = static_cast<std::uint64_t>(exe.st_ino),
                   .exe_path = *path};
}

std::optional<std::string> ProcessTable::cgroup(pid_t pid) const {
  auto text = read_file(root_ / std::to_string(pid) / "cgroup");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // "0::/user.slice" gives "/user.slice"; lines of v1 hierarchies have another number in front
    // and are passed over.
    if (line.starts_with("0::")) return line.substr(3);
  }
  return std::nullopt;
}

UniqueFd ProcessTable::open_executable(pid_t pid) const {
  const std::filesystem::path exe = root_ / std::to_string(pid) / "exe";
  return UniqueFd(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
}

}  // namespace veskar::flow
