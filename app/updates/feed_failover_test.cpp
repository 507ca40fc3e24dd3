// The update feed choice: lapse of a mirror choice, the mirror URL check, loading the stored
// choice and the flip on feed failures only.
#include "app/updates/feed_failover.h"

#include <gtest/gtest.h>

#include "app/updates/app_updater.h"
#include "platform/info.h"
#include "platform/testing/temp_dir.h"

namespace veskar::app {
namespace {

using Feed = UpdateFeedSelector::Feed;
// Tests the feed choice at three levels: UpdateFeedSelector alone, FeedFailover over stored keys,
// and AppUpdater over information values. The fail-over tests write the two keys, build a
// FeedFailover that loads them, make one call and read the keys back through the fixture's own
// Defaults. Time stands still at kNow unless a test advances the clock, so ages are exact to the
// second.
const Date kNow = Date::since1970(1'800'000'000);
const std::string kMirror = "https://mirror.example.net/feed";

// effectiveFeed returns a feed and may also rewrite the selector, so each case checks both the
// answer and the state left behind.
TEST(UpdateFeedSelectorTest, EffectiveFeedLapsesMirrorChoice) {
  struct Case {
    const char* name;
    UpdateFeedSelector before;
    Feed feed;
    UpdateFeedSelector after;
  };
  // The limit is 7 * 86400 = 604800 seconds: an age of 604799 keeps the mirror and 604800 ends it.
  // A date ahead of the clock ends it too, while a choice without a date does not lapse.
  const Case cases[] = {
      {"primary", {Feed::primary, std::nullopt}, Feed::primary, {Feed::primary, std::nullopt}},
      {"mirror without date",
       {Feed::mirror, std::nullopt},
       Feed::mirror,
       {Feed::mirror, std::nullopt}},
      {"just chosen", {Feed::mirror, kNow}, Feed::mirror, {Feed::mirror, kNow}},
      {"one second short",
       {Feed::mirror, kNow - 604799},
       Feed::mirror,
       {Feed::mirror, kNow - 604799}},
      {"seven days", {Feed::mirror, kNow - 604800}, Feed::primary, {Feed::primary, std::nullopt}},
      {"one second ahead", {Feed::mirror, kNow + 1}, Feed::primary, {Feed::primary, std::nullopt}},
  };
  for (const Case& c : cases) {
    // Works on a copy, because the call may change the selector and the cases are const.
    UpdateFeedSelector s = c.before;
    EXPECT_EQ(s.effectiveFeed(kNow), c.feed) << c.name;
    EXPECT_EQ(s, c.after) << c.name;
  }
}

// Only a lower-case https scheme followed by a host is accepted, and only while the mirror is the
// chosen feed. A port, path and query are allowed.
TEST(UpdateFeedSelectorTest, MirrorURLOnlyForHttpsWithHost) {
  struct Case {
    Feed feed;
    std::optional<std::string> mirror;
    bool given;
  };
  const Case cases[] = {
      {Feed::mirror, kMirror, true},
      {Feed::mirror, "https://mirror.example.net:8443/a/feed.json?x=1", true},
      {Feed::primary, kMirror, false},
      {Feed::mirror, std::nullopt, false},
      {Feed::mirror, "http://mirror.example.net/feed", false},
      {Feed::mirror, "HTTPS://mirror.example.net/feed", false},
      {Feed::mirror, "ftp://mirror.example.net/feed", false},
      {Feed::mirror, "https:///feed", false},
      {Feed::mirror, "https:feed", false},
      {Feed::mirror, "mirror.example.net/feed", false},
      {Feed::mirror, "https://mirror example/feed", false},
      {Feed::mirror, "", false},
  };
  for (const Case& c : cases) {
    std::optional<std::string> url = UpdateFeedSelector::mirrorURL(c.feed, c.mirror);
    // The expected value is the input itself, so an accepted URL must come back unchanged, without
    // normalising.
    EXPECT_EQ(url, c.given ? c.mirror : std::nullopt) << c.mirror.value_or("(none)");
  }
}

class FeedFailoverTest : public ::testing::Test {
 protected:
  std::optional<std::string> storedFeed() const { return defaults.string(FeedFailover::feedKey); }
  // Read as a plain Value, so that a missing key and a value of the wrong type can be told apart.
  std::optional<Value> storedSince() const { return defaults.object(FeedFailover::mirrorSinceKey); }
  // Without a date the date key is left alone, not removed, so a date stored earlier in the same
  // test would remain.
  void store(Feed feed, std::optional<Date> since) {
    defaults.set(FeedFailover::feedKey, Value(UpdateFeedSelector::rawValue(feed)));
    if (since) defaults.set(FeedFailover::mirrorSinceKey, Value(since->secondsSince1970()));
  }

  // Declared before defaults, whose initialiser needs the path; being destroyed in reverse order,
  // the folder also outlives them.
  testing::TempDir dir;
  Defaults defaults = Defaults::in(dir.path(), "standard");
  FixedClock clock{kNow};
};

TEST_F(FeedFailoverTest, LoadsOnlyExactMirrorAndDatesWithIt) {
  struct Case {
    const char* name;
    std::optional<Value> feed;
    std::optional<Value> since;
    UpdateFeedSelector loaded;
  };
  const Value date(kNow.secondsSince1970() - 60);
  // The date matters only beside an exact "mirror": "Mirror", "primary" and a boolean all load as
  // the primary without a date. A date that is not a number is dropped, but the mirror choice
  // stays.
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, {Feed::primary, std::nullopt}},
      {"mirror", Value("mirror"), std::nullopt, {Feed::mirror, std::nullopt}},
      {"mirror with date", Value("mirror"), date, {Feed::mirror, kNow - 60}},
      {"letter case", Value("Mirror"), date, {Feed::primary, std::nullopt}},
      {"primary drops date", Value("primary"), date, {Feed::primary, std::nullopt}},
      {"not a string", Value(true), date, {Feed::primary, std::nullopt}},
      {"date not a date", Value("mirror"), Value("yesterday"), {Feed::mirror, std::nullopt}},
  };
  for (const Case& c : cases) {
    // The cases share one store, so both keys are cleared to keep a case from seeing its
    // predecessor's values.
    defaults.remove(FeedFailover::feedKey);
    defaults.remove(FeedFailover::mirrorSinceKey);
    if (c.feed) defaults.set(FeedFailover::feedKey, *c.feed);
    if (c.since) defaults.set(FeedFailover::mirrorSinceKey, *c.since);
    // Looks at the selector straight after construction, before any call that could lapse or save
    // it.
    EXPECT_EQ(FeedFailover(kMirror, defaults, clock).selector(), c.loaded) << c.name;
  }
}

TEST_F(FeedFailoverTest, FeedQuestionStoresChoiceAndResetsLapsedMirror) {
  // With nothing stored the answer is none, meaning the engine's own feed, yet the question still
  // writes "primary" explicitly.
  EXPECT_EQ(FeedFailover(kMirror, defaults, clock).feedURLString(), std::nullopt);
  EXPECT_EQ(storedFeed(), "primary");
  EXPECT_EQ(storedSince(), std::nullopt);

  // Exactly seven days old: the question resets the choice and also removes the date from the
  // store.
  store(Feed::mirror, kNow - 604800);
  EXPECT_EQ(FeedFailover(kMirror, defaults, clock).feedURLString(), std::nullopt);
  EXPECT_EQ(storedFeed(), "primary");
  EXPECT_EQ(storedSince(), std::nullopt);

  store(Feed::mirror, kNow - 604799);
  EXPECT_EQ(FeedFailover(kMirror, defaults, clock).feedURLString(), kMirror);
  // The stored date is still the original one, so asking for the feed does not extend the mirror's
  // period.
  EXPECT_EQ(storedSince(), Value((kNow - 604799).secondsSince1970()));

  // A mirror URL that is not https: the engine reads its own feed while the choice stays.
  EXPECT_EQ(FeedFailover("http://mirror.example.net/feed", defaults, clock).feedURLString(),
            std::nullopt);
  EXPECT_EQ(storedFeed(), "mirror");
}

TEST_F(FeedFailoverTest, MirrorWithoutDateStaysUntilFeedFailure) {
  store(Feed::mirror, std::nullopt);
  FeedFailover failover(kMirror, defaults, clock);
  for (int day = 0; day < 3; ++day) {
    // Three steps of 30 days reach 90 days, far past the seven-day limit that a dated choice would
    // have.
    clock.advance(30 * 86400.0);
    EXPECT_EQ(failover.feedURLString(), kMirror);
  }
  // The failure flips the mirror back to the primary, for which feedURLString answers none.
  failover.cycleFinished(UpdateError{UpdateError::networkDomain, 7, "timed out"});
  EXPECT_EQ(failover.feedURLString(), std::nullopt);
  EXPECT_EQ(storedFeed(), "primary");
}

TEST_F(FeedFailoverTest, OnlyFeedFailuresFlipTheFeed) {
  struct Case {
    const char* domain;
    int code;
    bool flips;
  };
  // Domain and code count together: the feedUnavailable code under "other" flips nothing, and
  // neither does an engine code outside the two feed failures.
  const Case cases[] = {
      {UpdateError::engineDomain, UpdateError::feedUnavailable, true},
      {UpdateError::engineDomain, UpdateError::downloadFailed, true},
      {UpdateError::networkDomain, 0, true},
      {UpdateError::networkDomain, 404, true},
      {UpdateError::engineDomain, UpdateError::artifactMismatch, false},
      {UpdateError::engineDomain, UpdateError::installFailed, false},
      {UpdateError::engineDomain, UpdateError::cancelledByUser, false},
      {UpdateError::engineDomain, 1001, false},
      {"other", UpdateError::feedUnavailable, false},
  };
  for (const Case& c : cases) {
    // Adds the domain and code to the failure messages of all checks in this pass.
    SCOPED_TRACE(std::string(c.domain) + " " + std::to_string(c.code));
    const UpdateError error{c.domain, c.code, "test"};
    EXPECT_EQ(FeedFailover::isFeedFailure(error), c.flips);

    // From the primary: the mirror, dated now.
    defaults.remove(FeedFailover::feedKey);
    defaults.remove(FeedFailover::mirrorSinceKey);
    FeedFailover(kMirror, defaults, clock).cycleFinished(error);
    // Both keys were removed above, so finding "primary" after an error that flips nothing shows
    // that the choice is saved in every case.
    EXPECT_EQ(storedFeed(), c.flips ? "mirror" : "primary");
    EXPECT_EQ(storedSince(),
              c.flips ? std::optional(Value(kNow.secondsSince1970())) : std::nullopt);

    // From the mirror: straight back to the primary, date removed.
    store(Feed::mirror, kNow - 3600);
    // Reuses the store from the first half; store overwrites both keys here because a date is
    // given.
    FeedFailover(kMirror, defaults, clock).cycleFinished(error);
    EXPECT_EQ(storedFeed(), c.flips ? "primary" : "mirror");
    // An error that flips nothing keeps the date of an hour ago instead of renewing it to kNow.
    EXPECT_EQ(storedSince(),
              c.flips ? std::nullopt : std::optional(Value((kNow - 3600).secondsSince1970())));
  }
}

TEST_F(FeedFailoverTest, CycleWithoutErrorRewritesBothKeys) {
  store(Feed::mirror, kNow - 10);
  FeedFailover failover(kMirror, defaults, clock);
  // The keys vanish after the object has loaded them, so their return shows that cycleFinished
  // saves from memory, even without an error.
  defaults.remove(FeedFailover::feedKey);
  defaults.remove(FeedFailover::mirrorSinceKey);
  failover.cycleFinished(std::nullopt);
  EXPECT_EQ(storedFeed(), "mirror");
  EXPECT_EQ(storedSince(), Value((kNow - 10).secondsSince1970()));
}

TEST_F(FeedFailoverTest, AppUpdaterReadsMirrorFromInformationValues) {
  const struct {
    std::optional<Value> setting;
    std::optional<std::string> mirror;
  } cases[] = {
      // Information values merge and cannot be removed: absent first.
      {std::nullopt, std::nullopt},
      {Value(int64_t{3}), std::nullopt},
      {Value(kMirror), kMirror},
  };

  // The order of the cases matters: the number set in the second pass stays until the third
  // replaces it with the URL.
  for (const auto& c : cases) {
    ValueDictionary values;
    if (c.setting) values[AppUpdater::mirrorFeedURLInfoKey] = *c.setting;
    info::set_values(values);
    defaults.remove(FeedFailover::feedKey);
    defaults.remove(FeedFailover::mirrorSinceKey);
    // The updater reads the mirror URL once, in its constructor, so the information values must be
    // set before this line.
    AppUpdater updater(defaults, clock);
    // No engine is needed, as both calls go straight to the fail-over. The failure moves it from
    // the primary to the mirror, so the next answer is the configured URL, or none where the
    // setting is absent or a number.
    updater.updateCycleFinished(UpdateError{UpdateError::networkDomain, -1, "refused"});
    EXPECT_EQ(updater.feedURLString(), c.mirror);
  }
}

}  // namespace
}  // namespace veskar::app
