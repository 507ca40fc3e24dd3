// The packaged build, from the project's version.
#include "platform/sysext/packaged_version.h"

namespace veskar::sysext {

namespace {
// Bumped when a package's service must replace a running one of the same short version.
constexpr const char* kBuild = "1";
}  // namespace

Version packaged_version() {
  return Version{kBuild, VESKAR_VERSION};
}

}  // namespace veskar::sysext
