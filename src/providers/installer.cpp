#include "providers/installer.h"

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/path.h"
#include "providers/file_digest.h"

namespace quodra::providers {

namespace {

using nlohmann::json;

// A text member of `obj`; absent and null leave `out` as it is.
base::Error ReadText(const json& obj, const char* key, std::string& out, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Error::Format("{}: \"{}\" must be a string", where, key);
  out = it->get<std::string>();
  return {};
}

base::Result<ProviderInstallation> ParseInstallation(const std::string& name, const json& entry) {
  std::string where = fmt::format("provider \"{}\"", name);
  ProviderInstallation p;
  if (entry.is_null()) return p;
  if (!entry.is_object()) return base::Error::Format("{}: entry must be an object", where);
  QUODRA_RETURN_IF_ERROR(ReadText(entry, "name", p.Name, where));
  QUODRA_RETURN_IF_ERROR(ReadText(entry, "version", p.Version, where));
  QUODRA_RETURN_IF_ERROR(ReadText(entry, "source", p.Source, where));
  QUODRA_RETURN_IF_ERROR(ReadText(entry, "path", p.Path, where));
  QUODRA_RETURN_IF_ERROR(ReadText(entry, "hash", p.Hash, where));
  QUODRA_RETURN_IF_ERROR(ReadText(entry, "platform", p.Platform, where));
  std::string installedAt;
  QUODRA_RETURN_IF_ERROR(ReadText(entry, "installed_at", installedAt, where));
  if (entry.contains("installed_at") && !entry["installed_at"].is_null()) {
    auto t = base::ParseRFC3339(installedAt);
    if (!t.ok()) return base::Error::Wrapf(t.error(), "{}: invalid \"installed_at\"", where);
    p.InstalledAt = *t;
  }
  return p;
}

base::Result<ProviderLockfile> loadLockfile(const std::string& workingDir) {
  std::string path = base::JoinPath(workingDir, kLockfileName);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return ProviderLockfile{kLockfileVersion, {}};
  }
  QUODRA_ASSIGN_OR_RETURN(auto text, base::ReadFile(path));
  return ParseProviderLockfile(text);
}

}  // namespace

base::Result<ProviderLockfile> ParseProviderLockfile(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Error::New("invalid JSON in lock file");
  if (!doc.is_object()) return base::Error::New("lock file must hold a JSON object");
  ProviderLockfile lock;
  QUODRA_RETURN_IF_ERROR(ReadText(doc, "version", lock.Version, "lock file"));
  auto providers = doc.find("providers");
  if (providers == doc.end() || providers->is_null()) return lock;
  if (!providers->is_object()) return base::Error::New("lock file: \"providers\" must be an object");
  for (const auto& [name, entry] : providers->items()) {
    QUODRA_ASSIGN_OR_RETURN(auto installation, ParseInstallation(name, entry));
    lock.Providers[name] = std::move(installation);
  }
  return lock;
}

ProviderManager::ProviderManager(std::string workingDir, ProviderLockfile lockfile)
    : workingDir(std::move(workingDir)),
      providersDir(base::JoinPath(this->workingDir, ".quodra/providers")),
      lockfile(std::move(lockfile)) {}

base::Result<std::shared_ptr<ProviderManager>> NewProviderManager(const std::string& workingDir) {
  auto lock = loadLockfile(workingDir);
  if (!lock.ok()) return base::Error::Wrap(lock.error(), "failed to load provider lockfile");
  return std::make_shared<ProviderManager>(workingDir, std::move(*lock));
}

base::Result<const ProviderInstallation*> ProviderManager::GetInstalledProvider(
    const std::string& name) const {
  auto it = lockfile.Providers.find(name);
  if (it == lockfile.Providers.end()) return base::Error::Format("provider {} not installed", name);
  struct stat st;
  if (::stat(it->second.Path.c_str(), &st) != 0 && errno == ENOENT) {
    return base::Error::Format("provider binary missing: {}", it->second.Path);
  }
  return &it->second;
}

base::Error VerifyFileHash(const std::string& path, const std::string& expected) {
  QUODRA_ASSIGN_OR_RETURN(auto digest, SHA256OfFile(path));
  std::string actual = HexDigest(digest);
  if (actual != expected) {
    return base::Error::Format("hash mismatch: expected {}, got {}", expected, actual);
  }
  return {};
}

}  // namespace quodra::providers
