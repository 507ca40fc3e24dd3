// The usage history screen's model: the ledger read from the shared usage file, the figures of
// the day-by-day view, the chart's selected day and the clearing of the history.
#pragma once

#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariantList>

#include "app/usage/usage_history_rules.h"
#include "platform/calendar.h"
#include "platform/clock.h"
#include "shared/usage_history_store.h"

namespace veskar {

class UsageHistoryModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the application")
  Q_PROPERTY(bool hasTraffic READ hasTraffic NOTIFY changed)
  // Tiles: {title, total, download, upload, accessibleValue}.
  Q_PROPERTY(QVariantMap today READ today NOTIFY changed)
  Q_PROPERTY(QVariantMap month READ month NOTIFY changed)
  // The chart: one {rx, tx, label} per day, oldest first; axis marks as {index, text}.
  Q_PROPERTY(QVariantList bars READ bars NOTIFY changed)
  Q_PROPERTY(QVariantList axisMarks READ axisMarks NOTIFY changed)
  Q_PROPERTY(int selectedIndex READ selectedIndex WRITE select NOTIFY changed)
  Q_PROPERTY(QString headerTitle READ headerTitle NOTIFY changed)
  Q_PROPERTY(QString headerAmount READ headerAmount NOTIFY changed)
  Q_PROPERTY(QString legendDownload READ legendDownload NOTIFY changed)
  Q_PROPERTY(QString legendUpload READ legendUpload NOTIFY changed)

 public:
  // `store` null: no file behind the model (previews set the ledger themselves).
  UsageHistoryModel(UsageHistoryStore* store, const Clock& clock,
                    Calendar calendar = Calendar::current(), QObject* parent = nullptr);

  // Reads the file; publishes only when the ledger changed.
  Q_INVOKABLE void refresh();
  // The screen opened: no day is selected, whatever the last visit picked; the file is read.
  Q_INVOKABLE void opened();
  // Forgets the selection, removes every stored day (the session mark stays) and reads again.
  Q_INVOKABLE void clearHistory();
  // The selected day by its position in the chart; -1 for none.
  void select(int index);
  // Moves the reference time (day change, time-zone change, each tick).
  void setNow(Date now);
  void setCalendar(Calendar calendar);
  void setLedger(UsageLedger ledger);
  const UsageLedger& ledger() const { return ledger_; }
  const std::vector<UsagePoint>& points() const { return points_; }

  bool hasTraffic() const { return usage_history::hasTraffic(ledger_); }
  QVariantMap today() const;
  QVariantMap month() const;
  QVariantList bars() const;
  QVariantList axisMarks() const;
  int selectedIndex() const;
  QString headerTitle() const;
  QString headerAmount() const;
  QString legendDownload() const;
  QString legendUpload() const;

 Q_SIGNALS:
  void changed();

 private:
  void recompute(bool ledgerChanged);
  std::optional<UsagePoint> selectedPoint() const;
  QVariantMap tile(const QString& title, const UsageLedger::Day& day) const;

  UsageHistoryStore* store_;
  const Clock& clock_;
  Calendar calendar_;
  Date now_;
  UsageLedger ledger_;
  std::vector<UsagePoint> points_;
  std::optional<Date> selected_;
};

}  // namespace veskar
