// Checking an executable before it runs (by path): signing information and requirements over a
// fixture package database.
#include "platform/flow/code_signing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/flow/testing/flow_fixture.h"
#include "platform/testing/temp_dir.h"

namespace veskar::flow {
namespace {

// Runs each fixture executable through lookup by path, signing information and three validity
// checks: no requirement, a team and the vendor. The files differ in one respect each, such as
// having no package, belonging to a base package or being changed after packaging, so a failing
// row points at the rule concerned. Files are written before the package records that list them.
TEST(CodeSigning, ExecutablesByPath) {
  testing::SealedDir sealed;
  if (sealed.path().empty())
    GTEST_SKIP() << "needs root and a root-only /run for a sealed fixture folder";
  veskar::testing::TempDir tmp;
  testing::DpkgFixture dpkg(tmp / "dpkg");
  const auto app = sealed.write("bin/app", "app\n");
  const auto core = sealed.write("bin/core", "core\n");
  const auto loose = sealed.write("bin/loose", "loose\n");
  const auto edited = sealed.write("bin/edited", "edited\n");
  std::filesystem::create_symlink("app", sealed / "bin/app-link");
  dpkg.add({.name = "appkit", .files = {app, edited}});
  dpkg.add({.name = "coreutils-ish", .essential = true, .files = {core}});
  // Has to follow the add() above: the new content must differ from what the package shipped for
  // the checksum comparison to fail.
  sealed.write("bin/edited", "edited later\n");

  // Checks by path never consult the process table; it is here because the constructor needs one.
  ProcessTable processes(tmp / "proc");
  PackageDatabase packages(dpkg.dir());
  CodeSigning signing(processes, packages);
  const auto team = Requirement::team_of("appkit");
  ASSERT_TRUE(team);
  // The quote and the spaces are not plain identifier characters, so no requirement is made.
  EXPECT_FALSE(Requirement::team_of("appkit\" or anchor"));

  struct Row {
    std::filesystem::path path;
    SigningInformation info;
    bool valid;
    bool satisfies_team;
    bool satisfies_vendor;
  };
  // The link row expects "app", not "app-link", because static_code_at() resolves links first. The
  // core row has no team id yet satisfies the vendor requirement, and the edited row keeps its
  // team id although every check fails.
  const Row rows[] = {
      {app, {"app", "appkit"}, true, true, false},
      {sealed / "bin/app-link", {"app", "appkit"}, true, true, false},
      {core, {"core", std::nullopt}, true, false, true},
      {loose, {"loose", std::nullopt}, false, false, false},
      {edited, {"edited", "appkit"}, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const auto code = signing.static_code_at(row.path);
    ASSERT_TRUE(code);
    EXPECT_EQ(signing.signing_information(*code), row.info);
    EXPECT_EQ(signing.check_validity(*code), row.valid);
    EXPECT_EQ(signing.check_validity(*code, team), row.satisfies_team);
    EXPECT_EQ(signing.check_validity(*code, Requirement::vendor()), row.satisfies_vendor);
  }
  EXPECT_FALSE(signing.static_code_at((sealed / "bin/missing").string()));
}

}  // namespace
}  // namespace veskar::flow
