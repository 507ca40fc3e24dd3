// Relay naming.
#include "app/home/relay_info.h"

#include <QHash>
#include <QStringList>
#include <charconv>

#include "app/texts/app_texts.h"

namespace veskar {
namespace {

// Distance from an ASCII capital letter to its regional indicator symbol (U+1F1E6 for "A").
constexpr char32_t kRegionalIndicatorOffset = 127397;

// Empty pieces are dropped, so "us--nyc-1-" splits into us, nyc and 1, just as "us-nyc-1" does.
QStringList piecesOf(const QString& id) {
  return id.split(u'-', Qt::SkipEmptyParts);
}

// Built on the first call and shared afterwards. Returning a reference lets cityName compare
// iterators of one and the same table.
const QHash<QString, QString>& cityTable() {
  static const QHash<QString, QString> table = {
      {"nyc", "New York"}, {"lax", "Los Angeles"}, {"sjc", "San Jose"},
      {"chi", "Chicago"},  {"mia", "Miami"},       {"sea", "Seattle"},
      {"dal", "Dallas"},   {"tor", "Toronto"},     {"fra", "Frankfurt"},
      {"ber", "Berlin"},   {"ams", "Amsterdam"},   {"lon", "London"},
      {"par", "Paris"},    {"sto", "Stockholm"},   {"zrh", QString::fromUtf8("Zürich")},
      {"mad", "Madrid"},   {"tyo", "Tokyo"},       {"osa", "Osaka"},
      {"sel", "Seoul"},    {"sgp", "Singapore"},   {"hkg", "Hong Kong"},
      {"tpe", "Taipei"},   {"syd", "Sydney"},      {"sao", QString::fromUtf8("São Paulo")},
  };
  return table;
}

}  // namespace

// The lookup is case-sensitive: "nyc" is found, "NYC" is not.
std::optional<QString> cityName(const QString& code) {
  auto it = cityTable().find(code);
  if (it == cityTable().end()) return std::nullopt;
  return *it;
}

RelayInfo::RelayInfo(const QString& relayId) : id(relayId) {
  const QStringList pieces = piecesOf(relayId);
  if (!pieces.isEmpty()) countryCode = pieces[0].toUpper();
  if (pieces.size() > 1) {
    if (auto name = cityName(pieces[1])) {
      city = i18n::shownText(*name);
    } else {
      // An unknown code stays visible in capitals, so "us-xyz-1" shows XYZ.
      city = pieces[1].toUpper();
    }
  }
}

std::optional<std::int64_t> RelayInfo::number() const {
  const QStringList pieces = piecesOf(id);
  if (pieces.isEmpty()) return std::nullopt;
  // The view below points into this array, which must therefore outlive the parsing.
  const QByteArray last = pieces.last().toUtf8();
  std::string_view text(last.constData(), static_cast<std::size_t>(last.size()));
  // from_chars accepts a minus sign but no plus sign, so one leading plus is removed first.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole piece must be a number that fits: "003" gives 3, while "x1" and a value beyond 64
  // bits give nothing.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

QString RelayInfo::flag() const {
  QString out;
  for (char32_t c : countryCode.toUcs4()) {
    // "S" is 83, and 83 + 127397 = 127480, which is U+1F1F8. Two such symbols in a row are drawn
    // as a flag.
    const char32_t shifted = c + kRegionalIndicatorOffset;
    if (shifted > 0x10FFFF || (shifted >= 0xD800 && shifted <= 0xDFFF)) continue;
    out.append(QString::fromUcs4(&shifted, 1));
  }
  return out;
}

}  // namespace veskar
