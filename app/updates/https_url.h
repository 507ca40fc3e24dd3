// The one URL form the updater fetches from: a literal "https" scheme and a host.
#pragma once

#include <string_view>

namespace veskar::app {

bool isHttpsURLWithHost(std::string_view text);

}  // namespace veskar::app
