// The picker's list model: the difference between two lists of rows, by key.
#include "app/locations_ui/picker_list_model.h"

#include <QVariantMap>
#include <algorithm>
#include <set>

#include "app/home/location_rules.h"
#include "app/ui/l10n.h"

namespace veskar {

namespace {

// Without metrics the result is an invalid variant, meaning no badge. Metrics that hold no latency
// still give a badge, with "measured" false.
QVariant badgeValue(const std::optional<RelayMetrics>& metrics) {
  if (!metrics) return {};
  const latency_badge::Look look = latency_badge::look(metrics->latencyMs);
  // Indexed by the tint's enum value, so names and enumerators must keep the same order and a new
  // tint needs a name here.
  static const char* const tints[] = {"none", "green", "yellow", "orange"};
  QVariantMap badge{
      {QStringLiteral("text"), look.latencyText},
      {QStringLiteral("bars"), look.barsValue},
      {QStringLiteral("tint"), QString::fromLatin1(tints[static_cast<int>(look.tint)])},
      {QStringLiteral("measured"), metrics->latencyMs.has_value()},
  };
  // The source text takes a number only when there is a latency to put in it.
  badge.insert(QStringLiteral("label"),
               metrics->latencyMs
                   ? ui::tr_text(look.accessibilitySource, {qlonglong(*metrics->latencyMs)})
                   : ui::tr_text(look.accessibilitySource));
  return badge;
}

// The view gets names instead of enum numbers, so reordering Kind does not affect it.
QString kindName(picker_rows::Kind kind) {
  switch (kind) {
    case picker_rows::Kind::fastest:
      return QStringLiteral("fastest");
    case picker_rows::Kind::footer:
      return QStringLiteral("footer");
    case picker_rows::Kind::section:
      return QStringLiteral("section");
    case picker_rows::Kind::relay:
      return QStringLiteral("relay");
    case picker_rows::Kind::country:
      return QStringLiteral("country");
  }
  return {};
}

}  // namespace

// A flat list: a valid parent is one of the rows, and rows have no children.
int PickerListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant PickerListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const picker_rows::Row& row = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case keyRole:
      return row.key;
    case kindRole:
      return kindName(row.kind);
    case relayIdRole:
      return row.id;
    case flagRole:
      return row.flag;
    case titleRole:
      return row.title;
    case subtitleRole:
      return row.subtitle;
    case badgeRole:
      return badgeValue(row.badge);
    case favoriteRole:
      return row.favorite;
    case selectedRole:
      return row.selected;
    case containsCurrentRole:
      return row.containsCurrent;
    case expandedRole:
      return row.expanded;
    case nestedRole:
      return row.nested;
    default:
      return {};
  }
}

// Keep in step with Role and the switch in data(): a role missing here cannot be reached by name.
QHash<int, QByteArray> PickerListModel::roleNames() const {
  return {{keyRole, "key"},           {kindRole, "kind"},
          {relayIdRole, "relayId"},   {flagRole, "flag"},
          {titleRole, "title"},       {subtitleRole, "subtitle"},
          {badgeRole, "badge"},       {favoriteRole, "favorite"},
          {selectedRole, "selected"}, {containsCurrentRole, "containsCurrent"},
          {expandedRole, "expanded"}, {nestedRole, "nested"}};
}

// Works in two passes: drop the rows that are not wanted, then walk `next` from the front. Before
// each step i, the first i rows already equal those of `next`, so a position needs one of three
// things: a data change, a move up or an insert.
void PickerListModel::update(std::vector<picker_rows::Row> next) {
  std::set<QString> wanted;
  for (const auto& row : next) wanted.insert(row.key);

  // Rows that go, as runs, from the end so the earlier positions hold.
  for (int i = static_cast<int>(rows_.size()) - 1; i >= 0;) {
    if (wanted.count(rows_[static_cast<std::size_t>(i)].key)) {
      --i;
      continue;
    }
    const int last = i;
    while (i >= 0 && !wanted.count(rows_[static_cast<std::size_t>(i)].key)) --i;
    // Both ends are inclusive here, while erase() takes an exclusive end. With rows a, b, c and
    // only a wanted, last is 2 and i stops at 0, so rows 1 to 2 go.
    beginRemoveRows({}, i + 1, last);
    rows_.erase(rows_.begin() + i + 1, rows_.begin() + last + 1);
    endRemoveRows();
  }

  // Built after the removals, so it holds just the keys that stay. Inserted keys need not be
  // added, because unique keys are not looked up twice.
  std::set<QString> present;
  for (const auto& row : rows_) present.insert(row.key);
  // Stores the new row before announcing it, so a view that reads at once gets the new values. An
  // equal row is left alone and stays silent.
  const auto changeTo = [this](std::size_t i, picker_rows::Row& row) {
    if (rows_[i] == row) return;
    rows_[i] = std::move(row);
    const QModelIndex at = index(static_cast<int>(i));
    Q_EMIT dataChanged(at, at);
  };

  for (std::size_t i = 0; i < next.size(); ++i) {
    if (i < rows_.size() && rows_[i].key == next[i].key) {
      changeTo(i, next[i]);
      continue;
    }
    if (present.count(next[i].key)) {
      // Further down: move it up here.
      const auto from = std::find_if(rows_.begin() + static_cast<std::ptrdiff_t>(i), rows_.end(),
                                     [&](const auto& row) { return row.key == next[i].key; });
      // The search succeeds because the rows before i hold other keys, and j is greater than i
      // because row i did not match.
      const int j = static_cast<int>(from - rows_.begin());
      beginMoveRows({}, j, j, {}, static_cast<int>(i));
      // Lifts row j to i and shifts the rows between down by one, keeping their order. From
      // fastest, de, us to fastest, us, de, row 2 moves to 1 and de then matches at 2.
      std::rotate(rows_.begin() + static_cast<std::ptrdiff_t>(i), from, from + 1);
      endMoveRows();
      changeTo(i, next[i]);
      continue;
    }
    // A run of new rows.
    std::size_t end = i;
    while (end < next.size() && !present.count(next[end].key)) ++end;
    // Neighbouring new rows go in as one announcement: two relays after three existing rows are
    // inserted as 3 to 4.
    beginInsertRows({}, static_cast<int>(i), static_cast<int>(end - 1));
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(i),
                 std::make_move_iterator(next.begin() + static_cast<std::ptrdiff_t>(i)),
                 std::make_move_iterator(next.begin() + static_cast<std::ptrdiff_t>(end)));
    endInsertRows();
    // The loop's own increment then continues at `end`, past the rows just placed.
    i = end - 1;
  }
}

}  // namespace veskar
