// Build metadata, fixed when the executable is built.
#pragma once

#include <string>

namespace quodra::cli {

struct VersionInfo {
  std::string Version;
  std::string Commit;
  std::string Date;         // RFC 3339, UTC
  std::string BuildNumber;
  std::string ToolchainVersion;
  std::string Platform;     // "linux/amd64"
};

// The values this executable was built with.
VersionInfo BuildVersionInfo();

}  // namespace quodra::cli
