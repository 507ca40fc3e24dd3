// The location picker's rows as a list model that announces each row that comes, goes, moves or
// changes, so the list keeps its scroll position and its open menus across a new latency, a
// favourite or an opened country.
#pragma once

#include <QAbstractListModel>
#include <vector>

#include "app/locations_ui/picker_rows.h"

namespace veskar {

class PickerListModel final : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role {
    keyRole = Qt::UserRole + 1,
    kindRole,
    relayIdRole,
    flagRole,
    titleRole,
    subtitleRole,
    badgeRole,
    favoriteRole,
    selectedRole,
    containsCurrentRole,
    expandedRole,
    nestedRole,
  };

  explicit PickerListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  const std::vector<picker_rows::Row>& rows() const { return rows_; }
  // Makes the list `next` (keys unique) by row removals, moves, inserts and data changes.
  void update(std::vector<picker_rows::Row> next);

 private:
  std::vector<picker_rows::Row> rows_;
};

}  // namespace veskar
