// The picker's model over sample relays: the latency pass bound to the open sheet, choices
// handed to the presenter, favourites and opened countries.
#include "app/locations_ui/location_picker_model.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QSignalSpy>

#include "app/locations_ui/location_picker_fixture.h"

namespace veskar {
namespace {

// Builds one picker fixture per test, with a connect stub in place of the network and time moved
// by hand. The stub counts connections as they start, and settle() lets them finish.
class LocationPickerModelTest : public ::testing::Test {
 protected:
  LocationPickerModelTest() {
    // The target map is read, extended by one relay and published again on each turn, so the
    // passes find a target for the sample relays.
    for (const QString& id : LocationPickerFixture::sampleRelays())
      fixture_.probeTargets.set([&] {
        auto targets = fixture_.probeTargets.get();
        targets[id] = {"127.0.0.1", 9};
        return targets;
      }());
  }

  // Every connection answers after one second on the manual clock.
  LatencyProbe::Connect connect() {
    // The count goes up before the sleep, so a test can see that a pass began without moving the
    // clock.
    return [this](ProbeTarget, app::CancelToken) -> QCoro::Task<std::optional<std::int64_t>> {
      ++connections_;
      co_await fixture_.clock().sleep(1);
      co_return 20;
    };
  }

  void settle() {
    // Time moves first: the sleeping connections have to be released before draining the loop can
    // carry their results through.
    fixture_.clock().advance(LatencyProbe::limitSeconds);
    app::drainMainLoop();
  }

  // QCoreApplication keeps a reference to argc, so the count is a member declared ahead of it.
  int argc_ = 0;
  QCoreApplication app_{argc_, nullptr};
  int connections_ = 0;
  // Declared last because its initializer calls connect(), whose lambda uses this object, and so
  // that it is destroyed before the application.
  LocationPickerFixture fixture_{LocationPickerFixture::sampleRelays(), {}, connect()};
};

TEST_F(LocationPickerModelTest, OpeningMeasuresOnlyWhileTheTunnelIsOff) {
  TunnelSnapshot on;
  on.phase = TunnelSnapshot::Phase::connected;
  fixture_.snapshot = on;
  fixture_.model().opened();
  settle();
  EXPECT_EQ(connections_, 0);
  EXPECT_TRUE(fixture_.probe().metrics.get().empty());
  // Ends the first opening, so the second one starts from a closed sheet.
  fixture_.model().closed();

  fixture_.snapshot = TunnelSnapshot{};
  fixture_.model().opened();
  // Read before settle(), while the connections still sleep on the manual clock.
  EXPECT_TRUE(fixture_.model().measuring());
  settle();
  EXPECT_EQ(connections_, LocationPickerFixture::sampleRelays().size());
  EXPECT_EQ(fixture_.probe().metrics.get().size(), std::size_t(connections_));
  EXPECT_FALSE(fixture_.model().measuring());
}

TEST_F(LocationPickerModelTest, ANewDirectoryRestartsThePassAndClosingCancelsIt) {
  fixture_.model().opened();
  // Taken straight after opening as the baseline: the two relays of the next list must add exactly
  // two.
  const int first = connections_;
  fixture_.relays = std::vector<std::string>{"se-sto-1", "de-fra-1"};
  app::drainMainLoop();
  EXPECT_EQ(connections_, first + 2) << "the new list is measured at once";
  fixture_.model().closed();
  // Runs the clock past the stub's one second, so a result from either cancelled pass would have
  // had time to show up.
  settle();
  EXPECT_TRUE(fixture_.probe().metrics.get().empty()) << "cancelled passes store nothing";

  fixture_.relays = std::vector<std::string>{"se-sto-1"};
  app::drainMainLoop();
  EXPECT_EQ(connections_, first + 2) << "no pass while the sheet is closed";
}

TEST_F(LocationPickerModelTest, ChoicesGoToThePresenterAndCloseTheSheet) {
  QSignalSpy dismissed(&fixture_.model(), &LocationPickerModel::dismissRequested);
  fixture_.model().choose("de-fra-2");
  fixture_.model().choose("");
  EXPECT_EQ(fixture_.chosen(), (QStringList{"de-fra-2", ""}));
  EXPECT_EQ(dismissed.count(), 2);
  EXPECT_TRUE(fixture_.store().automatic.get()) << "the picker itself writes no preference";
  EXPECT_TRUE(fixture_.store().recents.get().isEmpty());
}

TEST_F(LocationPickerModelTest, FavouritesSearchAndOpenedCountriesRedraw) {
  QSignalSpy changed(&fixture_.model(), &LocationPickerModel::changed);
  fixture_.model().toggleFavorite("se-sto-2");
  EXPECT_EQ(fixture_.store().favorites.get(), QStringList{"se-sto-2"});
  EXPECT_EQ(changed.count(), 1);

  fixture_.model().setExpanded("SE", true);
  fixture_.model().setExpanded("SE", true);
  EXPECT_EQ(changed.count(), 2) << "opening an open country changes nothing";
  fixture_.model().setQuery("sto");
  EXPECT_TRUE(fixture_.model().searching());

  // A new opening starts with an empty search and closed countries.
  fixture_.model().opened();
  EXPECT_EQ(fixture_.model().query(), "");
  for (const auto& row : fixture_.model().rowValues()) {
    if (row.kind == picker_rows::Kind::country) {
      EXPECT_FALSE(row.expanded) << row.id.toStdString();
    }
  }
  // Opening started a pass; closing cancels it before the fixture goes.
  fixture_.model().closed();
}

}  // namespace
}  // namespace veskar
