// The provider registry's storage: one directory tree holding a JSON
// metadata file per provider (providers/NAME.json), the uploaded binaries
// (binaries/NAME/VERSION/PLATFORM/FILE) and one checksum file per binary
// (checksums/NAME-VERSION-PLATFORM.sha256).
//
// Names, versions and platforms become path elements, so every operation
// refuses one that fails its rule (ValidateRegistryName and friends) before
// it touches the disk. Every stored file is written to a temporary file in
// its directory and renamed into place once complete: a failed write leaves
// nothing behind and a reader only ever sees whole files.
//
// FileSystemStorage keeps no state besides its base path and logger; any
// thread may call it, concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "log/logger.h"

namespace quodra::registry {

// One downloadable binary.
struct PlatformInfo {
  std::string URL;
  std::string Checksum;
  std::int64_t Size = 0;
  std::string ContentType;
};

// One version of a provider. Absent lists and maps are written as null.
struct ProviderVersion {
  std::string Version;
  base::Time CreatedAt;
  std::int64_t Downloads = 0;
  bool Deprecated = false;
  bool PreRelease = false;
  std::optional<std::map<std::string, PlatformInfo>> Platforms;
  std::string Signature;
  std::string Checksum;
};

// One provider, stored as providers/NAME.json with its keys in field order.
struct ProviderMetadata {
  std::string Name;
  std::string Category;
  std::string Description;
  std::string Publisher;
  std::string Source;
  std::string Documentation;
  std::optional<std::vector<ProviderVersion>> Versions;
  std::string LatestVersion;
  std::int64_t Downloads = 0;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<std::string>> Platforms;
  std::map<std::string, std::string> Dependencies;
  std::vector<std::string> OptionalDeps;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  bool Verified = false;
};

// The JSON texts of the records: compact (indent < 0) or indented.
std::string EncodeProviderMetadata(const ProviderMetadata& p, int indent = -1);
std::string EncodeProviderVersions(const std::vector<ProviderVersion>& versions);
// Decodes one record; with `allowTrailing` whatever follows the first JSON
// value is ignored. Unknown keys are ignored.
base::Result<ProviderMetadata> DecodeProviderMetadata(std::string_view text, bool allowTrailing = false);

// The rules for the three texts that name stored files. The provider name
// follows the provider-name rule; a version is 1 to 64 of letters, digits,
// ".", "_", "-", "+", starting with a letter or digit; a platform is 1 to 64
// of letters, digits and "_". Errors: "invalid provider name: %q",
// "invalid version: %q", "invalid platform: %q".
base::Error ValidateRegistryName(std::string_view name);
base::Error ValidateRegistryVersion(std::string_view version);
base::Error ValidateRegistryPlatform(std::string_view platform);

// "quodra-provider-NAME", with ".exe" when `platform` contains "windows".
std::string BinaryFileName(std::string_view name, std::string_view platform);
// "/binaries/NAME/VERSION/PLATFORM/FILE".
std::string BinaryURLPath(std::string_view name, std::string_view version, std::string_view platform);

// Feeds every byte of a body to `sink`, piece by piece. Fails when the body
// cannot be read or `sink` refuses a piece (returns false).
using ByteSink = std::function<bool(std::string_view piece)>;
using ByteSource = std::function<base::Error(const ByteSink& sink)>;

// An open stored binary; closed when the last holder lets go.
class BinaryFile {
 public:
  explicit BinaryFile(int fd) : fd_(fd) {}
  ~BinaryFile();
  BinaryFile(const BinaryFile&) = delete;
  BinaryFile& operator=(const BinaryFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct StoredBinary {
  std::string URL;
  std::string Checksum;
  std::int64_t Size = 0;
};

struct OpenedBinary {
  std::shared_ptr<BinaryFile> File;
  PlatformInfo Info;
};

// What the registry server holds. Each operation takes the request's
// context, which it accepts and does not consult.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual base::Error DeleteProvider(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Result<ProviderMetadata> GetProvider(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Result<OpenedBinary> GetProviderBinary(const base::Context& ctx, const std::string& name,
                                                       const std::string& version,
                                                       const std::string& platform) = 0;
  virtual base::Result<std::vector<ProviderVersion>> GetProviderVersions(const base::Context& ctx,
                                                                         const std::string& name) = 0;
  virtual base::Result<std::vector<ProviderMetadata>> ListProviders(const base::Context& ctx) = 0;
  // The page [offset, offset+limit) of the matches and the number of all matches.
  virtual base::Result<std::pair<std::vector<ProviderMetadata>, std::int64_t>> SearchProviders(
      const base::Context& ctx, const std::string& query, const std::string& category, std::int64_t limit,
      std::int64_t offset) = 0;
  virtual base::Error StoreProvider(const base::Context& ctx, const ProviderMetadata& provider) = 0;
  virtual base::Result<StoredBinary> StoreProviderBinary(const base::Context& ctx, const std::string& name,
                                                         const std::string& version, const std::string& platform,
                                                         const ByteSource& body) = 0;
};

class FileSystemStorage : public Storage {
 public:
  FileSystemStorage(std::string basePath, std::shared_ptr<log::Logger> logger)
      : basePath_(std::move(basePath)), logger_(std::move(logger)) {}

  base::Error DeleteProvider(const base::Context& ctx, const std::string& name) override;
  base::Result<ProviderMetadata> GetProvider(const base::Context& ctx, const std::string& name) override;
  base::Result<OpenedBinary> GetProviderBinary(const base::Context& ctx, const std::string& name,
                                               const std::string& version, const std::string& platform) override;
  base::Result<std::vector<ProviderVersion>> GetProviderVersions(const base::Context& ctx,
                                                                 const std::string& name) override;
  base::Result<std::vector<ProviderMetadata>> ListProviders(const base::Context& ctx) override;
  base::Result<std::pair<std::vector<ProviderMetadata>, std::int64_t>> SearchProviders(
      const base::Context& ctx, const std::string& query, const std::string& category, std::int64_t limit,
      std::int64_t offset) override;
  base::Error StoreProvider(const base::Context& ctx, const ProviderMetadata& provider) override;
  base::Result<StoredBinary> StoreProviderBinary(const base::Context& ctx, const std::string& name,
                                                 const std::string& version, const std::string& platform,
                                                 const ByteSource& body) override;

  // Stores a metadata record for each catalogue provider that has no
  // readable one yet; a provider already stored stays as it is. Failures of
  // single stores are logged, never returned.
  base::Error SeedDefaultProviders(const base::Context& ctx);

  const std::string& basePath() const { return basePath_; }

 private:
  std::string basePath_;
  std::shared_ptr<log::Logger> logger_;
};

// Creates the base path and its four directories (providers, binaries,
// metadata, checksums). Errors: "failed to create storage directory: %w",
// "failed to create %s directory: %w".
base::Result<std::unique_ptr<FileSystemStorage>> NewFileSystemStorage(const std::string& basePath,
                                                                      std::shared_ptr<log::Logger> logger);

}  // namespace quodra::registry
