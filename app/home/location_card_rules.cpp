// The location card's texts.
#include "app/home/location_card_rules.h"

namespace veskar::location_card {

// The subtitle and the spoken label reuse the name and country text resolved here, so what is
// shown and what is spoken cannot disagree.
Texts texts(const RelayInfo& relay, const QString& name, bool automatic,
            const std::optional<RelayMetrics>& metrics,
            const location_order::CountryName& country) {
  const QString countryText = country(relay.countryCode);
  Texts out;
  if (automatic) {
    out.title = {QStringLiteral("Fastest Location"), {}};
    // Arguments fill the placeholders in order, so the flag must stay first: flag, then "Stockholm
    // 1", then "Sweden".
    out.subtitle = {QStringLiteral("%@ %@, %@"), {relay.flag(), name, countryText}};
    out.accessibility.push_back(
        {QStringLiteral("Location: Fastest, currently %@, %@"), {name, countryText}});
  } else {
    out.title = {QStringLiteral("%@"), {name}};
    out.subtitle = {QStringLiteral("%@"), {countryText}};
    out.accessibility.push_back({QStringLiteral("Location: %@, %@"), {name, countryText}});
  }
  // The metrics can be absent, or present without a latency. Either way the spoken label keeps its
  // single location part.
  if (metrics && metrics->latencyMs)
    out.accessibility.push_back(
        {QStringLiteral("%lld milliseconds"), {qlonglong(*metrics->latencyMs)}});
  return out;
}

}  // namespace veskar::location_card
