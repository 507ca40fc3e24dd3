// Runs the package tools the install step needs, as root: a fixed program path, arguments that
// never pass through a shell, a fixed environment and no standard input.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace veskar::update_step {

struct ToolResult {
  // The exit status; -1 when the program could not be started or did not exit normally.
  int exitStatus = -1;
  // Its standard output (at most kMaxToolOutput bytes) when captured.
  std::string output;
};

inline constexpr std::size_t kMaxToolOutput = 64 * 1024;

// Runs `program` with `args` (argv[0] is the program's path) and captures its standard output;
// its standard error goes to `errorFd`.
ToolResult run_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                    int errorFd);
// Runs `program` with both of its outputs going to `outputFd`.
int run_tool_forwarded(const std::filesystem::path& program, const std::vector<std::string>& args,
                       int outputFd);

}  // namespace veskar::update_step
