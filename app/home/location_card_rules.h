// The location card's texts: its title, subtitle and spoken label, as keys with their arguments
// (a plain name is the key "%@" with the name as its argument).
#pragma once

#include <vector>

#include "app/home/home_rules.h"
#include "app/home/latency_probe.h"
#include "app/home/location_rules.h"
#include "app/home/relay_info.h"

namespace veskar::location_card {

struct Texts {
  home_rules::Text title;
  home_rules::Text subtitle;
  // Looked up one by one and joined with ", ".
  std::vector<home_rules::Text> accessibility;
  bool operator==(const Texts&) const = default;
};

Texts texts(const RelayInfo& relay, const QString& name, bool automatic,
            const std::optional<RelayMetrics>& metrics,
            const location_order::CountryName& country = location_order::countryDisplayName);

}  // namespace veskar::location_card
