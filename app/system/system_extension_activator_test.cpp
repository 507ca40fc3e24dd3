// The activator against the fake backend: shared requests, the states the system's answers lead
// to, the once-per-launch replacement and the user texts of failures.
#include "app/system/system_extension_activator.h"

#include <gtest/gtest.h>

#include "app/runtime/app_clock.h"
#include "app/system/system_extension_notice.h"
#include "platform/sysext/testing/fake_backend.h"

namespace veskar {
namespace {

using Kind = SystemExtensionActivator::State::Kind;
using State = SystemExtensionActivator::State;
using sysext::ExtensionProperties;
using sysext::Version;
using Fake = sysext::testing::FakeBackend;

// Drives a real activator against a fake backend and checks its published state, its callers'
// results and the requests that reach the backend. The usual path is a call or a refresh, then an
// answer given through the fake, then `app::drainMainLoop()`, because the fake is handed
// `app::post` and what it delivers runs from the main loop. The fixture records state
// notifications in `states`. The later tests cover the rest of the chain without a display:
// backend errors to user texts, states to notice content, and the notice model following a live
// activator.
class ActivatorTest : public ::testing::Test {
 protected:
  explicit ActivatorTest(std::optional<Version> embedded = Version{"7", "1.2.0"}) {
    // The activator needs its delegate calls on the main thread; posting them also means an answer
    // takes effect only after the loop is drained.
    auto backend = std::make_unique<Fake>([](std::function<void()> b) { app::post(std::move(b)); });
    // Taken before the move, since the activator then owns the backend. The pointer is good only
    // as long as `activator` lives.
    fake = backend.get();
    activator = std::make_unique<SystemExtensionActivator>(std::move(backend), embedded);
    // Registering adds no entry by itself: the full list checked in the approval test begins with
    // activating, not unknown.
    activator->state.observe(
        [this](const State&) { states.push_back(activator->state.get().kind); });
  }

  // A caller of activate(); `result` holds its outcome once it resumed.
  struct Caller {
    // Needed beside `error`, which is empty both for a caller still waiting and for one that
    // succeeded.
    bool resumed = false;
    std::optional<SystemExtensionError> error;
  };
  // Starts the coroutine at once and lets it run up to its first suspension, so a call that has
  // nothing to wait for has resumed before this returns. The coroutine shares ownership of the
  // result, which is why tests may drop the returned pointer while the request is still open.
  std::shared_ptr<Caller> call() {
    auto caller = std::make_shared<Caller>();
    app::spawn([this, caller](app::CancelToken) -> QCoro::Task<> {
      auto error = co_await activator->activateExtension();
      caller->error = error;
      caller->resumed = true;
    });
    return caller;
  }

  // Sets only the version and the enabled flag, so a row that needs another condition, such as
  // uninstalling, adds it afterwards.
  static ExtensionProperties enabledCopy(Version v) {
    ExtensionProperties p;
    p.version = std::move(v);
    p.enabled = true;
    return p;
  }

  std::vector<Kind> states;
  Fake* fake = nullptr;
  // Declared last so that it is destroyed first, while `states`, which its observer writes to,
  // still exists.
  std::unique_ptr<SystemExtensionActivator> activator;
};

// Both calls come before any answer, so the second must join the first one's request, and a single
// finish must resume both. The third call comes after success and has to end without suspending.
TEST_F(ActivatorTest, TwoCallersShareOneRequestAndALaterCallAsksNothing) {
  auto first = call();
  auto second = call();
  app::drainMainLoop();
  ASSERT_EQ(fake->count(Fake::Kind::activation), 1u);
  EXPECT_EQ(activator->state.get().kind, Kind::activating);
  EXPECT_FALSE(first->resumed);

  fake->finish(fake->last(Fake::Kind::activation));
  app::drainMainLoop();
  EXPECT_TRUE(first->resumed && second->resumed);
  EXPECT_EQ(first->error, std::nullopt);
  EXPECT_EQ(second->error, std::nullopt);
  EXPECT_EQ(activator->state.get().kind, Kind::activated);

  auto third = call();
  EXPECT_TRUE(third->resumed);  // at once, without a request
  // Counts requests of every kind, so the third call may not even have asked for properties.
  EXPECT_EQ(fake->requests.size(), 1u);
}

// Walks through a refusal, a second request and a late joiner. The joiner must leave needsApproval
// standing instead of setting activating again, as the password dialog is still the thing the user
// has to act on.
TEST_F(ActivatorTest, ApprovalDuringActivationKeepsNeedsApprovalForALaterSubmission) {
  auto first = call();
  app::drainMainLoop();
  const auto request = fake->last(Fake::Kind::activation);
  fake->needsApproval(request);
  app::drainMainLoop();
  EXPECT_EQ(activator->state.get().kind, Kind::needsApproval);
  // The user dismisses the question: refused.
  fake->fail(request, sysext::sysext_error(sysext::ErrorCode::requestCanceled, "canceled"));
  app::drainMainLoop();
  // An assertion rather than an expectation, because the next line dereferences the error.
  ASSERT_TRUE(first->error);
  EXPECT_EQ(first->error->kind, SystemExtensionError::Kind::denied);
  EXPECT_EQ(activator->state.get(), State::denied(SystemExtensionText::denied));

  // Asked again while the system still waits for approval.
  auto second = call();
  app::drainMainLoop();
  fake->needsApproval(fake->last(Fake::Kind::activation));
  app::drainMainLoop();
  auto third = call();
  app::drainMainLoop();
  // One request for the first caller and one for the second; the third caller joined the second's.
  EXPECT_EQ(fake->count(Fake::Kind::activation), 2u);
  EXPECT_EQ(activator->state.get().kind, Kind::needsApproval);
  fake->finish(fake->last(Fake::Kind::activation));
  app::drainMainLoop();
  // The whole history, not just the end: had the third call reset the state, a further activating
  // would stand between the last needsApproval and activated.
  EXPECT_EQ(states, (std::vector<Kind>{Kind::activating, Kind::needsApproval, Kind::denied,
                                       Kind::activating, Kind::needsApproval, Kind::activated}));
  EXPECT_TRUE(second->resumed && third->resumed);
  EXPECT_EQ(third->error, std::nullopt);
}

// The equal pair is asked first, since it must leave activating in place and a state already at
// upgrading would hide that. Build 6 against 7 then moves the state, although the short versions
// agree. The answer is replace both times, so the comparison affects only what is shown.
TEST_F(ActivatorTest, ReplacementIsAlwaysAcceptedAndOnlyADifferentBuildShowsUpgrading) {
  call();
  app::drainMainLoop();
  const auto request = fake->last(Fake::Kind::activation);
  fake->askReplacement(request, Version{"7", "1.2.0"}, Version{"7", "1.2.0"});
  app::drainMainLoop();
  EXPECT_EQ(activator->state.get().kind, Kind::activating);
  fake->askReplacement(request, Version{"6", "1.2.0"}, Version{"7", "1.2.0"});
  app::drainMainLoop();
  EXPECT_EQ(activator->state.get().kind, Kind::upgrading);
  EXPECT_EQ(fake->replacementAnswers,
            (std::vector<sysext::ReplacementAction>{sysext::ReplacementAction::replace,
                                                    sysext::ReplacementAction::replace}));
}

// The rows share one activator, so each answer must overwrite the state left by the row before.
// Among several copies an enabled one wins over one awaiting approval, which wins over one that is
// merely present. A copy being uninstalled counts as absent even with its enabled flag set.
TEST_F(ActivatorTest, PropertiesAnswersSetTheStateUnlessAnActivationIsInFlight) {
  ExtensionProperties leaving = enabledCopy({"7", "1.2.0"});
  leaving.uninstalling = true;
  ExtensionProperties awaiting;
  awaiting.awaitingUserApproval = true;
  struct Row {
    const char* name;
    std::vector<ExtensionProperties> properties;
    State expected;
  };
  // The enabled copy has the packaged version on purpose: a different one would start a
  // replacement and put an activation in flight in the middle of the table.
  const Row rows[] = {
      {"nothing installed", {}, State::of(Kind::notInstalled)},
      {"only a copy being uninstalled", {leaving}, State::of(Kind::notInstalled)},
      {"present but refused", {ExtensionProperties{}}, State::denied(SystemExtensionText::denied)},
      {"awaiting approval", {ExtensionProperties{}, awaiting}, State::of(Kind::needsApproval)},
      {"enabled", {awaiting, enabledCopy({"7", "1.2.0"})}, State::of(Kind::activated)},
  };
  for (const auto& row : rows) {
    activator->refresh();
    // No drain is needed before this, as `refresh()` hands its request to the backend at once.
    fake->answerProperties(fake->last(Fake::Kind::properties), row.properties);
    app::drainMainLoop();
    EXPECT_EQ(activator->state.get(), row.expected) << row.name;
  }

  // The last row left the state at activated, yet this call still sends a request: only an
  // activation completed in this launch lets a call return early, not a properties answer.
  call();
  app::drainMainLoop();
  activator->refresh();
  // With nothing in flight this empty answer would give notInstalled, as in the first row. Here it
  // must not cover the progress of the activation.
  fake->answerProperties(fake->last(Fake::Kind::properties), {});
  app::drainMainLoop();
  EXPECT_EQ(activator->state.get().kind, Kind::activating);
  // The failure of a properties request is not the activation's.
  fake->fail(fake->last(Fake::Kind::properties),
             sysext::sysext_error(sysext::ErrorCode::unknown, "bus gone"));
  app::drainMainLoop();
  EXPECT_EQ(activator->state.get().kind, Kind::activating);
  // The state alone would not show that the request had been ended, so the flag is checked as
  // well.
  EXPECT_TRUE(activator->activationInFlight());
}

// Each row gets its own activator, because the replacement check is spent after the first answer
// and a shared one would test only the first row.
TEST_F(ActivatorTest, ALaunchWithADifferentRunningBuildReplacesItOnceThatLaunch) {
  struct Row {
    const char* name;
    std::vector<ExtensionProperties> properties;
    std::size_t activations;
  };
  // Enabled but without a version. It cannot be compared with the packaged build, so it must not
  // cause a replacement.
  ExtensionProperties unknownBuild;
  unknownBuild.enabled = true;
  // The last row has one copy equal to the packaged 7 / 1.2.0 and one with build 6: a single
  // differing copy is enough, and it leads to one activation, not one for each copy.
  const Row rows[] = {
      {"equal versions", {enabledCopy({"7", "1.2.0"})}, 0},
      {"running copy cannot say its build", {unknownBuild}, 0},
      {"short version differs", {enabledCopy({"7", "1.1.0"})}, 1},
      {"one of two differs", {enabledCopy({"7", "1.2.0"}), enabledCopy({"6", "1.2.0"})}, 1},
  };
  for (const auto& row : rows) {
    auto backend = std::make_unique<Fake>([](std::function<void()> b) { app::post(std::move(b)); });
    Fake* f = backend.get();
    SystemExtensionActivator a(std::move(backend), Version{"7", "1.2.0"});
    a.refresh();
    f->answerProperties(f->last(Fake::Kind::properties), row.properties);
    app::drainMainLoop();
    // A second answer in the same launch never asks again.
    a.refresh();
    f->answerProperties(f->last(Fake::Kind::properties), row.properties);
    app::drainMainLoop();
    // The count covers both answers, so a differing build must give 1 here, not 2.
    EXPECT_EQ(f->count(Fake::Kind::activation), row.activations) << row.name;
    // True for the rows with no activation too: the flag says that the comparison was made, not
    // that anything was replaced.
    EXPECT_TRUE(a.replacementCheckedThisLaunch()) << row.name;
  }
}

// The same fixture for a package whose own version is not known.
class UnreadableEmbeddedTest : public ActivatorTest {
 protected:
  UnreadableEmbeddedTest() : ActivatorTest(std::nullopt) {}
};

// The running 1 / 0.1 would differ from any ordinary packaged version, so only the lack of one can
// keep the count at zero. The check still counts as done for this launch.
TEST_F(UnreadableEmbeddedTest, NoPackagedBuildMeansNoReplacement) {
  activator->refresh();
  fake->answerProperties(fake->last(Fake::Kind::properties), {enabledCopy({"1", "0.1"})});
  app::drainMainLoop();
  EXPECT_EQ(fake->count(Fake::Kind::activation), 0u);
  EXPECT_TRUE(activator->replacementCheckedThisLaunch());
}

// The texts are written out here instead of taken from the constants, so that an edit to a
// constant shows up as a failure. The first row has a foreign domain, whose code must not be read
// as one of the backend's.
TEST(SystemExtensionErrorTest, SystemErrorsMapToTheUserTexts) {
  using sysext::ErrorCode;
  using EK = SystemExtensionError::Kind;
  struct Row {
    sysext::Error error;
    EK kind;
    std::string text;
  };
  const std::string denied =
      "Starting the VESKAR service wasn\u2019t allowed. Try again, or ask an administrator to "
      "start it.";
  // The system's own descriptions are never shown: they are in no language of the tables.
  const std::string failed = "The VESKAR service couldn\u2019t be started. Try again.";
  const Row rows[] = {
      {{"org.freedesktop.DBus.Error", 10, "bus says no"}, EK::other, failed},
      {sysext::sysext_error(ErrorCode::forbiddenBySystemPolicy, "x"), EK::denied, denied},
      {sysext::sysext_error(ErrorCode::requestCanceled, "x"), EK::denied, denied},
      {sysext::sysext_error(ErrorCode::authorizationRequired, "x"), EK::denied, denied},
      {sysext::sysext_error(ErrorCode::extensionNotFound, "not installed"), EK::other,
       "The VESKAR service isn\u2019t installed on this computer. Install VESKAR again, then try "
       "again."},
      {sysext::sysext_error(ErrorCode::unknown, "broke"), EK::other, failed},
  };
  for (const auto& row : rows) {
    auto mapped = SystemExtensionError::from(row.error);
    EXPECT_EQ(mapped.kind, row.kind) << row.error.code;
    EXPECT_EQ(mapped.errorDescription(), row.text) << row.error.code;
    // The connect path shows the same text.
    EXPECT_EQ(errorMessage(mapped.appError()), row.text) << row.error.code;
  }
}

// Tests the rule as a plain function, with no activator or model. The flag matters only for
// notInstalled and activated: unknown stays empty even with it on, and progress, approval and
// errors show with it off. Only denied offers the retry button.
TEST(SystemExtensionNoticeTest, EachStateShowsItsContent) {
  using C = SystemExtensionNoticeContent;
  using L = C::Layout;
  using T = C::Tone;
  struct Row {
    State state;
    bool showsInstalled;
    C expected;
  };
  const Row rows[] = {
      {State::of(Kind::unknown), true, C{}},
      {State::of(Kind::notInstalled), false, C{}},
      {State::of(Kind::notInstalled), true,
       C{L::label, "Starts on first connect", "arrow.down.circle", T::secondary, false}},
      {State::of(Kind::activating), false,
       C{L::progress, "Starting the VPN service\u2026", "", T::none, false}},
      {State::of(Kind::upgrading), false,
       C{L::progress, "Updating the VPN service\u2026", "", T::none, false}},
      {State::of(Kind::needsApproval), false,
       C{L::label, "Approve starting the VESKAR service in the password dialog to connect.",
         "lock.shield", T::yellow, false}},
      {State::of(Kind::activated), false, C{}},
      {State::of(Kind::activated), true,
       C{L::label, "Installed and running", "checkmark.circle.fill", T::green, false}},
      {State::denied("refused"), false, C{L::label, "refused", "hand.raised.fill", T::red, true}},
      {State::failed("broke"), false,
       C{L::label, "broke", "exclamationmark.triangle.fill", T::red, false}},
  };
  for (const auto& row : rows) {
    // The kind is a scoped enum and does not print by itself, hence the cast in the failure
    // message.
    EXPECT_EQ(C::of(row.state, row.showsInstalled), row.expected)
        << static_cast<int>(row.state.kind) << " " << row.showsInstalled;
  }
}

TEST_F(ActivatorTest, TheNoticeFollowsTheStateAndTryAgainActivatesAgain) {
  // Local to the test, so it is destroyed before the fixture's activator, which it refers to and
  // unsubscribes from.
  SystemExtensionNotice notice(*activator);
  int changes = 0;
  QObject::connect(&notice, &SystemExtensionNotice::changed, [&] { ++changes; });
  EXPECT_EQ(notice.layout(), "nothing");
  call();
  app::drainMainLoop();
  EXPECT_EQ(notice.layout(), "progress");
  fake->needsApproval(fake->last(Fake::Kind::activation));
  app::drainMainLoop();
  EXPECT_EQ(notice.tone(), "yellow");
  EXPECT_FALSE(notice.retryButton());
  // Pressed anyway while the request runs: it is not asked twice.
  notice.tryAgain();
  app::drainMainLoop();
  EXPECT_EQ(fake->count(Fake::Kind::activation), 1u);

  fake->fail(fake->last(Fake::Kind::activation),
             sysext::sysext_error(sysext::ErrorCode::forbiddenBySystemPolicy, "no"));
  app::drainMainLoop();
  EXPECT_EQ(notice.tone(), "red");
  EXPECT_TRUE(notice.retryButton());
  EXPECT_EQ(notice.buttonText(), "Try Again");
  // One change each for progress, approval and refusal. The press during the running request added
  // none.
  EXPECT_EQ(changes, 3);

  notice.tryAgain();
  app::drainMainLoop();
  // With the first request ended by the refusal, the same press now sends a new one.
  EXPECT_EQ(fake->count(Fake::Kind::activation), 2u);
  EXPECT_EQ(notice.layout(), "progress");
  fake->finish(fake->last(Fake::Kind::activation));
  app::drainMainLoop();
  EXPECT_EQ(activator->state.get().kind, Kind::activated);
  // The installed row is off by default, so activated gives empty content and the button goes away
  // with it.
  EXPECT_FALSE(notice.retryButton());
}

}  // namespace
}  // namespace veskar
