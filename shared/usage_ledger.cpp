// Usage ledger: recording, distribution over days, pruning, queries and the file form.
#include "shared/usage_ledger.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "shared/json_fields.h"

namespace veskar {

using json_fields::json;

namespace {

// Ceiling at which byte totals stick instead of wrapping round.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Compares before adding, because the sum itself could wrap: with b = 10, any a above kMax - 10
// gives kMax. The subtraction cannot underflow.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

// floor(fraction * amount) in double precision, within 0..amount's range.
std::uint64_t share_of(double fraction, std::uint64_t amount) {
  double v = std::floor(fraction * static_cast<double>(amount));
  // Written as a negation so that NaN gives 0 as well as negative values do.
  if (!(v > 0)) return 0;
  // The limit is 2^64. kMax itself rounds up to it as a double, and converting a double that large
  // to a 64-bit integer is undefined.
  if (v >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::uint64_t UsageLedger::Day::totalBytes() const {
  return saturating_add(rxBytes, txBytes);
}

// Zero-padded keys sort as text in date order. Entries with equal keys keep their given order and
// are not merged.
UsageLedger::UsageLedger(std::vector<Day> d, std::optional<Mark> m)
    : days(std::move(d)), mark(std::move(m)) {
  std::stable_sort(days.begin(), days.end(),
                   [](const Day& a, const Day& b) { return a.day < b.day; });
}

// A ledger whose days all hold zero bytes counts as empty, as does one with no days; the mark
// plays no part.
bool UsageLedger::isEmpty() const {
  return std::all_of(days.begin(), days.end(), [](const Day& d) { return d.totalBytes() == 0; });
}

// A date the calendar cannot convert gets the key 0000-00-00, which sorts before ordinary dates.
std::string UsageLedger::key(Date date, const Calendar& calendar) {
  auto civil = calendar.civilDay(date).value_or(CivilDay{0, 0, 0});
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", civil.year, civil.month, civil.day);
  return text;
}

// Splits at dashes and keeps only the pieces that are whole numbers, so empty or non-numeric
// pieces are skipped rather than refused. Exactly three numbers must remain: "2024--02-29" is
// accepted, "2024-02" is not.
std::optional<Date> UsageLedger::date(std::string_view key, const Calendar& calendar) {
  std::vector<int> numbers;
  std::size_t start = 0;
  while (start <= key.size()) {
    auto dash = key.find('-', start);
    auto part = key.substr(start, dash == std::string_view::npos ? dash : dash - start);
    if (!part.empty()) {
      int value = 0;
      auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
      if (ec == std::errc() && end == part.data() + part.size()) numbers.push_back(value);
    }
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (numbers.size() != 3) return std::nullopt;
  return calendar.startOfDay(CivilDay{numbers[0], numbers[1], numbers[2]});
}

void UsageLedger::add(const std::string& dayKey, std::uint64_t rx, std::uint64_t tx) {
  // A zero increment must not create a row for its day.
  if (rx == 0 && tx == 0) return;
  auto it = std::find_if(days.begin(), days.end(), [&](const Day& d) { return d.day == dayKey; });
  if (it != days.end()) {
    it->rxBytes = saturating_add(it->rxBytes, rx);
    it->txBytes = saturating_add(it->txBytes, tx);
    return;
  }
  // Inserting before the first later key keeps the days ascending without a new sort.
  auto at = std::find_if(days.begin(), days.end(), [&](const Day& d) { return d.day > dayKey; });
  days.insert(at, Day{dayKey, rx, tx});
}

void UsageLedger::distribute(std::uint64_t rx, std::uint64_t tx, Date from, Date to,
                             const Calendar& calendar) {
  // A long gap is cut to the last 90 days. The increment is not reduced; all of it is spread over
  // the shorter span.
  if (auto earliest = calendar.addingDays(to, -retentionDays); earliest && from < *earliest) {
    from = *earliest;
  }
  // With no time between the two dates there is nothing to divide by, so everything goes to the
  // day of the later reading.
  if (!(from < to)) {
    add(key(to, calendar), rx, tx);
    return;
  }
  struct Segment {
    std::string day;
    double seconds;
  };
  std::vector<Segment> segments;
  Date cursor = from;
  // Cuts the span at each start of day. Boundaries come from the calendar, not from steps of 86400
  // seconds, so days of unusual length get their true weight.
  while (cursor < to) {
    Date next = to;
    if (auto start = calendar.startOfDay(cursor)) {
      if (auto n = calendar.addingDays(*start, 1)) next = *n;
    }
    // Each step moves at least one second, so the loop ends even if the calendar returns a
    // boundary at or before the cursor, and no step goes past the end.
    Date end = std::min(std::max(next, cursor + 1), to);
    segments.push_back({key(cursor, calendar), end - cursor});
    cursor = end;
  }
  double total = to - from;
  std::uint64_t rxLeft = rx, txLeft = tx;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // The last day takes whatever rounding down left over, so the shares add up to the exact
    // increment. One byte over two equal halves gives 0 to the first day and 1 to the last.
    if (i + 1 == segments.size()) {
      add(segments[i].day, rxLeft, txLeft);
      break;
    }
    double fraction = segments[i].seconds / total;
    // Double arithmetic can round a large share upward; the cap keeps the subtraction below from
    // wrapping.
    std::uint64_t rxShare = std::min(share_of(fraction, rx), rxLeft);
    std::uint64_t txShare = std::min(share_of(fraction, tx), txLeft);
    add(segments[i].day, rxShare, txShare);
    rxLeft -= rxShare;
    txLeft -= txShare;
  }
}

// Turns a cumulative reading into an increment against the mark. A different session, or no mark,
// counts the full counters from the session's start.
void UsageLedger::record(const SessionUsage& usage, const std::string& session, Date sessionStart,
                         Date at, const Calendar& calendar) {
  std::uint64_t rx = usage.rxBytes, tx = usage.txBytes;
  Date from = sessionStart;
  if (mark && mark->session == session) {
    // If either counter fell, both are taken in full: after a mark of 1500 and 700, a reading of
    // 100 and 900 adds 100 and 900. The time span still begins at the mark.
    if (usage.rxBytes >= mark->rxBytes && usage.txBytes >= mark->txBytes) {
      rx = usage.rxBytes - mark->rxBytes;
      tx = usage.txBytes - mark->txBytes;
    }
    from = mark->at;
  }
  // The mark moves on every reading, even one that adds nothing, so idle time is not charged with
  // later traffic. It must come after the differences above are taken.
  mark = Mark{session, usage.rxBytes, usage.txBytes, at};
  if (rx != 0 || tx != 0) distribute(rx, tx, from, at, calendar);
  prune(at, calendar);
}

void UsageLedger::prune(Date now, const Calendar& calendar) {
  auto start = calendar.startOfDay(now);
  if (!start) return;
  // Today is one of the 90 days, so the cutoff lies 89 days back: pruning on 2024-03-31 keeps
  // 2024-01-02 and drops 2024-01-01. Days after today stay.
  auto cutoff = calendar.addingDays(*start, -(retentionDays - 1));
  if (!cutoff) return;
  std::string cutoffKey = key(*cutoff, calendar);
  std::erase_if(days, [&](const Day& d) { return d.day < cutoffKey; });
}

// A day without a row comes back as zeros under its own key, so callers need no missing case.
UsageLedger::Day UsageLedger::day(Date containing, const Calendar& calendar) const {
  std::string k = key(containing, calendar);
  for (const auto& d : days) {
    if (d.day == k) return d;
  }
  return Day{k, 0, 0};
}

UsageLedger::Day UsageLedger::total(Date start, Date end, const Calendar& calendar) const {
  Day sum{"", 0, 0};
  for (const auto& d : days) {
    auto at = date(d.day, calendar);
    // A row whose key is not a date is left out of the sum, and a day that begins exactly at the
    // end is excluded.
    if (!at || *at < start || !(*at < end)) continue;
    sum.rxBytes = saturating_add(sum.rxBytes, d.rxBytes);
    sum.txBytes = saturating_add(sum.txBytes, d.txBytes);
  }
  return sum;
}

// Gives one entry per day, oldest first, with the day of endingAt last. Only a day the calendar
// cannot compute is left out, which makes the result shorter than count.
std::vector<std::pair<Date, UsageLedger::Day>> UsageLedger::series(Date endingAt, int count,
                                                                   const Calendar& calendar) const {
  std::vector<std::pair<Date, Day>> out;
  if (count < 1) return out;
  auto start = calendar.startOfDay(endingAt);
  if (!start) return out;
  for (int i = count - 1; i >= 0; --i) {
    auto d = calendar.addingDays(*start, -i);
    if (!d) continue;
    out.emplace_back(*d, day(*d, calendar));
  }
  return out;
}

std::string UsageLedger::encode() const {
  json list = json::array();
  for (const auto& d : days) {
    list.push_back({{"day", d.day}, {"rxBytes", d.rxBytes}, {"txBytes", d.txBytes}});
  }
  json j = {{"days", std::move(list)}};
  // The mark's key is written only when there is a mark.
  if (mark) {
    j["mark"] = {{"session", mark->session},
                 {"rxBytes", mark->rxBytes},
                 {"txBytes", mark->txBytes},
                 {"at", mark->at.secondsSince2001()}};
  }
  return json_fields::dump(j);
}

// All or nothing: one malformed row or mark refuses the whole file, so no partial totals are
// returned. A null mark reads the same as an absent one.
std::optional<UsageLedger> UsageLedger::decode(std::span<const std::uint8_t> bytes) {
  json j = json_fields::parse(bytes);
  if (!j.is_object()) return std::nullopt;
  auto list = j.find("days");
  if (list == j.end() || !list->is_array()) return std::nullopt;
  UsageLedger out;
  for (const auto& item : *list) {
    if (!item.is_object()) return std::nullopt;
    auto day = json_fields::string(item, "day");
    auto rx = json_fields::u64(item, "rxBytes");
    auto tx = json_fields::u64(item, "txBytes");
    if (!day.value || !rx.value || !tx.value) return std::nullopt;
    out.days.push_back({*day.value, *rx.value, *tx.value});
  }
  if (auto m = j.find("mark"); m != j.end() && !m->is_null()) {
    if (!m->is_object()) return std::nullopt;
    auto session = json_fields::string(*m, "session");
    auto rx = json_fields::u64(*m, "rxBytes");
    auto tx = json_fields::u64(*m, "txBytes");
    auto at = json_fields::number(*m, "at");
    if (!session.value || !rx.value || !tx.value || !at.value) return std::nullopt;
    out.mark = Mark{*session.value, *rx.value, *tx.value, Date::since2001(*at.value)};
  }
  return out;
}

}  // namespace veskar
