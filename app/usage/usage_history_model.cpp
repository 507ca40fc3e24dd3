// Figures are recomputed from the held ledger whenever it, the time or the calendar moves; the
// selection is kept as a date so it stays on its day when the window shifts.
#include "app/usage/usage_history_model.h"

#include <QDate>

#include "app/texts/date_texts.h"
#include "app/ui/l10n.h"
#include "app/usage/byte_count_format.h"

namespace veskar {

namespace {

QString amountText(std::uint64_t count) {
  return byte_count_format::amount(count);
}

// Goes through the calendar's own year, month and day, so labels follow its time zone and not the
// system's. A date the calendar cannot convert becomes an invalid QDate.
QDate civilDate(const Calendar& calendar, Date date) {
  auto civil = calendar.civilDay(date);
  return civil ? QDate(civil->year, civil->month, civil->day) : QDate();
}

QString localized(const char* key, const QVariantList& args = {}) {
  return ui::L10n::instance()->string(QString::fromUtf8(key), args);
}

}  // namespace

// The store and clock are not owned and must outlive the model. The file is not read here: until
// refresh() or setLedger() runs, the points come from an empty ledger.
UsageHistoryModel::UsageHistoryModel(UsageHistoryStore* store, const Clock& clock,
                                     Calendar calendar, QObject* parent)
    : QObject(parent),
      store_(store),
      clock_(clock),
      calendar_(std::move(calendar)),
      now_(clock.now()) {
  recompute(true);
}

void UsageHistoryModel::refresh() {
  // The time is taken before the file is compared, so a new day is noticed even when the ledger is
  // unchanged.
  now_ = clock_.now();
  if (store_) {
    UsageLedger read = store_->read();
    if (!(read == ledger_)) {
      ledger_ = std::move(read);
      recompute(true);
      return;
    }
  }
  recompute(false);
}

// refresh() stays silent when neither ledger nor points moved, so dropping a selection needs its
// own signal. When both happen, changed goes out twice.
void UsageHistoryModel::opened() {
  const bool hadSelection = selected_.has_value();
  selected_.reset();
  refresh();
  if (hadSelection) Q_EMIT changed();
}

void UsageHistoryModel::clearHistory() {
  // Dropped before the refresh, so listeners to its signal do not see the old selection over the
  // cleared days. The signal at the end covers a refresh that found nothing new.
  selected_.reset();
  if (store_) store_->clear();
  refresh();
  Q_EMIT changed();
}

// An index outside the points clears the selection, which is how -1 works.
void UsageHistoryModel::select(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= points_.size()) {
    selected_.reset();
  } else {
    selected_ = points_[static_cast<std::size_t>(index)].date;
  }
  Q_EMIT changed();
}

// Lasts until the next refresh(), which takes the time from the clock again.
void UsageHistoryModel::setNow(Date now) {
  now_ = now;
  recompute(false);
}

void UsageHistoryModel::setCalendar(Calendar calendar) {
  calendar_ = std::move(calendar);
  // Forced, because the tiles and date labels are worked out from the calendar on each read and
  // can differ even when the points compare equal.
  recompute(true);
}

// With a store present, the next refresh() replaces this ledger if the file holds a different one.
void UsageHistoryModel::setLedger(UsageLedger ledger) {
  ledger_ = std::move(ledger);
  recompute(true);
}

// Points carry their dates, so a day change counts as a difference even without traffic. A changed
// ledger is always announced: a day older than the chart alters no point but can alter
// hasTraffic() or the month's figure.
void UsageHistoryModel::recompute(bool ledgerChanged) {
  auto points = usage_history::points(ledger_, now_, calendar_);
  // The 30-second refresh redraws nothing while neither the file nor the day moved.
  if (!ledgerChanged && points == points_) return;
  points_ = std::move(points);
  Q_EMIT changed();
}

// Gives nothing when the selected day has left the chart's window. The header and legend then fall
// back to totals, though the stored date remains.
std::optional<UsagePoint> UsageHistoryModel::selectedPoint() const {
  auto index = usage_history::selectedIndex(points_, selected_, calendar_);
  if (!index) return std::nullopt;
  return points_[*index];
}

int UsageHistoryModel::selectedIndex() const {
  auto index = usage_history::selectedIndex(points_, selected_, calendar_);
  return index ? static_cast<int>(*index) : -1;
}

// The spoken value reuses the three formatted amounts, so it always agrees with the visible ones.
QVariantMap UsageHistoryModel::tile(const QString& title, const UsageLedger::Day& day) const {
  QString total = amountText(day.totalBytes());
  QString down = amountText(day.rxBytes);
  QString up = amountText(day.txBytes);
  return {{QStringLiteral("title"), title},
          {QStringLiteral("total"), total},
          {QStringLiteral("download"), down},
          {QStringLiteral("upload"), up},
          {QStringLiteral("accessibleValue"),
           localized("%@ in total, %@ downloaded, %@ uploaded", {total, down, up})}};
}

// Read from the ledger and not from the last chart point, so it does not depend on the chart's
// window.
QVariantMap UsageHistoryModel::today() const {
  return tile(localized("Today"), usage_history::today(ledger_, now_, calendar_));
}

QVariantMap UsageHistoryModel::month() const {
  return tile(localized("This Month"), usage_history::monthTotal(ledger_, now_, calendar_));
}

QVariantList UsageHistoryModel::bars() const {
  QVariantList out;
  for (const auto& p : points_) {
    QString date = i18n::dateText(civilDate(calendar_, p.date), QStringLiteral("MMMMd"));
    // The chart reads these as doubles, which are exact up to 2^53 bytes; the texts below are
    // formatted from the full integer counts.
    out.push_back(QVariantMap{
        {QStringLiteral("rx"), static_cast<double>(p.rx)},
        {QStringLiteral("tx"), static_cast<double>(p.tx)},
        {QStringLiteral("label"), date},
        {QStringLiteral("downloadValue"), localized("%@ downloaded", {amountText(p.rx)})},
        {QStringLiteral("uploadValue"), localized("%@ uploaded", {amountText(p.tx)})}});
  }
  return out;
}

QVariantList UsageHistoryModel::axisMarks() const {
  QVariantList out;
  for (std::size_t i : usage_history::axisPositions(points_.size())) {
    // The index is a position in bars(), which is built from the same points in the same order.
    out.push_back(QVariantMap{
        {QStringLiteral("index"), static_cast<int>(i)},
        {QStringLiteral("text"),
         i18n::dateText(civilDate(calendar_, points_[i].date), QStringLiteral("MMMd"))}});
  }
  return out;
}

QString UsageHistoryModel::headerTitle() const {
  auto point = selectedPoint();
  if (!point) return localized("Total");
  return i18n::dateText(civilDate(calendar_, point->date), QStringLiteral("EEEEMMMd"));
}

QString UsageHistoryModel::headerAmount() const {
  auto point = selectedPoint();
  if (point) return amountText(usage_history::saturating_add(point->rx, point->tx));
  // Without a selection the amount covers the chart's days only, not older days in the ledger.
  return amountText(usage_history::totals(points_).sum());
}

// Follows the same choice as headerAmount(), so this and legendUpload() are the two parts of the
// amount shown there.
QString UsageHistoryModel::legendDownload() const {
  auto point = selectedPoint();
  return amountText(point ? point->rx : usage_history::totals(points_).rx);
}

QString UsageHistoryModel::legendUpload() const {
  auto point = selectedPoint();
  return amountText(point ? point->tx : usage_history::totals(points_).tx);
}

}  // namespace veskar
