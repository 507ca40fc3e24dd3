// Built-in providers. The packet tunnel provider registers here once it is built.
#include "extension/providers.h"

namespace veskar::extension {

int register_providers(ne::ProviderRegistry& /*registry*/) {
  return 0;
}

}  // namespace veskar::extension
