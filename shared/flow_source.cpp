// Case names of the flow signer, as log lines show them.
#include "shared/flow_source.h"

namespace veskar {

std::string_view FlowSigner::caseName() const {
  switch (kind) {
    case Kind::team:
      return "team";
    case Kind::apple:
      return "apple";
    case Kind::unverified:
      break;
  }
  return "unverified";
}

}  // namespace veskar
