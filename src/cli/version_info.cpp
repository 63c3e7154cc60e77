/*
 * Fills a VersionInfo from the QUODRA_BUILD_* values of cli/build_values.h, in the struct's field
 * order.
 */
#include "cli/version_info.h"

#include "cli/build_values.h"

namespace quodra::cli {

VersionInfo BuildVersionInfo() {
  return VersionInfo{QUODRA_BUILD_VERSION, QUODRA_BUILD_COMMIT,    QUODRA_BUILD_DATE,
                     QUODRA_BUILD_NUMBER,  QUODRA_BUILD_TOOLCHAIN, QUODRA_BUILD_PLATFORM};
}

}  // namespace quodra::cli
