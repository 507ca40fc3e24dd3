// The package hand-off: the path stays one argument whatever it holds, and the program's exit
// status is the outcome; the build's trusted keys are read strictly.
#include "app/updates/package_installer.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "app/account/testing/account_test_support.h"
#include "app/updates/update_settings.h"
#include "platform/base64.h"

namespace veskar::app {
namespace {

// Checks the installer's argument list, its reading of the child's exit status, and the parser for
// trusted keys. The argument test compares lists without starting a process, so the shell
// characters in the path are plain data. The exit status test swaps in harmless programs and
// drives the coroutine to its end with testing::run.
TEST(PackageInstallerTest, PathIsOneAbsoluteArgument) {
  const PackageInstaller installer;
  const QStringList args = installer.arguments("/tmp/cache/a b;$(rm -rf x).deb");
  EXPECT_EQ(args, (QStringList{"/usr/bin/apt-get", "install", "--yes",
                               "/tmp/cache/a b;$(rm -rf x).deb"}));
  // A relative name that looks like an option gets the working directory in front, so it begins
  // with a slash.
  EXPECT_TRUE(installer.arguments("-rf.deb").last().startsWith('/'));
}

TEST(PackageInstallerTest, ExitStatusIsTheOutcome) {
  const struct {
    const char* program;
    // The missing program gives false because start() fails, before there is an exit status to
    // read.
    bool installed;
  } cases[] = {{"/bin/true", true}, {"/bin/false", false}, {"/nonexistent/pkexec", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    PackageInstaller installer;
    installer.program = QString::fromUtf8(c.program);
    EXPECT_EQ(testing::run(installer.install("/tmp/none.deb")), c.installed);
  }
}

TEST(UpdateSettingsTest, TrustedKeysParse) {
  // sodium_init() returns 1 when the library is already initialised, so 0 and 1 both pass.
  ASSERT_GE(sodium_init(), 0);
  const std::string key = base64_encode(Bytes(crypto_sign_PUBLICKEYBYTES, 7));
  // Valid base64 of 16 bytes, so the refusal comes from the key's length and not from its
  // encoding.
  const std::string shortKey = base64_encode(Bytes(16, 7));
  const struct {
    std::string text;
    std::size_t keys;  // 0: refused
  } cases[] = {
      {"k1=" + key, 1},
      {"k1=" + key + ",k2=" + key, 2},
      {"", 0},
      {"k1=" + key + ",k1=" + key, 0},
      {"=" + key, 0},
      {"k1" + key, 0},
      {"k1=" + shortKey, 0},
      {"k1=" + key + ",", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto keys = update_settings::parseKeys(c.text);
    EXPECT_EQ(keys.ok() ? keys->size() : 0u, c.keys);
  }
}

}  // namespace
}  // namespace veskar::app
