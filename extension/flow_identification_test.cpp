// Flow signers and sources over fixture trees: sealed and unsealed executables, base and other
// packages, processes that are gone or whose executable was replaced.
#include "extension/flow_identification.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/flow/testing/flow_fixture.h"
#include "platform/testing/temp_dir.h"

namespace veskar {
namespace {

using flow::FlowOwner;
using flow::testing::DpkgFixture;
using flow::testing::ProcFixture;
using flow::testing::SealedDir;

// Builds a fake /proc and a fake package database in a temporary folder, with the executables in a
// separate sealed folder. Member order matters: the process table and package database take the
// fixtures' folders, and `signing_` is built from both, so each must be declared after what it
// uses.
class FlowIdentification : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the sealed folder could not be created; the tests are then skipped, not
    // failed.
    if (sealed_.path().empty())
      GTEST_SKIP() << "needs root and a root-only /run for a sealed fixture folder";
  }

  // A process of the fixture /proc running `exe`; its audit token.
  std::vector<std::uint8_t> run(const std::filesystem::path& exe) {
    // Each call gets a fresh pid and a start time derived from it, the first being pid 100 with
    // start time 1100, so no two processes of a test share a token.
    const pid_t pid = next_pid_++;
    proc_.add(pid, 1000 + static_cast<std::uint64_t>(pid), exe);
    auto owner = processes_.owner(pid);
    EXPECT_TRUE(owner) << exe;
    // EXPECT_TRUE does not stop the function, so a missing owner still needs a return value; the
    // empty token then lets the caller's own check fail.
    return owner ? owner->audit_token() : std::vector<std::uint8_t>{};
  }

  SealedDir sealed_;
  veskar::testing::TempDir tmp_;
  DpkgFixture dpkg_{tmp_ / "dpkg"};
  ProcFixture proc_{tmp_ / "proc"};
  flow::ProcessTable processes_{proc_.dir()};
  flow::PackageDatabase packages_{dpkg_.dir()};
  flow::CodeSigning signing_{processes_, packages_};
  pid_t next_pid_ = 100;
};

// Each executable differs from a properly sealed one in a single respect, so a failing row points
// at the condition that broke. The signer must come out as a team, as apple or as unverified,
// while the identifier and path are reported in every case.
TEST_F(FlowIdentification, SignerFollowsSealAndPackage) {
  const auto team_tool = sealed_.write("team-tool", "team tool\n");
  const auto base_tool = sealed_.write("base-tool", "base tool\n");
  const auto required_tool = sealed_.write("required-tool", "required tool\n");
  const auto bad_sum = sealed_.write("bad-sum", "bad sum\n");
  const auto group_writable = sealed_.write("group-writable", "group writable\n");
  ::chmod(group_writable.c_str(), 0775);
  const auto user_owned = sealed_.write("user-owned", "user owned\n");
  // Changing the owner needs root; without this assertion a failed chown would leave the file
  // sealed and the row would fail for the wrong reason.
  ASSERT_EQ(::chown(user_owned.c_str(), 1000, 1000), 0);
  // The file itself is left alone here; only its parent folder is made writable for everyone.
  const auto open_folder = sealed_.write("open/tool", "open folder\n");
  ::chmod((sealed_ / "open").c_str(), 0777);
  const auto unpackaged = sealed_.write("unpackaged", "unpackaged\n");
  const auto removed = sealed_.write("removed", "removed\n");

  dpkg_.add({.name = "teamtool", .files = {team_tool}});
  // Two separate marks make a package count as base system: the essential flag here and the
  // priority `required` in the next entry. Without either, as with teamtool, the package name
  // becomes the team.
  dpkg_.add({.name = "baseutils", .essential = true, .files = {base_tool}});
  dpkg_.add({.name = "reqpkg", .priority = "required", .files = {required_tool}});
  // The recorded checksum is overridden, so the package names the file but does not vouch for its
  // content.
  dpkg_.add({.name = "badsum",
             .md5_overrides = {{bad_sum.string(), "00000000000000000000000000000000"}}});
  dpkg_.add({.name = "gw", .files = {group_writable}});
  dpkg_.add({.name = "uo", .files = {user_owned}});
  dpkg_.add({.name = "openpkg", .files = {open_folder}});
  // The package still lists the file, but its status says it was removed, so it must no longer
  // seal anything.
  dpkg_.add({.name = "removedpkg", .status = "deinstall ok config-files", .files = {removed}});

  struct Row {
    std::filesystem::path exe;
    std::optional<std::string> identifier;
    FlowSource expected;
  };
  const FlowSigner no = FlowSigner::unverified();
  // The second row passes no identifier and so expects the program's own, `team-tool`. The last
  // two rows reuse sealed programs to show that a quote or a space in the identifier is enough to
  // lose the signer.
  const Row rows[] = {
      {team_tool,
       "org.example.Tool",
       {"org.example.Tool", FlowSigner::team("teamtool"), team_tool}},
      {team_tool, std::nullopt, {"team-tool", FlowSigner::team("teamtool"), team_tool}},
      {base_tool, "base-tool", {"base-tool", FlowSigner::apple(), base_tool}},
      {required_tool, "required-tool", {"required-tool", FlowSigner::apple(), required_tool}},
      {bad_sum, "bad-sum", {"bad-sum", no, bad_sum}},
      {group_writable, "gw", {"gw", no, group_writable}},
      {user_owned, "uo", {"uo", no, user_owned}},
      {open_folder, "tool", {"tool", no, open_folder}},
      {unpackaged, "unpackaged", {"unpackaged", no, unpackaged}},
      {removed, "removed", {"removed", no, removed}},
      // A sealed program reported under an identifier that is not plain is never trusted.
      {team_tool, "org.example.Tool\"", {"org.example.Tool\"", no, team_tool}},
      {base_tool, "base tool", {"base tool", no, base_tool}},
  };
  for (const Row& row : rows) {
    const auto token = run(row.exe);
    EXPECT_EQ(sourceOf(signing_, token, row.identifier), row.expected)
        << row.exe << " as " << row.identifier.value_or("-");
  }
}

// Calls signerOf() directly, so the team can be set independently of the package that really seals
// the program.
TEST_F(FlowIdentification, TeamIdMustNameTheSealingPackage) {
  const auto team_tool = sealed_.write("team-tool", "team tool\n");
  const auto base_tool = sealed_.write("base-tool", "base tool\n");
  dpkg_.add({.name = "teamtool", .files = {team_tool}});
  dpkg_.add({.name = "baseutils", .essential = true, .files = {base_tool}});
  const auto team_guest = signing_.guest(run(team_tool));
  const auto base_guest = signing_.guest(run(base_tool));
  // The rows below dereference both guests, so the test has to stop here if either is missing.
  ASSERT_TRUE(team_guest && base_guest);

  struct Row {
    // A reference, so the optionals that hold the guests must outlive the rows.
    const flow::GuestCode& guest;
    std::optional<std::string> team;
    FlowSigner expected;
  };
  // An empty team counts as no team, so the base program still comes out as apple. The team
  // program without a team goes to the vendor check and fails it, as its package is not part of
  // the base system.
  const Row rows[] = {
      {*team_guest, "teamtool", FlowSigner::team("teamtool")},
      {*team_guest, "othertool", FlowSigner::unverified()},
      {*team_guest, "teamtool\" or anchor", FlowSigner::unverified()},
      {*team_guest, std::nullopt, FlowSigner::unverified()},
      {*base_guest, "", FlowSigner::apple()},
      {*base_guest, std::nullopt, FlowSigner::apple()},
      // No second try with the vendor once a team is named.
      {*base_guest, "teamtool", FlowSigner::unverified()},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(signerOf(signing_, row.guest, row.team), row.expected)
        << row.guest.owner.exe_path << " team " << row.team.value_or("-");
  }
}

TEST_F(FlowIdentification, GoneProcessesAndReplacedExecutables) {
  const auto tool = sealed_.write("tool", "tool\n");
  dpkg_.add({.name = "toolpkg", .files = {tool}});

  // The token's process ended and its pid now runs something else.
  auto stale = FlowOwner::from_audit_token(run(tool));
  ASSERT_TRUE(stale);
  // Same pid, start time one later: 1100 becomes 1101. The old token therefore no longer matches
  // the process, although pid and executable are unchanged.
  proc_.add(stale->pid, stale->start_time + 1, tool);
  // With no guest to inspect, the given identifier is all that is left, so the source has no path
  // and no signer.
  EXPECT_EQ(sourceOf(signing_, stale->audit_token(), "tool"),
            (FlowSource{"tool", FlowSigner::unverified(), std::nullopt}));
  // Without an identifier either, there is nothing to report.
  EXPECT_EQ(sourceOf(signing_, stale->audit_token(), std::nullopt), std::nullopt);

  // The running executable was replaced on disk: the path names a new file now.
  const auto old_copy = sealed_.write("tool (deleted)", "tool\n");
  // The file name imitates the suffix Linux adds to the /proc link of a deleted executable. The
  // reported path is `tool` without the suffix, and although toolpkg seals that file, it is not
  // the one running, so the signer stays unverified.
  EXPECT_EQ(sourceOf(signing_, run(old_copy), "tool"),
            (FlowSource{"tool", FlowSigner::unverified(), tool.string()}));

  // ... or nothing at all: the process runs but its code cannot be found.
  const auto lone = sealed_.write("lone (deleted)", "lone\n");
  // No file named `lone` exists once the suffix is dropped. The guest is found but its code is
  // not, so even a given identifier yields no source, unlike the ended process above.
  EXPECT_EQ(sourceOf(signing_, run(lone), "lone"), std::nullopt);
}

}  // namespace
}  // namespace veskar
