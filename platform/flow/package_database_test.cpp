// dpkg's database read over a fixture folder: owners, recorded checksums, base packages.
#include "platform/flow/package_database.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/flow/testing/flow_fixture.h"
#include "platform/testing/temp_dir.h"

namespace veskar::flow {
namespace {

using testing::DpkgFixture;

TEST(PackageDatabase, OwnersChecksumsAndBasePackages) {
  veskar::testing::TempDir dir;
  const auto bin = dir / "root/usr/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink("usr/bin", dir / "root/bin");
  std::ofstream(bin / "tool") << "tool\n";
  std::ofstream(bin / "core") << "core\n";

  DpkgFixture dpkg(dir / "dpkg");
  dpkg.add({.name = "tool", .files = {bin / "tool"}});
  dpkg.add({.name = "coreish",
            .record = "coreish:amd64",
            .essential = true,
            .md5_overrides = {{"/bin/core", "0123456789ABCDEF0123456789abcdef"}}});
  dpkg.add({.name = "needed", .priority = "required", .files = {}});
  dpkg.add({.name = "gone",
            .status = "deinstall ok config-files",
            .md5_overrides = {{"/usr/bin/gone", "00000000000000000000000000000000"}}});
  PackageDatabase db(dpkg.dir(), dir / "root");

  const auto tool = db.owner_of((bin / "tool").string());
  ASSERT_TRUE(tool);
  EXPECT_EQ(*tool, (PackagedFile{"tool", "tool", (bin / "tool").string()}));
  EXPECT_EQ(db.recorded_md5(*tool), testing::md5_of_file(bin / "tool"));

  // Listed under the top-level link, found by its /usr path only where that link exists; the
  // multi-arch record keeps its own name; recorded checksums compare in lower case.
  const auto core = db.owner_of("/usr/bin/core");
  ASSERT_TRUE(core);
  EXPECT_EQ(*core, (PackagedFile{"coreish", "coreish:amd64", "/bin/core"}));
  EXPECT_EQ(db.recorded_md5(*core), "0123456789abcdef0123456789abcdef");
  PackageDatabase split_usr(dpkg.dir(), dir / "elsewhere");
  EXPECT_FALSE(split_usr.owner_of("/usr/bin/core"));

  EXPECT_FALSE(db.owner_of("/usr/bin/gone")) << "a removed package owns nothing";
  EXPECT_FALSE(db.owner_of((bin / "other").string()));

  const std::pair<std::string, bool> base[] = {
      {"coreish", true}, {"needed", true}, {"tool", false}, {"gone", false}, {"absent", false}};
  for (const auto& [package, expected] : base)
    EXPECT_EQ(db.is_base_system(package), expected) << package;
}

// The index is read once and read again only after dpkg changed its database: a package
// installed or removed since is seen at the next lookup, while lookups in between read nothing.
TEST(PackageDatabase, IndexFollowsInstallsAndRemovals) {
  veskar::testing::TempDir dir;
  const auto bin = dir / "usr/bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "tool") << "tool\n";
  std::ofstream(bin / "later") << "later\n";
  DpkgFixture dpkg(dir / "dpkg");
  dpkg.add({.name = "tool", .files = {bin / "tool"}});
  PackageDatabase db(dpkg.dir(), dir / "root");

  EXPECT_TRUE(db.owner_of((bin / "tool").string()));
  EXPECT_FALSE(db.owner_of((bin / "later").string()));
  EXPECT_FALSE(db.is_base_system("later"));
  EXPECT_EQ(db.reads(), 1u) << "lookups without a change read nothing again";

  dpkg.add({.name = "later", .essential = true, .files = {bin / "later"}});
  const auto later = db.owner_of((bin / "later").string());
  ASSERT_TRUE(later) << "installed after the first read";
  EXPECT_EQ(later->package, "later");
  EXPECT_TRUE(db.is_base_system("later"));
  EXPECT_EQ(db.reads(), 2u);

  dpkg.remove("tool");
  EXPECT_FALSE(db.owner_of((bin / "tool").string())) << "removed after the second read";
  EXPECT_TRUE(db.owner_of((bin / "later").string()));
  EXPECT_EQ(db.reads(), 3u);
}

}  // namespace
}  // namespace veskar::flow
