// The lock file of the `providers lock` commands: ".quodra.lock.json" in the
// working directory, in the lock-command format (version "0.1"):
//
//   {"version": "0.1",
//    "providers": {NAME: {"version", "source", "checksum", "platform",
//                         "locked_at", "constraints"?, "dependencies"?}},
//    "metadata": {"created_at", "updated_at", "quodra_version", "platform"}}
//
// written with two-space indentation, keys in that order, providers sorted
// by name, no trailing newline. Times are RFC 3339 in local time with whole
// seconds. The installer writes the same file name in its own format
// (version "1.0"); such a file loads too (unknown keys are ignored, missing
// keys stay empty) and an update keeps its version and rewrites every entry
// in this format. Each writer rewrites the whole file, and the last one wins.
//
// A VersionResolver keeps no state between calls: each call reads the file
// and the provider directory afresh.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "log/logger.h"
#include "providers/downloader.h"

namespace quodra::providers {

inline constexpr char kLockCommandFileVersion[] = "0.1";
// The code LoadLockFile's error carries when the lock file does not exist.
inline constexpr char kLockFileMissing[] = "LOCK_FILE_MISSING";

struct LockedProvider {
  std::string Version;
  std::string Source;
  // SHA-256 of the executable in lower-case hexadecimal; empty when unknown.
  std::string Checksum;
  std::string Platform;
  std::string LockedAt;
  std::vector<std::string> Constraints;
  std::map<std::string, std::string> Dependencies;
};

struct LockFileMetadata {
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string QuodraVersion;
  std::string Platform;
};

struct LockFile {
  std::string Version;
  std::map<std::string, LockedProvider> Providers;
  LockFileMetadata Metadata;
};

// Decodes a lock file's text (either format). Errors name the malformed part.
base::Result<LockFile> ParseLockFile(std::string_view text);
// The file's text as SaveLockFile writes it.
std::string EncodeLockFile(const LockFile& lock);

class VersionResolver {
 public:
  // `registryHost` is written as every new entry's "source".
  VersionResolver(std::string lockFilePath, std::string registryHost, ProviderDownloader downloader,
                  std::shared_ptr<log::Logger> logger);

  const std::string& GetLockFilePath() const { return lockFilePath; }
  const ProviderDownloader& Downloader() const { return downloader; }

  // The decoded file. A read failure is returned unchanged; a missing file's
  // error carries the code kLockFileMissing. Text that does not decode:
  // "failed to parse lock file: CAUSE".
  base::Result<LockFile> LoadLockFile() const;

  // Writes the file atomically with mode 0644 ("failed to write lock file:
  // CAUSE"; the old file stays as it was), then logs "Lock file saved
  // path=PATH".
  base::Error SaveLockFile(const LockFile& lock) const;

  // Locks each provider of `versions` (name → version) at that version,
  // replacing its entry: source the registry host, platform the running
  // one, locked_at now, and checksum the SHA-256 of its installed
  // executable (empty when it is not installed). Entries of other providers
  // stay. A missing file is started afresh (version "0.1", created_at now,
  // quodra_version "dev", platform); another load failure gives "failed to
  // load existing lock file: CAUSE". A name the provider-name rule refuses
  // fails before the file is touched; a file that cannot be digested gives
  // "failed to checksum provider NAME: CAUSE".
  base::Error UpdateLockFile(const std::map<std::string, std::string>& versions) const;

  // Checks that every locked provider is installed and, where the entry has
  // a checksum, that the installed executable still has it. A missing lock
  // file passes. All problems are reported together: "lock file validation
  // failed:\n  PROBLEM\n  PROBLEM", each "provider NAME locked at version V
  // but not installed" or "provider NAME checksum mismatch: locked SUM,
  // installed SUM", providers in name order. Other errors: "failed to load
  // lock file: CAUSE", "failed to list installed providers: CAUSE", "failed
  // to checksum provider NAME: CAUSE".
  base::Error ValidateLockFile() const;

 private:
  std::string lockFilePath;
  std::string registryHost;
  ProviderDownloader downloader;
  std::shared_ptr<log::Logger> logger;
};

// The resolver of ".quodra.lock.json" in the working directory over the
// home provider cache.
VersionResolver NewVersionResolver(std::shared_ptr<log::Logger> logger, std::string registryHost);

// The host (with its port, if any) of a URL, without scheme, user
// information or path: "https://registry.quodra.dev/v1" gives
// "registry.quodra.dev". Text without "://" is read as starting at the host.
std::string URLHost(std::string_view url);

}  // namespace quodra::providers
