// posix_spawn with a pipe for the captured output.
#include "app/update_step/tool_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/unique_fd.h"

namespace veskar::update_step {
namespace {

// What the tools run under, whatever the step was started with.
const std::array<const char*, 4> kEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                 "DEBIAN_FRONTEND=noninteractive", "LC_ALL=C.UTF-8",
                                                 nullptr};

// Starts the program with stdin /dev/null, stdout on `out` and stderr on `err`; -1 on failure.
pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args, int out,
            int err) {
  std::vector<char*> argv;
  std::string argv0 = program.string();
  argv.push_back(argv0.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv0.c_str(), &actions, nullptr, argv.data(),
                               const_cast<char* const*>(kEnvironment.data()));
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int waitFor(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

}  // namespace

ToolResult run_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                    int errorFd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  const pid_t pid = spawn(program, args, writeEnd.get(), errorFd);
  writeEnd.reset();
  if (pid < 0) return {};
  ToolResult result;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Read on past the cap, so that the program never blocks on a full pipe.
    const std::size_t room = kMaxToolOutput - std::min(kMaxToolOutput, result.output.size());
    result.output.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  result.exitStatus = waitFor(pid);
  return result;
}

int run_tool_forwarded(const std::filesystem::path& program, const std::vector<std::string>& args,
                       int outputFd) {
  const pid_t pid = spawn(program, args, outputFd, outputFd);
  return pid < 0 ? -1 : waitFor(pid);
}

}  // namespace veskar::update_step
