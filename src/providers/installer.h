// The project's provider installer: the record of installed provider
// executables in the lock file ".quodra.lock.json" of a working directory,
// and where each installed executable lies.
//
// The lock file in the installer's format is a JSON object
//   {"version": "1.0", "providers": {NAME: {"name", "version", "source",
//    "path", "hash", "installed_at", "platform"}}}
// The lock commands write the same file name in another format (version
// "0.1"); such a file loads too: unknown keys are ignored, and the missing
// keys of each entry stay empty (the time at the zero time).
//
// A ProviderManager is used by one caller at a time.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace quodra::providers {

inline constexpr char kLockfileName[] = ".quodra.lock.json";
inline constexpr char kLockfileVersion[] = "1.0";

// One installed provider.
struct ProviderInstallation {
  std::string Name;
  std::string Version;
  std::string Source;  // namespace/name, e.g. quodra/postgres
  std::string Path;    // full path of the installed executable
  // The expected SHA-256 of the executable in lower-case hexadecimal, as the
  // installer checked it; empty when the record carries none.
  std::string Hash;
  base::Time InstalledAt;
  std::string Platform;  // e.g. linux_amd64
};

struct ProviderLockfile {
  std::string Version;
  std::map<std::string, ProviderInstallation> Providers;
};

// Parses a lock file's text. Errors name what is malformed.
base::Result<ProviderLockfile> ParseProviderLockfile(std::string_view text);

class ProviderManager {
 public:
  // Use NewProviderManager.
  ProviderManager(std::string workingDir, ProviderLockfile lockfile);

  // The installation record of `name` whose executable exists (the stored
  // record; valid as long as the manager). Errors: "provider NAME not
  // installed", and "provider binary missing: PATH" when the recorded path
  // does not exist. When the existence check fails for another reason the
  // record is returned.
  base::Result<const ProviderInstallation*> GetInstalledProvider(const std::string& name) const;

  const std::string& WorkingDir() const { return workingDir; }
  const std::string& ProvidersDir() const { return providersDir; }

 private:
  std::string workingDir;
  std::string providersDir;  // workingDir/.quodra/providers
  ProviderLockfile lockfile;
};

// The manager of `workingDir`, with its lock file loaded: a missing file
// gives an empty lock file of version "1.0" (nothing is written). A file
// that cannot be read or decoded fails with "failed to load provider
// lockfile: CAUSE".
base::Result<std::shared_ptr<ProviderManager>> NewProviderManager(const std::string& workingDir);

// Checks that the SHA-256 of the file at `path`, in lower-case hexadecimal,
// equals `expected` exactly. A mismatch reads "hash mismatch: expected
// EXPECTED, got ACTUAL"; open and read errors are returned as they are.
base::Error VerifyFileHash(const std::string& path, const std::string& expected);

}  // namespace quodra::providers
