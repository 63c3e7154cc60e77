// Offline provider bundles: gzip-compressed tar archives that carry provider
// executables for one or more platforms, their base64 SHA-256 checksums,
// Ed25519 signature records, a metadata file "metadata/bundle.json", an
// installation script and a README to machines without network access.
//
// Archive layout (names relative to the archive root, "." included):
//   providers/PLATFORM/quodra-provider-NAME[.exe]
//   signatures/PLATFORM/quodra-provider-NAME[.exe].sig
//   metadata/bundle.json
//   install.sh
//   README.md
//
// Provider names and platforms become paths inside the bundle and words of
// install.sh, so both are checked (provider-name rule, platform rule) before
// anything is written, and again for every entry of a bundle being
// installed: an entry whose name, platform or recorded path is not the one
// its name and platform make is a failed provider, and nothing is read from
// outside the extraction directory.
//
// All operations run on the caller's thread. Creation and installation own a
// temporary directory beside their archive ("<output>.tmp",
// "<bundle>_extracted") that is cleared first and removed at the end; two
// runs against the same path at once are not supported.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "log/logger.h"
#include "providers/signing.h"

namespace quodra::providers {

struct StagedExecutable;  // distributed_downloader.h

struct OfflineBundleOptions {
  std::string BundleType;  // "full", "minimal" or "custom"
  std::string Version;     // recorded for the bundle and every provider
  std::vector<std::string> Platforms;
  std::string SourceDir;  // binaries in SourceDir/providers/PLATFORM, else SourceDir/bin
  std::vector<std::string> Include;  // the providers of a "custom" bundle
  std::vector<std::string> Exclude;  // left out of any selection
  std::string Description;
  bool Sign = true;
};

struct OfflineInstallOptions {
  std::string Platform;  // empty: the running system's platform
  std::vector<std::string> Only;
  std::vector<std::string> Exclude;
  // Each executable must carry a signature record that verifies under the
  // trusted keys and names this provider, the bundle's version, the platform
  // and the executable's digest.
  bool Verify = true;
  // Replace executables already in bin; without it they are left as they are.
  bool Force = false;
};

struct OfflineBundleMetadata {
  std::string Version;
  std::string CreatedAt;  // RFC 3339, local time with offset
  std::string CreatedBy;
  std::string BundleType;
  std::string Description;
  std::int64_t TotalSize = 0;  // bytes of all executables in the bundle
  int ProviderCount = 0;
};

struct OfflineProvider {
  std::string Name;
  std::string Version;
  std::string Category;
  std::map<std::string, std::string> Platforms;  // platform -> path in the bundle
  std::map<std::string, std::string> Checksums;  // platform -> base64 SHA-256
  std::vector<std::string> Dependencies;
  bool Required = false;
};

struct OfflineBundle {
  OfflineBundleMetadata Metadata;
  std::map<std::string, OfflineProvider> Providers;
  std::map<std::string, std::vector<std::string>> Dependencies;
  std::map<std::string, std::string> Signatures;  // executable path -> signature path
  std::vector<std::string> RequiredPlatforms;
};

// Two-space indented JSON, keys of each record in declaration order, maps
// sorted; "dependencies" and "signatures" left out when empty.
std::string BundleJSON(const OfflineBundle& bundle);
// Decodes bundle.json text; a missing key stays empty, a key of the wrong
// type fails with the decoder's message.
base::Result<OfflineBundle> ParseBundleJSON(const std::string& text);

// The category of a provider of the built-in catalogue, "unknown" for
// any other name.
std::string OfflineProviderCategory(const std::string& name);

class OfflineProviderManager {
 public:
  // Use NewOfflineProviderManager.
  OfflineProviderManager(std::string cacheDir, std::shared_ptr<log::Logger> logger);

  // Builds the bundle in "<outputPath>.tmp" and writes it to `outputPath`.
  // Errors: "invalid provider name: ...", "invalid platform: ..." (before
  // anything is written), "failed to determine providers: unknown bundle
  // type: TYPE", "required provider quodra not found for platform P", and
  // the failed step ("failed to copy provider N for P: ...", "failed to
  // create bundle archive: ...", ...). Missing optional providers and failed
  // signings are only logged.
  base::Error CreateOfflineBundle(const std::string& outputPath, const OfflineBundleOptions& options);

  // Installs the selected providers of the bundle into cacheDir/bin. Fails
  // as a whole on invalid options, extraction, metadata or an unsupported
  // platform ("platform P not supported by bundle (available: [A B])");
  // otherwise tries every selected provider and, when any failed, returns
  // "failed to install N providers: [provider A: ERROR provider B: ...]".
  base::Error InstallFromOfflineBundle(const std::string& bundlePath, const OfflineInstallOptions& options);

  // Unpacks the bundle through the secure extractor with the bundle preset.
  // Error: "secure bundle extraction failed: ...".
  base::Error ExtractBundleArchive(const std::string& archivePath, const std::string& destDir) const;

  // Reads and decodes a bundle.json; errors are returned unwrapped.
  base::Result<OfflineBundle> LoadBundleMetadata(const std::string& path) const;

  const std::string& CacheDir() const { return cacheDir; }

 private:
  base::Error stageProvider(const std::string& stageDir, const std::string& name,
                            const OfflineBundleOptions& options, OfflineBundle& bundle);
  // True when its checked executable is copied into `staged` for the
  // caller to commit, false when left in place (already installed, no
  // Force).
  base::Result<bool> installProviderFromBundle(const std::string& extractDir, const OfflineBundle& bundle,
                                        const std::string& name, const OfflineProvider& provider,
                                        const std::string& platform, const OfflineInstallOptions& options,
                                        StagedExecutable& staged) const;
  base::Error verifyBundleSignature(const std::string& extractDir, const OfflineBundle& bundle,
                                    const std::string& name, const std::string& binaryPath,
                                    const std::string& platform, const std::string& hash) const;

  std::string cacheDir;
  std::shared_ptr<log::Logger> logger;
  std::unique_ptr<ProviderSigner> signer;
};

// A manager over `cacheDir` whose signer uses cacheDir/keys; nothing is
// read or created yet.
std::unique_ptr<OfflineProviderManager> NewOfflineProviderManager(std::string cacheDir,
                                                                  std::shared_ptr<log::Logger> logger);

}  // namespace quodra::providers
