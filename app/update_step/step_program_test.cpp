// The step's hooks: only root starting the step itself may move its folder or replace the
// package manager; nothing a caller of pkexec can set reaches them.
#include "app/update_step/step_program.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace veskar::update_step {
namespace {

TEST(StepHooksTest, OnlyRootsOwnCallsTakeHooks) {
  const std::map<std::string, std::string> both = {{step_hooks::kInstallerVariable, "/lab/apt-get"},
                                                   {step_hooks::kFolderVariable, "/lab/state"}};
  auto underPkexec = both;
  underPkexec[step_hooks::kPkexecVariable] = "1000";
  auto empty = both;
  empty[step_hooks::kInstallerVariable] = "";
  const StepHooks hooked{"/lab/apt-get", "/lab/state"};
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    uid_t uid;
    uid_t euid;
    StepHooks expected;
  } cases[] = {
      {"root itself", both, 0, 0, hooked},
      {"started by pkexec", underPkexec, 0, 0, {}},
      {"a user through a set-uid root", both, 1000, 0, {}},
      {"a user", both, 1000, 1000, {}},
      {"an empty value", empty, 0, 0, {std::nullopt, "/lab/state"}},
  };
  for (const auto& c : cases) {
    const auto lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(step_hooks::from_environment(lookup, c.uid, c.euid), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace veskar::update_step
