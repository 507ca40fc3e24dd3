// The hand-off to the install step: the request is the step's header and the package's bytes in
// a sealed memfd, the step reads it on its standard input, and its exit status decides the
// cycle's outcome.
#include "app/updates/privileged_installer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "app/account/testing/account_test_support.h"
#include "app/update_step/install_request.h"
#include "platform/testing/temp_dir.h"

namespace veskar::app {
namespace {

// Tests the hand-off with real files, memfds and child processes, but without pkexec. The fixture
// writes a small package and fills a matching PackageHandOff. One test reads the sealed request
// back directly through readAll(), which starts at the descriptor's current offset and so depends
// on sealedRequest() having rewound it. The other runs a shell script in place of the step and
// checks both the bytes it received and the error made from its status.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

class PrivilegedInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureCoreApplication();
    // The temporary stream is destroyed at the end of this statement, so the bytes are in the file
    // before a test opens it.
    std::ofstream(package, std::ios::binary) << "package bytes";
    handOff.feed = R"({"keyId":"lab","payload":"e30=","signature":"AA=="})";
    handOff.item.build = 140;
    // The size of "package bytes": 7 letters, a space and 5 letters.
    handOff.item.length = 13;
    handOff.package = package;
  }

  veskar::testing::TempDir dir;
  // Built from dir, so it must be declared after it: members are initialised in order of
  // declaration.
  std::filesystem::path package = dir / "a.deb";
  PackageHandOff handOff;
};

TEST_F(PrivilegedInstallerTest, RequestIsSealedHeaderAndPackage) {
  auto request = privileged_install::sealedRequest(handOff);
  ASSERT_TRUE(request.ok()) << request.error();
  const std::string bytes = readAll(request->get());
  // The first newline ends the header; what follows it is the package, unchanged.
  const std::size_t newline = bytes.find('\n');
  auto header =
      update_step::install_request::parse_header(std::string_view(bytes).substr(0, newline));
  ASSERT_TRUE(header.ok()) << header.error();
  EXPECT_EQ(*header, (update_step::InstallRequest{handOff.feed, 140, 13}));
  EXPECT_EQ(bytes.substr(newline + 1), "package bytes");
  // Nobody, the application included, changes it any more.
  EXPECT_LT(::pwrite(request->get(), "x", 1, 0), 0);
  // Cutting the file to one byte runs into the shrink seal, as the write above runs into the write
  // seal.
  EXPECT_LT(::ftruncate(request->get(), 1), 0);

  // The link points at a readable package, so the failure comes from the link itself.
  std::filesystem::create_symlink(package, dir / "link.deb");
  handOff.package = dir / "link.deb";
  EXPECT_FALSE(privileged_install::sealedRequest(handOff).ok()) << "a link is not followed";
}

TEST_F(PrivilegedInstallerTest, StepReadsTheRequestAndItsStatusDecides) {
  // A step that keeps what it read and ends as told.
  const std::string kept = (dir / "kept").string();
  // The script copies its standard input to a file, then writes two lines to standard error, so a
  // reason of "why" shows that the last one was taken. The installer returned here must live until
  // its task is done; in the calls below it lasts to the end of the full expression.
  auto step = [&](int status) {
    return privilegedInstaller(privileged_install::processLauncher(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"),
         QString::fromStdString("cat > '" + kept +
                                "'; echo 'first line' >&2; echo 'why' >&2; exit " +
                                std::to_string(status))},
        QProcessEnvironment::systemEnvironment()));
  };
  EXPECT_EQ(testing::run(step(0)(handOff)), std::nullopt);
  std::ifstream in(kept, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(got.ends_with("\npackage bytes")) << got;

  using E = UpdateError;
  // 15 and 16 have no case of their own in outcome() and reach its default. 126 and 127 come from
  // the script here but are read as pkexec's.
  const struct {
    int status;
    int code;
  } cases[] = {{10, E::installRefused}, {11, E::installRefused},   {12, E::installRefused},
               {13, E::installRefused}, {14, E::installNotNewer},  {15, E::installFailed},
               {16, E::installFailed},  {126, E::cancelledByUser}, {127, E::installNotAuthorized}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::optional<UpdateError> error = testing::run(step(c.status)(handOff));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.code);
    // For 126 the reason is a fixed text and not the script's last line.
    if (c.status < 126) {
      EXPECT_EQ(error->reason, "why");
    }
  }

  // The launcher looks for the step before it starts pkexec, so this case does not need pkexec on
  // the machine.
  const UpdateInstaller missing =
      privilegedInstaller(privileged_install::pkexecLauncher(QStringLiteral("/nonexistent/step")));
  const std::optional<UpdateError> error = testing::run(missing(handOff));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, E::installFailed) << "not a refusal by polkit: the step is missing";
  EXPECT_NE(error->reason.find("/nonexistent/step"), std::string::npos);
}

}  // namespace
}  // namespace veskar::app
