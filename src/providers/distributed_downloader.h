// The parallel provider downloader: fetches provider release archives named
// by the registry index and installs their executables into the home
// provider cache, ~/.quodra/providers/bin, several providers at a time.
//
// For each provider it validates the texts that become URL and file names,
// downloads RELEASES/REPOSITORY/releases/download/VERSION/
// quodra-provider-NAME_VERSION_PLATFORM.tar.gz into a private (0700)
// directory under ~/.quodra/providers, unpacks it there with the provider
// archive limits, and finds the executable "quodra-provider-NAME" (at any
// depth; the last match in lexical walk order wins). Unless verification is
// skipped, the executable is checked where it was unpacked: it must carry a
// signature record "quodra-provider-NAME.sig" that verifies under the
// trusted keys and names this provider, the version downloaded ("latest"
// resolved) and the platform, and, when the index says so, an SBOM
// "quodra-provider-NAME.sbom.json", both beside it in the archive. The
// signature check does not depend on the index, which arrives over the same
// network as the archive. Only then is the executable copied into bin
// through a hidden temporary file and renamed into place, so discovery never
// sees a partial or unchecked executable. The private directory is removed
// when the provider's step ends, whatever happened.
//
// One provider's failure never stops the others; the failures are reported
// together. A downloader lives for one command run; DownloadProviders may be
// called from one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "log/logger.h"
#include "providers/distributed_registry.h"
#include "providers/downloader.h"

namespace quodra::platform::http {
class Client;
}

namespace quodra::providers {

struct DistributedDownloadOptions {
  std::string Version;             // empty: "latest", the index's latest version
  bool ForceUpdate = false;        // download even when the executable is in the cache
  bool SkipVerify = false;         // install without the signature and SBOM checks
  std::vector<std::string> Providers;  // empty: every provider of the index
  std::string Platform;            // empty: the running system's platform key
  int Parallel = 0;                // workers; 0: 5, negative: none (nothing is downloaded)
  std::string CLIVersion;          // non-empty: log a compatibility line per provider
};

// One worker's report.
struct ProviderDownloadResult {
  std::string ProviderName;
  std::string Version;  // as requested ("latest"), not resolved
  std::string Path;     // the cached executable; empty on failure
  // True only when this run downloaded the executable and it passed
  // verification (a cache hit or a skipped check is not verified).
  bool Verified = false;
  base::Error Error;
};

class DistributedProviderDownloader {
 public:
  // Use NewDistributedProviderDownloader.
  DistributedProviderDownloader(std::shared_ptr<log::Logger> logger, ProviderDownloader cache,
                                std::string registryURL, std::string releasesURL);
  ~DistributedProviderDownloader();
  DistributedProviderDownloader(const DistributedProviderDownloader&) = delete;
  DistributedProviderDownloader& operator=(const DistributedProviderDownloader&) = delete;

  // Downloads the providers of `options` (null: all defaults) and writes
  // the defaults it applies (version, platform, workers) back into it.
  // Creates the cache directories (0755). Errors: "failed to create cache
  // directory: ...", or "failed to download N providers: [provider NAME:
  // CAUSE ...]" with the failures in the order they finished. Logs through
  // the component logger; prints nothing.
  base::Error DownloadProviders(const base::Context& ctx, DistributedDownloadOptions* options);

  // The installed providers and their paths: those of the home cache
  // reader over the same bin directory.
  base::Result<std::vector<std::string>> ListInstalledProviders() const { return cache.ListInstalledProviders(); }
  base::Result<std::string> GetProviderPath(const std::string& name) const { return cache.GetProviderPath(name); }

  DistributedProviderRegistry& Registry() { return *registry; }

 private:
  base::Error downloadProvidersParallel(const base::Context& ctx, const std::vector<std::string>& names,
                                        const DistributedDownloadOptions& options);
  ProviderDownloadResult downloadSingleProvider(const base::Context& ctx, const std::string& name,
                                                const DistributedDownloadOptions& options);
  // Fetches the archive and installs its verified executable as `target`.
  base::Error installFromArchive(const base::Context& ctx, const std::string& name, const std::string& url,
                                 const DistributedProviderMetadata& record, const std::string& version,
                                 const DistributedDownloadOptions& options, const std::string& target,
                                 bool& verified);
  base::Error downloadFile(const base::Context& ctx, const std::string& url, const std::string& destination);
  // Unpacks `archive` into `extractDir` and returns the path of the
  // provider's executable inside it.
  base::Result<std::string> extractProviderBinary(const std::string& archive, const std::string& extractDir,
                                                  const std::string& name);
  base::Error verifyProviderBinary(const base::Context& ctx, const std::string& path, const std::string& name,
                                   const DistributedProviderMetadata& record, const std::string& version,
                                   const std::string& platform);

  std::unique_ptr<DistributedProviderRegistry> registry;
  ProviderDownloader cache;
  std::unique_ptr<platform::http::Client> httpClient;
  std::shared_ptr<log::Logger> logger;
  // The downloader's own context; nothing cancels it, the workers watch it
  // besides the caller's.
  base::Context ctx;
};

// A downloader over HOME/.quodra/providers (relative .quodra/providers
// without HOME) with a registry client of `registryURL` whose download URLs
// begin with `releasesURL`, and a 60-second HTTP time-out for archives.
// Creates nothing on disk.
std::unique_ptr<DistributedProviderDownloader> NewDistributedProviderDownloader(
    std::shared_ptr<log::Logger> logger, std::string registryURL, std::string releasesURL);

// Copies the executable at `source` into `target` through a hidden file in
// the target's directory (made 0755 and synced), then renamed over `target`:
// discovery's "quodra-provider-*" pattern never matches the hidden name, so
// a partial copy is never run. Errors: "failed to open source file: ...",
// "failed to copy file: ...", "failed to install provider binary: ...".
// The same in two steps, for installing several at once: StageExecutable
// writes the hidden copy (0755, its flush to disk started), CommitStaged
// syncs it and renames it into place, DiscardStaged removes it. Either
// leaves no hidden file behind on failure. SyncDirectory makes the renames
// into a directory durable.
struct StagedExecutable {
  std::string Target;
  std::string Temp;  // the hidden copy; empty once renamed or removed
  int Fd = -1;       // open on Temp until committed or discarded
};
base::Result<StagedExecutable> StageExecutable(const std::string& source, const std::string& target,
                                               const std::string& name);
base::Error CommitStaged(StagedExecutable& staged);
void DiscardStaged(StagedExecutable& staged);
base::Error SyncDirectory(const std::string& dir);
base::Error InstallExecutable(const std::string& source, const std::string& target, const std::string& name);

}  // namespace quodra::providers
