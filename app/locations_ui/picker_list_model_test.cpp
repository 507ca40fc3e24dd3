// The picker's list model turns one list of rows into the next with the fewest row changes a view
// can follow: a new latency changes one row, an opened country inserts its relays, nothing ever
// resets the list.
#include "app/locations_ui/picker_list_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <string>
#include <utility>
#include <vector>

namespace veskar {
namespace {

using picker_rows::Kind;
using picker_rows::Row;

// Makes a relay row whose id equals its key. Without a latency it has no badge at all, rather than
// an unmeasured one.
Row row(const char* key, std::optional<std::int64_t> latency = std::nullopt) {
  Row r;
  r.kind = Kind::relay;
  r.key = QString::fromLatin1(key);
  r.id = r.key;
  if (latency) r.badge = RelayMetrics{latency};
  return r;
}

// The model's announcements, one line each: "changed 2", "inserted 3-5", "removed 1-1",
// "moved 4 to 0", "reset".
class Recorder {
 public:
  // The connections have no context object, so they last as long as the model. The model must not
  // be updated once the recorder is gone.
  explicit Recorder(PickerListModel& model) {
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [this](const QModelIndex& from, const QModelIndex& to) {
                       add("changed " + range(from.row(), to.row()));
                     });
    QObject::connect(
        &model, &QAbstractItemModel::rowsInserted,
        [this](const QModelIndex&, int first, int last) { add("inserted " + range(first, last)); });
    QObject::connect(
        &model, &QAbstractItemModel::rowsRemoved,
        [this](const QModelIndex&, int first, int last) { add("removed " + range(first, last)); });
    // `to` is the row before which the moved one lands. The model moves rows upwards, so it is
    // also the final position.
    QObject::connect(&model, &QAbstractItemModel::rowsMoved,
                     [this](const QModelIndex&, int first, int, const QModelIndex&, int to) {
                       add("moved " + std::to_string(first) + " to " + std::to_string(to));
                     });
    QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { add("reset"); });
  }
  // Empties the list as it returns it, so each step is compared with its own announcements alone.
  std::vector<std::string> take() { return std::exchange(seen_, {}); }

 private:
  // A single row prints as one number, so removing row 1 alone reads "removed 1".
  static std::string range(int first, int last) {
    return first == last ? std::to_string(first)
                         : std::to_string(first) + "-" + std::to_string(last);
  }
  void add(std::string line) { seen_.push_back(std::move(line)); }
  std::vector<std::string> seen_;
};

// The steps share one model, and each starts from the rows the previous one left. Reordering or
// dropping a step changes what the later ones announce.
TEST(PickerListModel, FollowsEachListWithRowChanges) {
  struct Step {
    const char* name;
    std::vector<Row> rows;
    std::vector<std::string> announced;
  };
  // In "recents reordered", removing 0-1 leaves fastest, de, us, us-nyc, us-lax; us then moves
  // from 2 to 1 and de needs nothing more. The key "favorite:us-lax" differs from "us-lax", so
  // both rows can stand in one list.
  const Step steps[] = {
      {"first rows", {row("fastest"), row("de"), row("us")}, {"inserted 0-2"}},
      {"a latency result", {row("fastest"), row("de", 40), row("us")}, {"changed 1"}},
      {"a country opened",
       {row("fastest"), row("de", 40), row("us"), row("us-nyc"), row("us-lax")},
       {"inserted 3-4"}},
      {"a favourite at the top",
       {row("section:favorites"), row("favorite:us-lax"), row("fastest"), row("de", 40), row("us"),
        row("us-nyc"), row("us-lax")},
       {"inserted 0-1"}},
      {"recents reordered",
       {row("fastest"), row("us"), row("de", 40), row("us-nyc"), row("us-lax")},
       {"removed 0-1", "moved 2 to 1"}},
      {"a country closed and a result",
       {row("fastest"), row("us", 90), row("de", 40)},
       {"removed 3-4", "changed 1"}},
      {"nothing new", {row("fastest"), row("us", 90), row("de", 40)}, {}},
      {"all gone", {}, {"removed 0-2"}},
  };
  PickerListModel model;
  // In this mode the tester logs broken model rules as warnings; the expectations below decide
  // whether the test passes.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
  // Connected before the first update, so the initial insert is recorded too.
  Recorder recorder(model);
  for (const Step& step : steps) {
    // update() takes its rows by value, so the step keeps its own for the comparison below.
    model.update(step.rows);
    EXPECT_EQ(recorder.take(), step.announced) << step.name;
    EXPECT_EQ(model.rows(), step.rows) << step.name;
  }
}

TEST(PickerListModel, RowsReadByRole) {
  PickerListModel model;
  Row country = row("country:us", 171);
  country.kind = Kind::country;
  country.id = QStringLiteral("us");
  country.title = QStringLiteral("United States");
  country.expanded = true;
  model.update({country, row("relay:us-nyc")});
  const QModelIndex first = model.index(0);
  // Finds the role number by name, as a view refers to it. An unknown name gives 0, for which
  // data() returns an invalid value.
  const auto role = [&](const char* name) {
    return model.data(first, model.roleNames().key(QByteArray(name)));
  };
  EXPECT_EQ(role("kind"), QStringLiteral("country"));
  // On a country row this role carries the country code.
  EXPECT_EQ(role("relayId"), QStringLiteral("us"));
  EXPECT_EQ(role("title"), QStringLiteral("United States"));
  EXPECT_EQ(role("expanded"), true);
  EXPECT_EQ(role("badge").toMap().value(QStringLiteral("text")), QStringLiteral("171 ms"));
  EXPECT_EQ(role("badge").toMap().value(QStringLiteral("tint")), QStringLiteral("orange"));
  // An invalid result means a missing badge and not a misspelt role, since the same name gave
  // values for the first row.
  EXPECT_FALSE(model.data(model.index(1), model.roleNames().key("badge")).isValid())
      << "never measured: no badge";
}

}  // namespace
}  // namespace veskar
