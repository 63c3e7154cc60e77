// The client of the provider registry index: one JSON document listing every
// provider with its category, release repository, latest version, platforms
// and security flags. The parallel downloader owns one per run.
//
// The index is fetched from REGISTRY/api/v1/providers/registry and kept for
// an hour. Any failure to fetch or read it logs one WARN line and puts the
// built-in index of eight providers in its place, kept for the same hour, so
// no operation fails for lack of a network.
//
// Thread-safe: the check, refresh and replacement of the cached index happen
// under one mutex, so concurrent callers share one fetch and see one whole
// index. A returned index is never changed afterwards.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "log/logger.h"
#include "providers/metadata.h"

namespace quodra::platform::http {
class Client;
}

namespace quodra::providers {

// One provider of the index ("name", "category", "repository",
// "latest_version", "compatibility", "description", "documentation",
// "dependencies", "platforms", "security").
struct DistributedProviderMetadata {
  std::string Name;
  std::string Category;
  std::string Repository;     // OWNER/REPOSITORY on the release host
  std::string LatestVersion;  // what "latest" stands for
  std::string Compatibility;  // a constraint on the tool's version; logged, never evaluated
  std::string Description;
  std::string Documentation;
  std::vector<std::string> Dependencies;
  std::vector<std::string> Platforms;
  SecurityMetadata Security;  // "signed", "sbom", "verified", "last_audit"
};

struct ProviderRegistryIndex {
  std::string Version;
  std::string UpdatedAt;
  std::map<std::string, DistributedProviderMetadata> Providers;  // provider name -> record
};

// Reads an index. Keys match without regard to letter case (the last
// matching key of an object wins), unknown keys are ignored, missing or null
// values stay empty. Fails on text that is not JSON or a value of the wrong
// type.
base::Result<ProviderRegistryIndex> ParseProviderRegistryIndex(std::string_view text);

// The version a request for `version` means: the record's latest version
// for "latest", else the text as given.
std::string ResolveProviderVersion(const DistributedProviderMetadata& record, const std::string& version);

class DistributedProviderRegistry {
 public:
  // Use NewDistributedProviderRegistry.
  DistributedProviderRegistry(std::shared_ptr<log::Logger> logger, std::string registryURL,
                              std::string releasesURL);
  ~DistributedProviderRegistry();
  DistributedProviderRegistry(const DistributedProviderRegistry&) = delete;
  DistributedProviderRegistry& operator=(const DistributedProviderRegistry&) = delete;

  // The index in use (fetched, or built in). Never fails.
  std::shared_ptr<const ProviderRegistryIndex> GetAllProviders(const base::Context& ctx);

  // A copy of the record of `name`; "provider 'NAME' not found in registry".
  base::Result<DistributedProviderMetadata> GetProviderInfo(const base::Context& ctx, const std::string& name);

  // RELEASES/REPOSITORY/releases/download/VERSION/quodra-provider-NAME_VERSION_PLATFORM.tar.gz,
  // "latest" replaced by the record's latest version and any other version
  // used unchecked against the index. Fails as GetProviderInfo does, and
  // with "invalid provider name: %q", "invalid version: %q", "invalid
  // repository: %q" or "invalid platform: %q" when a text would not stay
  // one path segment of the URL (two for the repository).
  base::Result<std::string> GetDownloadURL(const base::Context& ctx, const std::string& name,
                                           const std::string& version, const std::string& platform);

  // Logs the provider's constraint beside the two versions; compares
  // nothing. Fails only as GetProviderInfo does.
  base::Error ValidateCompatibility(const base::Context& ctx, const std::string& name,
                                    const std::string& providerVersion, const std::string& cliVersion);

  const std::string& RegistryURL() const { return registryURL; }

 private:
  std::shared_ptr<const ProviderRegistryIndex> getRegistryIndex(const base::Context& ctx);
  base::Result<ProviderRegistryIndex> fetchFromLiveRegistry(const base::Context& ctx);

  std::string registryURL;
  std::string releasesURL;
  std::unique_ptr<platform::http::Client> httpClient;
  std::shared_ptr<log::Logger> logger;

  std::mutex mu;  // guards the three below
  std::shared_ptr<const ProviderRegistryIndex> cached;
  std::chrono::steady_clock::time_point expiresAt;
  std::chrono::steady_clock::duration ttl = std::chrono::hours(1);
};

// The built-in index: version "0.1.0", updated now, eight providers at
// v0.1.0, each signed and with an SBOM.
ProviderRegistryIndex getStaticProviderIndex();

// A client of the registry service at `registryURL` whose download URLs
// begin with `releasesURL` (trailing slashes of both dropped), with a
// 30-second HTTP time-out and an empty one-hour cache.
std::unique_ptr<DistributedProviderRegistry> NewDistributedProviderRegistry(std::shared_ptr<log::Logger> logger,
                                                                            std::string registryURL,
                                                                            std::string releasesURL);

}  // namespace quodra::providers
