/*
 * Reads, writes, updates and checks the provider lock file. ParseLockFile and EncodeLockFile
 * convert between JSON text and LockFile, and VersionResolver wraps them with file access.
 * LoadLockFile tags a missing file with an error code, which UpdateLockFile and ValidateLockFile
 * test to start afresh or pass. Checksums are hex SHA-256 digests of the installed executables
 * found through the ProviderDownloader. Each call loads and saves the whole file, and no state is
 * kept between calls.
 */
#include "providers/version_resolver.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/time.h"
#include "providers/file_digest.h"
#include "providers/naming.h"

namespace quodra::providers {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr char kLockFileName[] = ".quodra.lock.json";

// A text member of `obj`; absent and null leave `out` empty.
base::Error ReadText(const json& obj, const char* key, std::string& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // `where` prefixes the message, e.g. provider "aws": "version" must be a string.
  if (!it->is_string()) return base::Error::Format("{}: \"{}\" must be a string", where, key);
  out = it->get<std::string>();
  return {};
}

// An object member of `obj`: nullptr when absent or null.
base::Result<const json*> ReadObject(const json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  // The returned pointer refers into `obj` and is valid only while `obj` lives.
  if (it == obj.end() || it->is_null()) return static_cast<const json*>(nullptr);
  if (!it->is_object()) return base::Error::Format("{}: \"{}\" must be an object", where, key);
  return &*it;
}

base::Result<LockedProvider> ParseEntry(const std::string& name, const json& entry) {
  std::string where = fmt::format("provider \"{}\"", name);
  LockedProvider p;
  // A null entry yields an empty entry rather than an error.
  if (entry.is_null()) return p;
  if (!entry.is_object()) return base::Error::Format("{}: entry must be an object", where);
  QUODRA_RETURN_IF_ERROR(ReadText(entry, "version", p.Version, where));
  QUODRA_RETURN_IF_ERROR(ReadText(entry, "source", p.Source, where));
  QUODRA_RETURN_IF_ERROR(ReadText(entry, "checksum", p.Checksum, where));
  QUODRA_RETURN_IF_ERROR(ReadText(entry, "platform", p.Platform, where));
  QUODRA_RETURN_IF_ERROR(ReadText(entry, "locked_at", p.LockedAt, where));
  if (auto it = entry.find("constraints"); it != entry.end() && !it->is_null()) {
    if (!it->is_array()) return base::Error::Format("{}: \"constraints\" must be a list", where);
    // One non-text element fails the whole entry, so ["~> 1.0", 2] is refused.
    for (const auto& c : *it) {
      if (!c.is_string()) return base::Error::Format("{}: \"constraints\" must hold strings", where);
      p.Constraints.push_back(c.get<std::string>());
    }
  }
  QUODRA_ASSIGN_OR_RETURN(const json* deps, ReadObject(entry, "dependencies", where));
  if (deps != nullptr) {
    for (const auto& [dep, version] : deps->items()) {
      if (!version.is_string()) {
        return base::Error::Format("{}: dependency \"{}\" must be a string", where, dep);
      }
      p.Dependencies[dep] = version.get<std::string>();
    }
  }
  return p;
}

// The timestamp used for created_at, updated_at and locked_at.
std::string Now() { return base::FormatRFC3339(base::Time::Now()); }

base::Result<std::string> InstalledChecksum(const std::string& path, const std::string& name) {
  auto digest = SHA256OfFile(path);
  if (!digest.ok()) return base::Error::Wrapf(digest.error(), "failed to checksum provider {}", name);
  // Hex is the form stored in "checksum", unlike the base64 used in signature records.
  return HexDigest(*digest);
}

}  // namespace

base::Result<LockFile> ParseLockFile(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Error::New("invalid JSON");
  if (!doc.is_object()) return base::Error::New("lock file must hold a JSON object");
  LockFile lock;
  QUODRA_RETURN_IF_ERROR(ReadText(doc, "version", lock.Version, "lock file"));
  // Only known keys are read, so extra keys, including those of the installer's format, are
  // ignored.
  QUODRA_ASSIGN_OR_RETURN(const json* providers, ReadObject(doc, "providers", "lock file"));
  if (providers != nullptr) {
    for (const auto& [name, entry] : providers->items()) {
      // A single malformed entry fails the whole file.
      QUODRA_ASSIGN_OR_RETURN(lock.Providers[name], ParseEntry(name, entry));
    }
  }
  QUODRA_ASSIGN_OR_RETURN(const json* metadata, ReadObject(doc, "metadata", "lock file"));
  if (metadata != nullptr) {
    LockFileMetadata& m = lock.Metadata;
    QUODRA_RETURN_IF_ERROR(ReadText(*metadata, "created_at", m.CreatedAt, "metadata"));
    QUODRA_RETURN_IF_ERROR(ReadText(*metadata, "updated_at", m.UpdatedAt, "metadata"));
    QUODRA_RETURN_IF_ERROR(ReadText(*metadata, "quodra_version", m.QuodraVersion, "metadata"));
    QUODRA_RETURN_IF_ERROR(ReadText(*metadata, "platform", m.Platform, "metadata"));
  }
  return lock;
}

std::string EncodeLockFile(const LockFile& lock) {
  // Starts as an empty object so a lock with no providers writes "providers": {} rather than null.
  ordered_json providers = ordered_json::object();
  for (const auto& [name, p] : lock.Providers) {
    ordered_json entry;
    entry["version"] = p.Version;
    entry["source"] = p.Source;
    entry["checksum"] = p.Checksum;
    entry["platform"] = p.Platform;
    entry["locked_at"] = p.LockedAt;
    // Constraints and dependencies are written only when non-empty, matching their optional
    // reading.
    if (!p.Constraints.empty()) entry["constraints"] = p.Constraints;
    if (!p.Dependencies.empty()) {
      ordered_json deps = ordered_json::object();
      for (const auto& [dep, version] : p.Dependencies) deps[dep] = version;
      entry["dependencies"] = std::move(deps);
    }
    providers[name] = std::move(entry);
  }
  ordered_json doc;
  doc["version"] = lock.Version;
  doc["providers"] = std::move(providers);
  // Metadata is always written, even when all its fields are empty.
  ordered_json& m = doc["metadata"];
  m["created_at"] = lock.Metadata.CreatedAt;
  m["updated_at"] = lock.Metadata.UpdatedAt;
  m["quodra_version"] = lock.Metadata.QuodraVersion;
  m["platform"] = lock.Metadata.Platform;
  return base::WriteJSON(doc, 2);
}

VersionResolver::VersionResolver(std::string lockFilePath, std::string registryHost,
                                 ProviderDownloader downloader, std::shared_ptr<log::Logger> logger)
    : lockFilePath(std::move(lockFilePath)),
      registryHost(std::move(registryHost)),
      downloader(std::move(downloader)),
      logger(std::move(logger)) {}

VersionResolver NewVersionResolver(std::shared_ptr<log::Logger> logger, std::string registryHost) {
  // The name is relative, so each call resolves it against the current working directory.
  return VersionResolver(kLockFileName, std::move(registryHost), NewProviderDownloader(),
                         std::move(logger));
}

base::Result<LockFile> VersionResolver::LoadLockFile() const {
  auto text = base::ReadFile(lockFilePath);
  if (!text.ok()) {
    struct stat st;
    // lstat separates a file that does not exist from one that exists but cannot be read: only
    // ENOENT gets kLockFileMissing, so a permission failure returns unchanged. A dangling symbolic
    // link exists for lstat and is not tagged missing.
    if (::lstat(lockFilePath.c_str(), &st) != 0 && errno == ENOENT) {
      return text.error().WithCode(kLockFileMissing);
    }
    return text.error();
  }
  auto lock = ParseLockFile(*text);
  if (!lock.ok()) return base::Error::Wrap(lock.error(), "failed to parse lock file");
  return lock;
}

base::Error VersionResolver::SaveLockFile(const LockFile& lock) const {
  if (base::Error err = base::WriteFileAtomic(lockFilePath, EncodeLockFile(lock), 0644)) {
    return base::Error::Wrap(err, "failed to write lock file");
  }
  if (logger) logger->Info(fmt::format("Lock file saved path={}", lockFilePath));
  return {};
}

base::Error VersionResolver::UpdateLockFile(const std::map<std::string, std::string>& versions) const {
  // All names are checked before the file is loaded, so one bad name leaves the file untouched.
  for (const auto& [name, version] : versions) QUODRA_RETURN_IF_ERROR(ValidateProviderName(name));
  auto loaded = LoadLockFile();
  LockFile lock;
  if (loaded.ok()) {
    lock = std::move(*loaded);
  } else if (base::Is(loaded.error(), kLockFileMissing)) {
    lock.Version = kLockCommandFileVersion;
    lock.Metadata.CreatedAt = Now();
    lock.Metadata.QuodraVersion = "dev";
    lock.Metadata.Platform = GetPlatform();
  } else {
    return base::Error::Wrap(loaded.error(), "failed to load existing lock file");
  }
  for (const auto& [name, version] : versions) {
    std::string checksum;
    // A provider that is not installed gets an empty checksum, but an installed one whose digest
    // fails aborts the update before anything is saved.
    if (auto path = downloader.GetProviderPath(name); path.ok()) {
      QUODRA_ASSIGN_OR_RETURN(checksum, InstalledChecksum(*path, name));
    }
    // The entry is replaced whole, so an existing entry's constraints and dependencies are
    // cleared. Now() runs per entry, so locked_at may differ by a second between entries.
    lock.Providers[name] = LockedProvider{version, registryHost, checksum, GetPlatform(), Now(), {}, {}};
  }
  // An existing file keeps its version and created_at; only updated_at and the named entries
  // change.
  lock.Metadata.UpdatedAt = Now();
  return SaveLockFile(lock);
}

base::Error VersionResolver::ValidateLockFile() const {
  auto lock = LoadLockFile();
  if (!lock.ok()) {
    if (base::Is(lock.error(), kLockFileMissing)) return {};
    return base::Error::Wrap(lock.error(), "failed to load lock file");
  }
  auto installed = downloader.ListInstalledProviders();
  if (!installed.ok()) return base::Error::Wrap(installed.error(), "failed to list installed providers");
  std::vector<std::string> problems;
  for (const auto& [name, locked] : lock->Providers) {
    // A linear search of the installed names for each locked provider.
    if (std::find(installed->begin(), installed->end(), name) == installed->end()) {
      problems.push_back(
          fmt::format("provider {} locked at version {} but not installed", name, locked.Version));
      continue;
    }
    // An entry without a checksum only has to be installed.
    if (locked.Checksum.empty()) continue;
    // Path or digest failures stop validation at once with that error rather than joining the
    // collected problems.
    QUODRA_ASSIGN_OR_RETURN(auto path, downloader.GetProviderPath(name));
    QUODRA_ASSIGN_OR_RETURN(auto actual, InstalledChecksum(path, name));
    if (actual != locked.Checksum) {
      problems.push_back(fmt::format("provider {} checksum mismatch: locked {}, installed {}", name,
                                     locked.Checksum, actual));
    }
  }
  if (!problems.empty()) {
    std::string text = "lock file validation failed:";
    // Two problems give "lock file validation failed:\n  provider a ...\n  provider b ...".
    for (const auto& p : problems) text += "\n  " + p;
    return base::Error::New(std::move(text));
  }
  if (logger) logger->Info("Lock file validation successful");
  return {};
}

std::string URLHost(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  // The path is cut off first, so an '@' inside the path or query is never taken for user
  // information.
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url);
}

}  // namespace quodra::providers
