// The update engine against the lab feed server over https on loopback with a test CA: what a
// good feed yields, each way a feed or artifact is refused and with which code, and how the
// cycle's outcome moves the feed choice.
#include "app/updates/update_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "app/account/testing/account_test_support.h"
#include "app/updates/app_updater.h"
#include "lab/updates/feed_server.h"
#include "lab/updates/feed_signer.h"
#include "platform/base64.h"
#include "platform/info.h"
#include "platform/testing/temp_dir.h"

namespace veskar::app {
namespace {

using testing::run;
// The engines' manual clock starts here, and the feeds' expiry times are reckoned from it, so no
// test depends on the real date.
const Date kNow = Date::since1970(1'800'000'000);
constexpr std::int64_t kRunningBuild = 100;

// The content follows from the index alone, so a test can compare a whole package byte by byte
// without keeping a fixture file.
Bytes artifactBytes(std::size_t size, std::uint8_t salt = 0) {
  Bytes b(size);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 31 + salt);
  return b;
}

std::string text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Runs the event loop (network included) until `done` holds or ten seconds pass.
void waitUntil(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 10000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
}

// Public: the table of refusals arranges each case through it.
class UpdateEngineLabTest : public ::testing::Test {
 public:
  // The table tests call this again for each case to get a fresh server and a good feed. The
  // defaults, the cache folder and the recording vectors are members it leaves alone, so those
  // tests reset what matters to them.
  void SetUp() override {
    testing::ensureCoreApplication();
    auto started = lab::FeedServer::start();
    ASSERT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    server = std::move(started).value();
    // Must be set before publish(), because release() builds the package address from it.
    base = server->base_url();
    publish(12, kNow.secondsSince1970() + 86400, {release()});
    server->serve_bytes("/veskar_1.4.0.deb", text(artifact));
  }

  // The default build, 140, is above kRunningBuild and so counts as newer. The version text stays
  // 1.4.0 whatever the build, so tests tell releases apart by build.
  lab::FeedRelease release(std::int64_t build = 140) const {
    return {"1.4.0", build, base + "/veskar_1.4.0.deb", artifact};
  }

  void publish(std::uint64_t serial, double expires, const std::vector<lab::FeedRelease>& items,
               const std::string& path = "/feed.json") {
    server->serve_bytes(path, signer.envelope(signer.payload(serial, expires, items)),
                        "application/json");
  }

  // Takes the server's address and certificate as they are now, so it has to be called after
  // SetUp(). Only the fixture's signer is trusted. The callbacks record into the fixture, which
  // must outlive the engine.
  std::unique_ptr<UpdateEngine> makeEngine() {
    UpdateEngineConfig config;
    config.primaryFeedURL = base + "/feed.json";
    config.keys = {{signer.key_id(), signer.public_key()}};
    config.currentBuild = kRunningBuild;
    config.cacheDirectory = dir.path() / "cache";
    config.extraCaCertificates =
        QSslCertificate::fromData(QByteArray::fromStdString(server->ca_pem()));
    auto installer = [this](PackageHandOff handOff) -> QCoro::Task<std::optional<UpdateError>> {
      std::ifstream in(handOff.package, std::ios::binary);
      // Records every call, also one that is then refused, so a filled vector means that the
      // installer was reached and not that it succeeded. The package has to be read here, as the
      // engine deletes it when this task ends.
      installed.push_back(Bytes(std::istreambuf_iterator<char>(in), {}));
      handedFeeds.push_back(handOff.feed);
      // Sampled inside the installer call, which shows that the notice was up before the step and
      // not merely at some point.
      if (noticeSource) noticeAtInstall = noticeSource->automaticInstall();
      struct stat st {};
      ::stat(handOff.package.parent_path().c_str(), &st);
      cacheModes.push_back(st.st_mode & 0777);
      if (installSucceeds) co_return std::nullopt;
      co_return UpdateError{UpdateError::engineDomain, UpdateError::installRefused, "refused"};
    };
    auto approval = [this](UpdateItem item) -> QCoro::Task<bool> {
      // Recorded before answering, so a declined question counts as asked.
      asked.push_back(item);
      co_return approve;
    };
    return std::make_unique<UpdateEngine>(std::move(config), defaults, clock, installer, approval);
  }

  // Leaves userInitiated false, so for the report this check looks like one made by the schedule.
  std::optional<UpdateError> check(UpdateEngine& engine) { return run(engine.checkForUpdates()); }

  // Declared before the engines that deliver into them.
  std::vector<Bytes> installed;
  std::vector<std::string> handedFeeds;
  std::vector<unsigned> cacheModes;
  std::vector<UpdateItem> asked;
  bool installSucceeds = true;
  bool approve = true;
  bool automatic = false;
  // The updater's automatic-install notice when the installer was called.
  std::optional<std::string> noticeAtInstall;
  // Borrowed: a test points it at its updater and clears it before that updater goes away.
  AppUpdater* noticeSource = nullptr;

  veskar::testing::TempDir dir;
  // Kept in the test's own temporary folder, so engines made one after another in a test share the
  // serial, the last check and the automatic setting.
  Defaults defaults = Defaults::in(dir.path(), "standard");
  ManualAppClock clock{kNow};
  lab::FeedSigner signer{"k1"};
  Bytes artifact = artifactBytes(70000);
  std::unique_ptr<lab::FeedServer> server;
  std::string base;
};

TEST_F(UpdateEngineLabTest, NewerReleaseIsVerifiedAndHandedToTheInstaller) {
  auto engine = makeEngine();
  EXPECT_EQ(check(*engine), std::nullopt);
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0], artifact);
  // Compares with a newly built envelope, so it relies on the signer giving the same bytes for the
  // same payload each time.
  EXPECT_EQ(handedFeeds[0],
            signer.envelope(signer.payload(12, kNow.secondsSince1970() + 86400, {release()})))
      << "the signed feed as fetched, for the install step to check again";
  EXPECT_EQ(cacheModes[0], 0700u);
  ASSERT_TRUE(engine->offered());
  EXPECT_EQ(engine->offered()->build, 140);
  ASSERT_EQ(asked.size(), 1u);  // not automatic: the user was asked first
  // The folder remains but the package is gone, although the installer has read it: the cycle
  // cleans up after success as well.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "cache"));
  EXPECT_EQ(defaults.integer(UpdateEngine::lastSerialKey), 12);
  EXPECT_EQ(defaults.number(UpdateEngine::lastCheckKey), kNow.secondsSince1970());

  // Automatic installs ask nobody; the same feed again is no replay.
  engine->setAutomaticallyDownloadsUpdates(true);
  // The stored serial is now 12 and the feed still carries 12. Equal is accepted, only a lower
  // serial is refused.
  EXPECT_EQ(check(*engine), std::nullopt);
  EXPECT_EQ(installed.size(), 2u);
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(UpdateEngineLabTest, NothingNewerIsNoError) {
  // One item equal to the running build and one below it: the comparison is strict, so 100 against
  // 100 is no update.
  publish(12, kNow.secondsSince1970() + 86400, {release(kRunningBuild), release(90)});
  auto engine = makeEngine();
  EXPECT_EQ(check(*engine), std::nullopt);
  EXPECT_FALSE(engine->offered());
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(installed.empty());
}

TEST_F(UpdateEngineLabTest, RefusalsEndWithTheirCodes) {
  using E = UpdateError;
  const std::string engine = E::engineDomain;
  const std::string network = E::networkDomain;
  struct Case {
    const char* name;
    std::function<void(UpdateEngineLabTest&)> arrange;
    std::string domain;
    int code;
  };
  // Each case spoils one thing in an otherwise good setup, so the expected code can only come from
  // that change. The order follows the cycle: feed, package, approval, install step.
  const Case cases[] = {
      {"tampered feed",
       [](UpdateEngineLabTest& t) {
         // The signature of one payload over the bytes of another.
         const double expires = kNow.secondsSince1970() + 86400;
         // The envelope is signed for build 140. Swapping in the payload for build 999 while
         // keeping the signature leaves well-formed JSON whose signature no longer fits.
         const auto signedOne =
             nlohmann::json::parse(t.signer.envelope(t.signer.payload(12, expires, {t.release()})));
         const std::string other = t.signer.payload(12, expires, {t.release(999)});
         nlohmann::json forged = signedOne;
         forged["payload"] = base64_encode(Bytes(other.begin(), other.end()));
         t.server->serve_bytes("/feed.json", forged.dump());
       },
       engine, E::feedUnavailable},
      {"unknown signing key",
       [](UpdateEngineLabTest& t) {
         // The id k2 is not among the configured keys, so there is no key to check this feed with.
         lab::FeedSigner stranger("k2");
         t.server->serve_bytes("/feed.json", stranger.envelope(stranger.payload(
                                                 12, kNow.secondsSince1970() + 86400, {})));
       },
       engine, E::feedUnavailable},
      {"expired feed",
       [](UpdateEngineLabTest& t) { t.publish(12, kNow.secondsSince1970() - 1, {t.release()}); },
       engine, E::feedUnavailable},
      {"replayed older serial",
       [](UpdateEngineLabTest& t) {
         // The published feed has serial 12, one below the stored 13.
         t.defaults.set(UpdateEngine::lastSerialKey, Value(std::int64_t{13}));
       },
       engine, E::feedUnavailable},
      {"feed over 1 MiB",
       [](UpdateEngineLabTest& t) {
         // 1048577 bytes, one over the cap. The fetch ends with tooLarge, which feedFetchError()
         // turns into a fault of the feed rather than of the network.
         t.server->serve_bytes("/feed.json", std::string((1 << 20) + 1, ' '));
       },
       engine, E::feedUnavailable},
      {"feed missing",
       [](UpdateEngineLabTest& t) {
         // Here the status survives as the error's code, since feedFetchError() passes it on in
         // the network domain.
         t.server->serve("/feed.json", lab::error_response(404, "not_found"));
       },
       network, 404},
      {"feed redirected to http",
       [](UpdateEngineLabTest& t) {
         t.server->serve("/feed.json",
                         {302, "", {{"Location", "http://127.0.0.1:1/feed.json"}}, ""});
       },
       network, 0},
      {"tampered artifact",
       [](UpdateEngineLabTest& t) {
         Bytes changed = t.artifact;
         // One flipped bit leaves the length at 70000, so only the check of the content can notice
         // it.
         changed[500] ^= 1;
         t.server->serve_bytes("/veskar_1.4.0.deb", text(changed));
       },
       engine, E::artifactMismatch},
      {"artifact longer than declared",
       [](UpdateEngineLabTest& t) {
         // 70001 bytes against a declared 70000.
         t.server->serve_bytes("/veskar_1.4.0.deb", text(t.artifact) + "x");
       },
       engine, E::artifactMismatch},
      {"artifact shorter than declared",
       [](UpdateEngineLabTest& t) {
         // 69999 bytes: no chunk is too much, so the shortfall shows only when verifier.finish()
         // is asked at the end.
         t.server->serve_bytes("/veskar_1.4.0.deb", text(t.artifact).substr(1));
       },
       engine, E::artifactMismatch},
      {"artifact redirected to http",
       [](UpdateEngineLabTest& t) {
         // The same kind of redirect as for the feed, but package fetch failures are reported in
         // the engine's domain as downloadFailed, without the network code.
         t.server->serve("/veskar_1.4.0.deb",
                         {301, "", {{"Location", "http://127.0.0.1:1/veskar_1.4.0.deb"}}, ""});
       },
       engine, E::downloadFailed},
      {"artifact missing",
       [](UpdateEngineLabTest& t) {
         t.server->serve("/veskar_1.4.0.deb", lab::error_response(404, "not_found"));
       },
       engine, E::downloadFailed},
      {"declined by the user", [](UpdateEngineLabTest& t) { t.approve = false; }, engine,
       E::cancelledByUser},
      {"install step refused", [](UpdateEngineLabTest& t) { t.installSucceeds = false; }, engine,
       E::installRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The cases share their defaults. Without this the 13 stored by the replay case would make
    // every later feed with serial 12 fail as a replay.
    defaults.remove(UpdateEngine::lastSerialKey);
    installed.clear();
    approve = true;
    installSucceeds = true;
    // Runs after the resets, so its changes to approve and installSucceeds stand, and after
    // SetUp(), so it replaces what the new server serves.
    c.arrange(*this);
    auto engine = makeEngine();
    const std::optional<UpdateError> error = check(*engine);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, c.domain) << error->reason;
    EXPECT_EQ(error->code, c.code) << error->reason;
    // The installer may be reached only in the case where it refuses, and its fake records that
    // call too.
    EXPECT_TRUE(installed.empty() || !installSucceeds);
    // Cycles that end before the download do not create the folder, so it may be missing.
    if (std::filesystem::exists(dir.path() / "cache")) {
      EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "cache"));
    }
  }
}

// The person hears the answer to a check they asked for, and the outcome of every install; a
// scheduled check that installs nothing stays quiet. An automatic install says so before the
// step (and its password prompt) runs.
TEST_F(UpdateEngineLabTest, AnswersChecksThePersonAskedForAndInstalls) {
  using Kind = UpdateAnswer::Kind;
  using Reason = UpdateAnswer::Reason;
  const std::string running = info::string_value("CFBundleShortVersionString").value_or("");
  struct Case {
    const char* name;
    std::function<void(UpdateEngineLabTest&)> arrange;
    // Chooses the path of the check: through the updater as the person would, or directly on the
    // engine like a scheduled one. Not to be confused with the fixture's list of approval
    // questions.
    bool asked;
    std::optional<UpdateAnswer> expected;
  };
  const auto nothingNewer = [](UpdateEngineLabTest& t) {
    t.publish(12, kNow.secondsSince1970() + 86400, {t.release(kRunningBuild)});
  };
  const auto unreachable = [](UpdateEngineLabTest& t) {
    t.server->serve("/feed.json", lab::error_response(404, "not_found"));
  };
  const auto automaticInstalls = [](UpdateEngineLabTest& t) { t.automatic = true; };
  const Case cases[] = {
      {"nothing newer, asked", nothingNewer, true,
       UpdateAnswer{Kind::upToDate, Reason::none, running}},
      {"nothing newer, scheduled", nothingNewer, false, std::nullopt},
      {"feed unreachable, asked", unreachable, true,
       UpdateAnswer{Kind::checkFailed, Reason::unreachable, ""}},
      {"feed unreachable, scheduled", unreachable, false, std::nullopt},
      {"feed not verified, asked",
       [](UpdateEngineLabTest& t) {
         // Carries the trusted id but comes from a separate signer, so the key is found and the
         // refusal has to come from the signature.
         lab::FeedSigner stranger("k1");
         t.server->serve_bytes("/feed.json", stranger.envelope(stranger.payload(
                                                 12, kNow.secondsSince1970() + 86400, {})));
       },
       true, UpdateAnswer{Kind::checkFailed, Reason::unverifiedFeed, ""}},
      {"installed, asked", [](UpdateEngineLabTest&) {}, true,
       UpdateAnswer{Kind::installed, Reason::none, "1.4.0"}},
      {"installed automatically, scheduled", automaticInstalls, false,
       UpdateAnswer{Kind::installed, Reason::none, "1.4.0"}},
      {"refused by the install step, scheduled",
       [](UpdateEngineLabTest& t) {
         // Automatic, so approval is skipped and the cycle gets as far as the installer. As a
         // package was handed on, the answer is given even though nobody asked for the check.
         t.automatic = true;
         t.installSucceeds = false;
       },
       false, UpdateAnswer{Kind::notInstalled, Reason::unverifiedPackage, "1.4.0"}},
      {"declined, asked", [](UpdateEngineLabTest& t) { t.approve = false; }, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    approve = true;
    installSucceeds = true;
    automatic = false;
    c.arrange(*this);
    // The engine's clock stands at kNow, so its schedule sleeps a full 86400 seconds and the only
    // cycle is the one the case starts.
    defaults.set(UpdateEngine::lastCheckKey, Value(kNow.secondsSince1970()));  // none scheduled
    const SystemClock wall;
    AppUpdater updater(defaults, wall);
    noticeSource = &updater;
    noticeAtInstall.reset();
    ASSERT_FALSE(updater.isConfigured());
    updater.start(makeEngine());
    EXPECT_TRUE(updater.isConfigured());
    // Set in every case, not just for true, because the shared defaults still hold the choice of
    // the case before.
    updater.setAutomaticallyDownloadsUpdates(automatic);
    std::vector<std::optional<std::string>> notices;
    QObject::connect(&updater, &AppUpdater::automaticInstallChanged,
                     [&] { notices.push_back(updater.automaticInstall()); });
    int answers = 0;
    QObject::connect(&updater, &AppUpdater::answered, [&] { ++answers; });
    if (c.asked) {
      updater.checkForUpdates();
      // The call does not hand back the cycle's outcome, so the test watches the report. A new
      // engine starts with userInitiated false, so true can only come from this check.
      waitUntil([&] { return updater.engine()->lastCycle().userInitiated; });
    } else {
      (void)check(*updater.engine());
    }
    EXPECT_EQ(updater.answer(), c.expected);
    // Counted apart from the answer itself, so a cycle that should stay quiet may not emit the
    // signal either, and one with an answer emits it once.
    EXPECT_EQ(answers, c.expected ? 1 : 0);
    if (automatic && !installed.empty()) {
      EXPECT_EQ(noticeAtInstall, "1.4.0") << "said before the install step ran";
      // The notice appears with the version and is withdrawn when the cycle is over, also when the
      // install step refused.
      EXPECT_EQ(notices, (std::vector<std::optional<std::string>>{"1.4.0", std::nullopt}));
    } else {
      EXPECT_TRUE(notices.empty());
    }
    noticeSource = nullptr;
  }
}

TEST_F(UpdateEngineLabTest, RedirectThatStaysHttpsIsFollowed) {
  // The relative Location resolves against the same https server, unlike the refused redirects
  // above, which lead to plain http.
  server->serve("/feed.json", {302, "", {{"Location", "/moved/feed.json"}}, ""});
  publish(12, kNow.secondsSince1970() + 86400, {release()}, "/moved/feed.json");
  auto engine = makeEngine();
  EXPECT_EQ(check(*engine), std::nullopt);
  EXPECT_EQ(installed.size(), 1u);
}

TEST_F(UpdateEngineLabTest, FeedFailuresSwitchFeedsAndACancelDoesNot) {
  publish(12, kNow.secondsSince1970() + 86400, {release()}, "/mirror.json");
  info::set_values({{AppUpdater::mirrorFeedURLInfoKey, Value(base + "/mirror.json")}});
  const SystemClock wall;
  AppUpdater updater(defaults, wall);
  updater.start(makeEngine());
  UpdateEngine& engine = *updater.engine();
  // No last check is stored, so the schedule starts a cycle as soon as the event loop runs.
  waitUntil([&] { return installed.size() == 1; });  // the first scheduled check
  ASSERT_EQ(server->requests(), std::vector<std::string>({"/feed.json", "/veskar_1.4.0.deb"}));

  approve = false;
  // The feed itself was read and accepted here, so declining must leave the choice on the primary.
  EXPECT_EQ(check(engine)->code, UpdateError::cancelledByUser);
  EXPECT_EQ(defaults.string(FeedFailover::feedKey), "primary");

  // Only the primary breaks. The mirror goes on serving the same signed feed, with the serial
  // already stored, which is accepted again.
  server->serve("/feed.json", lab::error_response(503, "unavailable"));
  EXPECT_EQ(check(engine)->domain, UpdateError::networkDomain);
  EXPECT_EQ(defaults.string(FeedFailover::feedKey), "mirror");
  approve = true;
  EXPECT_EQ(check(engine), std::nullopt);
  EXPECT_EQ(server->requests().back(), "/veskar_1.4.0.deb");
  // The last two requests are the mirror's feed and then the package, which shows that the switch
  // took effect in the very next cycle.
  EXPECT_EQ(server->requests()[server->requests().size() - 2], "/mirror.json");
  // The info values outlive the test, so the mirror's address is overwritten with something that
  // is not a string.
  info::set_values({{AppUpdater::mirrorFeedURLInfoKey, Value(std::int64_t{0})}});
}

TEST_F(UpdateEngineLabTest, UpdaterGoesAwayDuringACheck) {
  // A server that takes the connection and never answers.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.serverPort()) + "/feed";
  info::set_values({{AppUpdater::mirrorFeedURLInfoKey, Value(url)}});
  // Makes the updater choose the silent server, since makeEngine() always sets the lab server as
  // the primary feed.
  defaults.set(FeedFailover::feedKey, Value("mirror"));
  const SystemClock wall;
  auto updater = std::make_unique<AppUpdater>(defaults, wall);
  updater->start(makeEngine());
  // Both conditions are needed: a cycle is running and its connection has arrived, so the updater
  // goes away in the middle of a transfer and not before it.
  waitUntil([&] { return !updater->canCheckForUpdates() && silent.hasPendingConnections(); });
  ASSERT_FALSE(updater->canCheckForUpdates());
  updater.reset();
  // Gives anything still queued for the destroyed updater or engine a chance to run, so a late
  // callback would show up here.
  testing::settle();
  EXPECT_TRUE(installed.empty());
  EXPECT_EQ(defaults.string(FeedFailover::feedKey), "mirror");  // no cycle end was heard
  info::set_values({{AppUpdater::mirrorFeedURLInfoKey, Value(std::int64_t{0})}});
}

TEST_F(UpdateEngineLabTest, ChecksAfterStartWhenDueThenDaily) {
  defaults.set(UpdateEngine::lastCheckKey, Value(kNow.secondsSince1970() - 3600));
  // Valid for a week, because the clock moves on by 82800 + 86400 seconds in all. The usual
  // one-day feed would have expired before the second check.
  publish(12, kNow.secondsSince1970() + 7 * 86400, {release()});
  const SystemClock wall;
  AppUpdater updater(defaults, wall);
  std::vector<bool> canCheck;
  // Connected before start(), so the list also holds the change that starting brings.
  QObject::connect(&updater, &AppUpdater::canCheckForUpdatesChanged,
                   [&] { canCheck.push_back(updater.canCheckForUpdates()); });
  updater.start(makeEngine());
  testing::settle();
  EXPECT_TRUE(server->requests().empty());  // checked an hour ago
  EXPECT_TRUE(updater.canCheckForUpdates());

  // The remaining 82800 seconds, which lands exactly on the moment the check falls due.
  clock.advance(86400 - 3600);
  waitUntil([&] { return installed.size() == 1 && updater.canCheckForUpdates(); });
  EXPECT_EQ(installed.size(), 1u);
  // The first true comes before any cycle has run. The false and true after it are the start and
  // end of the single cycle.
  EXPECT_EQ(canCheck, std::vector<bool>({true, false, true}));

  // One second short of a day after the previous check, whose stored time is exact because the
  // manual clock stood still meanwhile. The single second added below makes the check due.
  clock.advance(86399);
  testing::settle();
  EXPECT_EQ(installed.size(), 1u);
  clock.advance(1);
  waitUntil([&] { return installed.size() == 2; });
  EXPECT_EQ(installed.size(), 2u);
}

}  // namespace
}  // namespace veskar::app
