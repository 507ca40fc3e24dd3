// The location picker's list as flat rows: the Fastest Location row, favourites, recents and the
// country groups with their headers, each with its texts already looked up.
#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "app/home/latency_probe.h"
#include "app/home/location_rules.h"
#include "app/home/relay_info.h"

namespace veskar::picker_rows {

enum class Kind { fastest, footer, section, relay, country };

struct Row {
  Kind kind = Kind::relay;
  // Unique within one list and the same for the same row across lists ("favorite:relay:se-sto-1*"),
  // so a view can follow rows that come, go or change.
  QString key;
  QString id;  // the relay id; the country code for a country header
  QString flag;
  QString title;
  QString subtitle;
  std::optional<RelayMetrics> badge;  // no badge when absent
  bool favorite = false;
  bool selected = false;         // the checkmark (Fastest Location: automatic is on)
  bool containsCurrent = false;  // country header holding the chosen relay
  bool expanded = false;         // country header shown open
  bool nested = false;           // relay row inside an open country group
  bool operator==(const Row&) const = default;
};

struct Inputs {
  std::vector<RelayInfo> relays;
  QString current;
  QString query;
  bool automatic = true;
  QStringList favorites;
  QStringList recents;
  std::map<QString, RelayMetrics> metrics;
  std::optional<QString> fastest;  // the probe's fastest relay among `relays`
  bool measuring = false;
  std::set<QString> expanded;
  QLocale locale;
  location_order::CountryName countryName = location_order::countryDisplayName;
};

std::vector<Row> rows(const Inputs& in);

// "No Locations Available" without relays, "No Results" for a search that finds none, else empty.
QString emptyText(const Inputs& in);

}  // namespace veskar::picker_rows
