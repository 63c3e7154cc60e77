// The project's provider installer: installs provider executables from the
// provider registry under the project's .quodra/providers, records every
// installation in the lock file ".quodra.lock.json" of the working
// directory, and tells where each installed executable lies.
//
// An executable is installed at
//   WORKDIR/.quodra/providers/NAMESPACE/NAME/VERSION/PLATFORM/quodra-provider-NAME
// only after its SHA-256 matched the checksum the registry gave for it; the
// lock entry keeps that digest, and an entry counts as installed only while
// its file still has it.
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

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "providers/metadata.h"

namespace quodra::platform::http {
class Client;
}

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

// One provider a caller asks for.
struct ProviderRequirement {
  std::string Name;    // e.g. postgres
  std::string Source;  // NAMESPACE/NAME, e.g. quodra/postgres
  // The version to install; empty or "latest" take the registry's latest.
  std::string Version;
};

// Where provider metadata comes from: the registry's base URL (the tool
// configuration's services.registry.base_url) and the namespace.
struct ProviderRegistry {
  std::string BaseURL;
  std::string Namespace = "quodra";
};

// Parses a lock file's text. Errors name what is malformed.
base::Result<ProviderLockfile> ParseProviderLockfile(std::string_view text);

// The lock file text as the installer writes it: two-space indentation,
// providers in name order, each entry's keys in field order, "installed_at"
// with up to nine fractional digits, no trailing newline.
std::string EncodeProviderLockfile(const ProviderLockfile& lockfile);

class ProviderManager {
 public:
  // Use NewProviderManager.
  ProviderManager(std::string workingDir, ProviderLockfile lockfile, ProviderRegistry registry);
  ~ProviderManager();

  // Installs each requirement in order, printing progress lines to `out`,
  // then writes the lock file. The first failure is returned unchanged after
  // its line "❌ Failed to install NAME: ERROR"; the lock file on disk is
  // then left as it was (the entries installed before stay in memory).
  // "failed to save provider lockfile: CAUSE" when the write fails.
  base::Error InitProviders(const base::Context& ctx, const std::vector<ProviderRequirement>& requirements,
                            std::ostream& out);

  // The installation record of `name` whose executable exists (the stored
  // record; valid as long as the manager). Errors: "provider NAME not
  // installed", and "provider binary missing: PATH" when the recorded path
  // does not exist. When the existence check fails for another reason the
  // record is returned.
  base::Result<const ProviderInstallation*> GetInstalledProvider(const std::string& name) const;

  // The in-memory table of installations (the lock file's own).
  const std::map<std::string, ProviderInstallation>& ListInstalledProviders() const {
    return lockfile.Providers;
  }

  const std::string& WorkingDir() const { return workingDir; }
  const std::string& ProvidersDir() const { return providersDir; }

 private:
  base::Error installProvider(const base::Context& ctx, const ProviderRequirement& req, std::ostream& out);
  std::string selectVersion(const ProviderMetadata& metadata, const ProviderRequirement& req) const;
  std::string getPlatform() const;
  base::Result<ProviderMetadata> fetchProviderMetadata(const base::Context& ctx, const std::string& source);
  // Whether `entry` is `version` and its file still has the recorded hash.
  bool isInstalled(const ProviderInstallation& entry, const std::string& version) const;
  base::Error saveLockfile();

  std::string workingDir;
  std::string providersDir;  // workingDir/.quodra/providers
  ProviderRegistry registry;
  ProviderLockfile lockfile;
  std::unique_ptr<platform::http::Client> httpClient;  // 30 s per request
};

// The manager of `workingDir`, with its lock file loaded: a missing file
// gives an empty lock file of version "1.0" (nothing is written). A file
// that cannot be read or decoded fails with "failed to load provider
// lockfile: CAUSE". `registry` is only needed for installing.
base::Result<std::shared_ptr<ProviderManager>> NewProviderManager(const std::string& workingDir,
                                                                  ProviderRegistry registry = {});

// A downloaded file under a temporary name, removed when this object goes
// unless it was moved into place or released.
class DownloadedFile {
 public:
  DownloadedFile() = default;
  DownloadedFile(std::string path, std::string hexDigest) : path_(std::move(path)), digest_(std::move(hexDigest)) {}
  ~DownloadedFile();
  DownloadedFile(DownloadedFile&& other) noexcept;
  DownloadedFile& operator=(DownloadedFile&& other) noexcept;
  DownloadedFile(const DownloadedFile&) = delete;
  DownloadedFile& operator=(const DownloadedFile&) = delete;

  const std::string& Path() const { return path_; }
  // SHA-256 of the content, 64 lower-case hexadecimal digits.
  const std::string& Digest() const { return digest_; }
  // Renames the file to `dest` (same directory); from then on the caller
  // no longer owns it. Until then the destructor removes it.
  base::Error MoveTo(const std::string& dest);
  // Gives the file up without removing it; returns its path.
  std::string Release();

 private:
  std::string path_;
  std::string digest_;
};

// Downloads `url` into a new temporary file in `dir`, hashing what is
// written. The download fails with "download failed with status: STATUS"
// on a reply other than 200, and with "download exceeds declared size
// SIZE" as soon as more than `size` bytes arrive (when `size` is positive).
// On success the file holds the whole body and is closed; the caller owns
// it (see DownloadedFile). On failure nothing is left behind.
base::Result<DownloadedFile> downloadFile(const base::Context& ctx, platform::http::Client& client,
                                          const std::string& url, const std::string& dir, std::int64_t size);

// Checks that the SHA-256 of the file at `path`, in lower-case hexadecimal,
// equals `expected` exactly. A mismatch reads "hash mismatch: expected
// EXPECTED, got ACTUAL"; open and read errors are returned as they are.
base::Error VerifyFileHash(const std::string& path, const std::string& expected);

}  // namespace quodra::providers
