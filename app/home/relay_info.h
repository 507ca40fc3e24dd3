// A relay as the screens name it: from an id such as "se-sto-2" the upper-case country code, the
// city's display name, the relay's number and the country's flag.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace veskar {

struct RelayInfo {
  QString id;
  QString countryCode;  // first piece of the id, upper-cased; empty without one
  QString city;         // the second piece's city name (translated), else that piece upper-cased

  explicit RelayInfo(const QString& relayId);
  bool operator==(const RelayInfo&) const = default;

  // The last piece of the id as a decimal number, if it is one.
  std::optional<std::int64_t> number() const;
  // Regional indicator symbols of the country code ("SE" gives the Swedish flag).
  QString flag() const;
};

// The English name of a city code of the table ("sto" -> "Stockholm"); nothing for other codes.
std::optional<QString> cityName(const QString& code);

}  // namespace veskar
