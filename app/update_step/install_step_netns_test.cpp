// The privileged install step as root, with real package files and stand-ins for the package
// manager and dpkg-query: a correct package is installed from root's own copy; every other
// request is refused and nothing reaches the package manager.
#include "app/update_step/install_step.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "app/update_step/step_folder.h"
#include "app/update_step/step_program.h"
#include "app/update_step/testing/step_fixture.h"
#include "lab/updates/feed_signer.h"
#include "platform/base64.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_dir.h"

namespace veskar::update_step {
namespace {

using nlohmann::json;
using S = StepStatus;

// What one request carries and what the machine looks like.
struct Scenario {
  // A pointer, so that a case can switch to another signer; whatever it points to must outlive the
  // scenario.
  const lab::FeedSigner* feedSigner = nullptr;  // signs the feed
  Bytes published;                              // the package the feed describes
  // Kept apart from `published` so that a case can send other bytes than the feed describes.
  Bytes sent;                                   // the package the request carries
  // The same build that header() lists in the feed; any other number asks for a release that is
  // not there.
  std::int64_t build = 20;
  std::optional<std::uint64_t> length;  // declared; the published length when none
  std::uint64_t serial = 12;
  std::function<void(json&)> editFeed;  // changes the feed before it is signed
  json extraFields = json::object();
  std::optional<std::string> installed;  // what dpkg-query answers
};

class InstallStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp() also skips the test body, so no test runs without root.
    if (::geteuid() != 0) GTEST_SKIP() << "the install step runs as root";
    package = testing::make_deb(dir.path(), "veskar", "0.2.0");
    ASSERT_FALSE(package.empty()) << "dpkg-deb made no package";
  }

  // The accepted request: each test starts from it and changes only what it is about.
  Scenario scenario() const {
    Scenario s;
    s.feedSigner = &signer;
    s.published = s.sent = package;
    return s;
  }

  // Builds the line by hand instead of calling install_request::header(), since the cases need
  // lines that function cannot produce, such as one with extra fields.
  std::string header(const Scenario& s) const {
    json feed = json::parse(s.feedSigner->payload(
        s.serial, veskar::now().secondsSince1970() + 86400,
        {{"0.2.0", 20, "https://updates.example.net/veskar_0.2.0.deb", s.published}}));
    // Runs before envelope() signs the text, so an edited feed still carries a valid signature and
    // reaches the later checks.
    if (s.editFeed) s.editFeed(feed);
    // The default length is that of the published package, not of the sent one. A case that only
    // shortens `sent` thus passes the comparison with the feed and fails in the copy.
    json h = {{"build", s.build},
              {"feed", s.feedSigner->envelope(feed.dump())},
              {"length", s.length.value_or(s.published.size())}};
    // Merges at the top level: new names are added, and one of the three existing names would be
    // replaced.
    h.update(s.extraFields);
    return h.dump() + "\n";
  }

  StepConfig config(const Scenario& s, const testing::StandInInstaller& installer) const {
    StepConfig c;
    // Trusts only the fixture's signer, whichever signer the scenario uses, so a foreign feed is
    // refused.
    c.keys = {{signer.key_id(), signer.public_key()}};
    c.packageName = "veskar";
    c.folder = folder;
    // Only dpkg-query and the installer are replaced. dpkg-deb and dpkg keep their default paths,
    // so package reading and version comparison are the real ones.
    c.tools.dpkgQuery = testing::stand_in_dpkg_query(dir.path(), s.installed);
    c.tools.installer = installer.program();
    c.outputFd = STDERR_FILENO;
    return c;
  }

  // Builds a fresh input and configuration on each call, so one scenario can be run repeatedly.
  // The step's folder stays, and with it the serial kept by earlier runs.
  StepOutcome run(const Scenario& s, const testing::StandInInstaller& installer) const {
    UniqueFd input = testing::request_fd(header(s), s.sent);
    return run_install_step(config(s, installer), input.get());
  }

  // What the step leaves in its folder besides the serial and its lock: nothing.
  std::vector<std::string> leftovers() const {
    // Returns the names found, not just a yes or no. The iterator throws if the folder does not
    // exist, so call this after a run that got as far as opening it.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      const std::string name = e.path().filename();
      if (name != "feed-serial" && name != "lock") out.push_back(name);
    }
    return out;
  }

  // Declared before `folder`, whose initializer uses it. The folder itself is not created here;
  // the step has to do that.
  veskar::testing::TempDir dir;
  std::filesystem::path folder = dir / "state";
  lab::FeedSigner signer{"k1"};
  Bytes package;
};

TEST_F(InstallStepTest, InstallsOnlyRootsVerifiedCopy) {
  const testing::StandInInstaller installer(dir / "record");
  Scenario s = scenario();
  // Older than the package's 0.2.0, so the run goes through the version comparison instead of
  // skipping it as a first install would.
  s.installed = "0.1.0";
  const StepOutcome outcome = run(s, installer);
  ASSERT_EQ(outcome.status, S::installed) << outcome.message;
  const auto args = installer.arguments();
  // An assertion, because the lines below index into the list.
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], "install");
  EXPECT_EQ(args[1], "--yes");
  // The copy is at <folder>/<work folder>/update.deb, so its grandparent is the step's folder.
  EXPECT_EQ(std::filesystem::path(args[2]).parent_path().parent_path(), folder)
      << "the copy in root's folder, not a path of the caller's";
  EXPECT_EQ(installer.installed(), package);
  EXPECT_TRUE(leftovers().empty());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The step made this folder itself, so the mode and owner are its own choice.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);

  auto opened = open_step_folder(folder);
  ASSERT_TRUE(opened.ok());
  // 12 is the scenario's default serial, kept by the run above.
  EXPECT_EQ(replay_floor::read(*opened), 12u);

  const testing::StandInInstaller failing(dir / "failing", 100);
  EXPECT_EQ(run(s, failing).status, S::installFailed);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(InstallStepTest, RefusesAndInstallsNothing) {
  // Sharing the id "k1" means the key lookup succeeds and only the signature can give this signer
  // away.
  const lab::FeedSigner stranger("k1");  // another key under the trusted id
  Bytes swapped = package;
  // Flips one bit in the middle and keeps the size, so every length check passes and only the
  // verification of the content can refuse it.
  swapped[swapped.size() / 2] ^= 1;
  const Bytes other = testing::make_deb(dir.path(), "otherpkg", "0.2.0");
  const struct {
    const char* name;
    std::function<void(Scenario&)> arrange;
    S expected;
  } cases[] = {
      {"package swapped after the user side checked it", [&](Scenario& s) { s.sent = swapped; },
       S::packageRefused},
      {"feed signed by another key", [&](Scenario& s) { s.feedSigner = &stranger; },
       S::feedRefused},
      {"package signed by another key",
       [&](Scenario& s) {
         s.editFeed = [&](json& feed) {
           // Replaces only the package's signature. The feed is signed by the trusted key and its
           // length and hash still fit, leaving this signature as the sole reason to refuse.
           feed["items"][0]["signature"] = base64_encode(stranger.sign_artifact(package));
         };
       },
       S::packageRefused},
      {"declared length differs from the feed's",
       [](Scenario& s) { s.length = s.published.size() + 1; }, S::packageRefused},
      {"package shorter than declared", [](Scenario& s) { s.sent.pop_back(); }, S::packageRefused},
      {"package longer than declared", [](Scenario& s) { s.sent.push_back(0); }, S::packageRefused},
      {"the same version installed", [](Scenario& s) { s.installed = "0.2.0"; }, S::notNewer},
      {"a newer version installed", [](Scenario& s) { s.installed = "0.10.0"; }, S::notNewer},
      {"another package's name", [&](Scenario& s) { s.published = s.sent = other; }, S::notOurs},
      {"keys passed in the input",
       [&](Scenario& s) {
         // `own` ends with this lambda, but extraFields keeps the encoded text. The feed is still
         // signed by the trusted key, so the refusal is due to the extra field alone.
         const lab::FeedSigner own("k9");
         s.extraFields = {{"keys", {{"k9", base64_encode(own.public_key())}}}};
       },
       S::badRequest},
      {"a build the feed does not list", [](Scenario& s) { s.build = 21; }, S::badRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path record = dir / "record";
    // Clears what an earlier case may have recorded, so ran() speaks for this case only. The
    // step's folder is not cleared: every case sends serial 12, which an equal kept serial lets
    // through.
    std::filesystem::remove_all(record);
    const testing::StandInInstaller installer(record);
    Scenario s = scenario();
    c.arrange(s);
    const StepOutcome outcome = run(s, installer);
    // The exact status matters: a case refused by some other check than its own would prove
    // nothing about that check.
    EXPECT_EQ(outcome.status, c.expected) << outcome.message;
    EXPECT_FALSE(outcome.message.empty());
    EXPECT_FALSE(installer.ran());
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(InstallStepTest, KeepsItsOwnReplayFloor) {
  const testing::StandInInstaller installer(dir / "record");
  Scenario s = scenario();
  s.serial = 13;
  ASSERT_EQ(run(s, installer).status, S::installed);
  s.serial = 12;
  // The floor is 13 after the first run, so 12 lies below it.
  EXPECT_EQ(run(s, installer).status, S::feedRefused) << "an older feed after a newer one";
  s.serial = 13;
  // 13 equals the floor and passes: a feed stays usable until a newer one has been seen.
  EXPECT_EQ(run(s, installer).status, S::installed) << "the same feed again";
}

TEST_F(InstallStepTest, RefusesAFolderOthersCouldChange) {
  const testing::StandInInstaller installer(dir / "record");
  const Scenario s = scenario();
  // The mode is set in a separate call below because the one create_directory() gives depends on
  // the umask.
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(run(s, installer).status, S::unsafeSetup) << "open to others";
  std::filesystem::remove(folder);
  std::filesystem::create_directory(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", folder);
  EXPECT_EQ(run(s, installer).status, S::unsafeSetup) << "a link";
  // Removes the link, not the directory it points to.
  std::filesystem::remove(folder);

  // The same request with no trusted keys. The folder does not exist at this point, but the keys
  // are checked first.
  StepConfig noKeys = config(s, installer);
  noKeys.keys.clear();
  UniqueFd input = testing::request_fd(header(s), s.sent);
  EXPECT_EQ(run_install_step(noKeys, input.get()).status, S::unsafeSetup);
  EXPECT_FALSE(installer.ran());
}

#ifdef VESKAR_LAB_INSTALL_STEP
// The program as the lab builds it (the lab's key): it takes no arguments, and root's own call
// may hand it a package-manager stand-in and a folder.
TEST_F(InstallStepTest, ProgramInstallsThroughRootsHooks) {
  // The program has its key built in and would not know the fixture's "k1", so the feed must be
  // signed with the lab's.
  const lab::FeedSigner lab = lab::FeedSigner::lab();
  // Newer than any build this machine may have installed: the real dpkg-query answers here.
  const Bytes newest = testing::make_deb(dir.path(), "veskar", "999.0");
  Scenario s = scenario();
  s.feedSigner = &lab;
  s.published = s.sent = newest;
  const testing::StandInInstaller installer(dir / "record");
  auto runProgram = [&](std::vector<std::string> args) {
    // Made outside the child and kept until wait() returns; each call needs its own, as a run
    // consumes the input.
    UniqueFd input = testing::request_fd(header(s), s.sent);
    veskar::testing::ChildProcess child([&] {
      ::dup2(input.get(), STDIN_FILENO);
      ::setenv(step_hooks::kInstallerVariable, installer.program().c_str(), 1);
      ::setenv(step_hooks::kFolderVariable, folder.c_str(), 1);
      // The program's path goes in first, as argv[0]. The pointers below are taken only
      // afterwards, because an insert can move the strings and leave earlier pointers dangling.
      args.insert(args.begin(), VESKAR_LAB_INSTALL_STEP);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      // execv finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      // Reached only when execv fails, as it does not return on success. 127 is what shells report
      // for a command that could not be run.
      return 127;
    });
    return child.wait();
  };
  EXPECT_EQ(runProgram({"--installer=/tmp/evil"}), static_cast<int>(S::usage));
  EXPECT_FALSE(installer.ran());
  // The exit status is the StepStatus value itself.
  EXPECT_EQ(runProgram({}), static_cast<int>(S::installed));
  EXPECT_EQ(installer.installed(), newest);
}
#endif

}  // namespace
}  // namespace veskar::update_step
