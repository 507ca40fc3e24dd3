#include "platform/info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/temp_dir.h"

namespace veskar::info {
namespace {

TEST(Info, BuildTimeValuesAndRootOwnedOverrides) {
  EXPECT_EQ(value("VESKARAppGroup"), Value("com.veskar.mac.shared"));
  EXPECT_FALSE(value("VESKARKeychainGroup"));
  if (::geteuid() != 0) GTEST_SKIP() << "override files must be root-owned; not root here";

  testing::TempDir dir;
  auto file = dir / "info.json";
  { std::ofstream(file) << R"({"VESKARTestKey":"from-file"})"; }
  ::chmod(file.c_str(), 0666);
  EXPECT_FALSE(load_file(file));  // writable by others: refused
  EXPECT_FALSE(value("VESKARTestKey"));
  ::chmod(file.c_str(), 0644);
  EXPECT_TRUE(load_file(file));
  EXPECT_EQ(value("VESKARTestKey"), Value("from-file"));
  EXPECT_FALSE(load_file(dir / "absent.json"));
}

TEST(Info, StringValueIsOnlyAStringOne) {
  set_values({{"VESKARTestText", Value("text")}, {"VESKARTestFlag", Value(true)}});
  EXPECT_EQ(string_value("VESKARTestText"), "text");
  EXPECT_EQ(string_value("VESKARTestFlag"), std::nullopt);
  EXPECT_EQ(string_value("VESKARTestAbsent"), std::nullopt);
}

}  // namespace
}  // namespace veskar::info
