/*
 * Installs provider executables downloaded from the registry and keeps the lock file that records
 * them. NewProviderManager loads the lock file. InitProviders runs installProvider for each
 * requirement, which fetches and maps the registry reply, picks a version and skips entries whose
 * file still matches; otherwise it downloads into a temporary file, checks its digest, makes it
 * executable and renames it into place. Each installation updates only the in-memory lock table,
 * and InitProviders writes that table back once, after every requirement has succeeded.
 * DownloadedFile owns the temporary file, so every failed step removes it.
 */
#include "providers/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <utility>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/http/client.h"
#include "providers/file_digest.h"
#include "providers/naming.h"

namespace quodra::providers {

namespace {

using nlohmann::json;

// A text member of `obj`; absent and null leave `out` as it is.
base::Error ReadText(const json& obj, const char* key, std::string& out, std::string_view where) {
  // Absent and null are skipped so that lock files of the other format still load; any other
  // non-string value is rejected with its key named.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Error::Format("{}: \"{}\" must be a string", where, key);
  out = it->get<std::string>();
  return {};
}

// A null entry gives an empty record rather than an error.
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
  // ReadText leaves installedAt empty both for a missing key and for an empty string, so the key
  // itself decides: absent or null keeps the zero time, while any present string, even an empty
  // one, must parse as RFC 3339.
  if (entry.contains("installed_at") && !entry["installed_at"].is_null()) {
    auto t = base::ParseRFC3339(installedAt);
    if (!t.ok()) return base::Error::Wrapf(t.error(), "{}: invalid \"installed_at\"", where);
    p.InstalledAt = *t;
  }
  return p;
}

constexpr auto kHTTPTimeout = std::chrono::seconds(30);

// Reads errno at the moment of the call, so it must come straight after the failing system call.
base::Error SystemError(std::string_view op, const std::string& path) {
  return base::Error::Format("{} {}: {}", op, path, std::strerror(errno));
}

// Writes all of `data` to `fd`.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns zero counts as a failure so the loop cannot spin forever; partial
    // writes continue with the rest of the data.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// `base` without trailing slashes, so that joined paths stay clean.
std::string TrimSlashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// A JSON member as text, number or list; absent and null give the empty value.
std::string TextMember(const json& obj, const char* key) {
  auto it = obj.find(key);
  // A value that is not a string makes get throw a JSON type error, which fetchProviderMetadata
  // catches.
  return it == obj.end() || it->is_null() ? std::string() : it->get<std::string>();
}

// Maps the registry's reply for one provider onto the installer's record:
// each listed version with its platforms, the binary's checksum as its hash.
ProviderMetadata MapRegistryReply(const json& reply, const std::string& base, const std::string& ns,
                                  const std::string& name, const std::string& source) {
  ProviderMetadata md;
  md.Name = name;
  md.Namespace = ns;
  md.Source = source;
  md.LatestVersion = TextMember(reply, "latest_version");
  auto versions = reply.find("versions");
  if (versions == reply.end() || versions->is_null()) return md;
  // get_ref throws if "versions" is not an array, and the platforms loop likewise needs an object;
  // both throws end in fetchProviderMetadata's catch.
  for (const json& v : versions->get_ref<const json::array_t&>()) {
    DownloadInfo info;
    info.Version = TextMember(v, "version");
    md.Versions.push_back(info.Version);
    auto platforms = v.find("platforms");
    if (platforms != v.end() && !platforms->is_null()) {
      for (const auto& [platform, p] : platforms->get_ref<const json::object_t&>()) {
        Binary b;
        b.URL = TextMember(p, "url");
        // A relative URL is joined to the trimmed registry base: BASE and "/dl/x" give BASE/dl/x
        // with a single slash between them.
        if (b.URL.starts_with("/")) b.URL = base + b.URL;
        // The installed file name derives only from the provider name, whatever the URL's last
        // element is.
        b.Filename = ProviderBinaryName(name);
        b.Hash = TextMember(p, "checksum");
        auto size = p.find("size");
        if (size != p.end() && !size->is_null()) b.Size = size->get<std::int64_t>();
        info.Platforms[platform] = std::move(b);
      }
    }
    // A version listed twice keeps only the last listing's downloads here, but it appears twice in
    // Versions.
    md.Downloads[info.Version] = std::move(info);
  }
  return md;
}

base::Result<ProviderLockfile> loadLockfile(const std::string& workingDir) {
  std::string path = base::JoinPath(workingDir, kLockfileName);
  struct stat st;
  // Only a file that is certainly absent gives the empty lock; any other stat failure falls
  // through to ReadFile, which reports its own error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return ProviderLockfile{kLockfileVersion, {}};
  }
  QUODRA_ASSIGN_OR_RETURN(auto text, base::ReadFile(path));
  return ParseProviderLockfile(text);
}

}  // namespace

base::Result<ProviderLockfile> ParseProviderLockfile(std::string_view text) {
  // With exceptions disabled, malformed text yields a discarded value instead of throwing.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Error::New("invalid JSON in lock file");
  if (!doc.is_object()) return base::Error::New("lock file must hold a JSON object");
  ProviderLockfile lock;
  QUODRA_RETURN_IF_ERROR(ReadText(doc, "version", lock.Version, "lock file"));
  auto providers = doc.find("providers");
  // A lock file without providers parses to an empty table and keeps whatever version it declared.
  if (providers == doc.end() || providers->is_null()) return lock;
  if (!providers->is_object()) return base::Error::New("lock file: \"providers\" must be an object");
  for (const auto& [name, entry] : providers->items()) {
    QUODRA_ASSIGN_OR_RETURN(auto installation, ParseInstallation(name, entry));
    lock.Providers[name] = std::move(installation);
  }
  return lock;
}

std::string EncodeProviderLockfile(const ProviderLockfile& lockfile) {
  // ordered_json keeps insertion order, so each entry's keys come out in field order, while
  // iterating the std::map gives the providers in name order.
  nlohmann::ordered_json providers = nlohmann::ordered_json::object();
  for (const auto& [name, p] : lockfile.Providers) {
    providers[name] = nlohmann::ordered_json{{"name", p.Name},
                                             {"version", p.Version},
                                             {"source", p.Source},
                                             {"path", p.Path},
                                             {"hash", p.Hash},
                                             {"installed_at", base::FormatRFC3339Nano(p.InstalledAt)},
                                             {"platform", p.Platform}};
  }
  return base::WriteJSON(nlohmann::ordered_json{{"version", lockfile.Version}, {"providers", providers}}, 2);
}

ProviderManager::ProviderManager(std::string workingDir, ProviderLockfile lockfile, ProviderRegistry registry)
    : workingDir(std::move(workingDir)),
      providersDir(base::JoinPath(this->workingDir, ".quodra/providers")),
      registry(std::move(registry)),
      lockfile(std::move(lockfile)),
      httpClient(std::make_unique<platform::http::Client>(platform::http::ClientOptions{kHTTPTimeout})) {}

ProviderManager::~ProviderManager() = default;

base::Result<std::shared_ptr<ProviderManager>> NewProviderManager(const std::string& workingDir,
                                                                  ProviderRegistry registry) {
  auto lock = loadLockfile(workingDir);
  if (!lock.ok()) return base::Error::Wrap(lock.error(), "failed to load provider lockfile");
  return std::make_shared<ProviderManager>(workingDir, std::move(*lock), std::move(registry));
}

base::Error ProviderManager::InitProviders(const base::Context& ctx,
                                           const std::vector<ProviderRequirement>& requirements,
                                           std::ostream& out) {
  fmt::print(out, "🔄 Initializing Quodra providers...\n\n");
  for (const auto& req : requirements) {
    fmt::print(out, "📦 Installing provider {}...\n", req.Name);
    out.flush();
    // The first failure returns before saveLockfile, so the file on disk keeps its previous
    // content.
    if (base::Error err = installProvider(ctx, req, out)) {
      fmt::print(out, "❌ Failed to install {}: {}\n", req.Name, err.message());
      out.flush();
      return err;
    }
    fmt::print(out, "✅ Installed {} successfully\n", req.Name);
  }
  if (base::Error err = saveLockfile()) return base::Error::Wrap(err, "failed to save provider lockfile");
  fmt::print(out, "\n🎉 Provider initialization complete!\n");
  out.flush();
  return {};
}

base::Error ProviderManager::installProvider(const base::Context& ctx, const ProviderRequirement& req,
                                             std::ostream& out) {
  auto metadata = fetchProviderMetadata(ctx, req.Source);
  if (!metadata.ok()) return base::Error::Wrapf(metadata.error(), "failed to fetch metadata for {}", req.Source);
  const std::string version = selectVersion(*metadata, req);
  if (auto it = lockfile.Providers.find(req.Name);
      it != lockfile.Providers.end() && isInstalled(it->second, version)) {
    fmt::print(out, "  📋 Provider {}@{} already installed\n", req.Name, version);
    return {};
  }
  const std::string platform = getPlatform();
  auto download = metadata->Downloads.find(version);
  if (download == metadata->Downloads.end()) return base::Error::Format("no download info for version {}", version);
  auto found = download->second.Platforms.find(platform);
  if (found == download->second.Platforms.end()) {
    return base::Error::Format("no binary available for platform {}", platform);
  }
  const Binary& binary = found->second;
  // The version comes from the caller or the registry and becomes a path element.
  QUODRA_RETURN_IF_ERROR(ValidateProviderVersion(version));

  // For source "quodra/postgres", version 1.2.0 and linux_amd64 the directory is
  // PROVIDERS/quodra/postgres/1.2.0/linux_amd64; fetchProviderMetadata has already split and
  // validated the source, so it adds exactly two elements.
  const std::string dir = base::JoinPath(base::JoinPath(base::JoinPath(providersDir, req.Source), version), platform);
  if (base::Error err = base::MakeDirs(dir, 0755)) return base::Error::Wrap(err, "failed to create install directory");
  const std::string path = base::JoinPath(dir, binary.Filename);
  // The download goes into the install directory itself, so the later rename stays within one file
  // system.
  auto file = downloadFile(ctx, *httpClient, binary.URL, dir, binary.Size);
  if (!file.ok()) return base::Error::Wrap(file.error(), "failed to download binary");
  // The digests are compared as text, so the registry checksum must be 64 lower-case hexadecimal
  // digits to match; on a mismatch the temporary file is removed when file goes out of scope.
  if (file->Digest() != binary.Hash) {
    return base::Error::Format("hash verification failed: hash mismatch: expected {}, got {}", binary.Hash,
                               file->Digest());
  }
  // Made executable before the rename, so the file never sits at its final path without the
  // execute bits.
  if (::chmod(file->Path().c_str(), 0755) != 0) {
    return base::Error::Wrap(SystemError("chmod", file->Path()), "failed to make binary executable");
  }
  if (base::Error err = file->MoveTo(path)) return base::Error::Wrap(err, "failed to install binary");
  // The record keeps the registry checksum, which at this point equals the verified digest, and
  // the time of this installation.
  lockfile.Providers[req.Name] =
      ProviderInstallation{req.Name, version, req.Source, path, binary.Hash, base::Time::Now(), platform};
  return {};
}

std::string ProviderManager::selectVersion(const ProviderMetadata& metadata, const ProviderRequirement& req) const {
  // A requirement of "" or "latest" with a registry latest of "1.4.0" selects "1.4.0"; any other
  // text is taken as given and is later looked up among the downloads.
  if (req.Version.empty() || req.Version == "latest") return metadata.LatestVersion;
  return req.Version;
}

std::string ProviderManager::getPlatform() const { return GetPlatform(); }

bool ProviderManager::isInstalled(const ProviderInstallation& entry, const std::string& version) const {
  // VerifyFileHash returns no error only when the file was read and matched, so a missing or
  // unreadable file counts as not installed and is fetched again.
  return entry.Version == version && !entry.Hash.empty() && !entry.Path.empty() &&
         !VerifyFileHash(entry.Path, entry.Hash);
}

base::Result<ProviderMetadata> ProviderManager::fetchProviderMetadata(const base::Context& ctx,
                                                                      const std::string& source) {
  const auto parts = base::Split(source, "/");
  // The source must be exactly NAMESPACE/NAME: "quodra/postgres" gives "quodra" and "postgres",
  // while "postgres" or "a/b/c" is refused.
  if (parts.size() != 2) return base::Error::Format("invalid source format: {}", source);
  // Both parts become path elements of the install directory.
  QUODRA_RETURN_IF_ERROR(ValidateProviderName(parts[0]));
  QUODRA_RETURN_IF_ERROR(ValidateProviderName(parts[1]));
  const std::string& name = parts[1];
  const std::string base = TrimSlashes(registry.BaseURL);
  if (base.empty()) return base::Error::New("no provider registry URL is configured");
  // Only the name part goes into the query URL; the namespace is carried into the metadata
  // instead.
  const std::string url = base + "/api/v1/providers/" + name;
  auto res = httpClient->Do(ctx, {"GET", url, {{"Accept", "application/json"}}, ""});
  if (!res.ok()) return base::Error::Wrap(res.error(), "failed to query provider registry");
  if (res->status == 404) return base::Error::Format("provider {} not found in registry", name);
  if (res->status != 200) {
    return base::Error::Format("provider registry answered GET {} with status: {}", url, res->Status());
  }
  json reply = json::parse(res->body, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded() || !reply.is_object()) {
    return base::Error::New("invalid provider metadata from registry: not a JSON object");
  }
  // Mapping throws on replies of the wrong shape; the catch turns that into an error that calls
  // the reply invalid.
  try {
    return MapRegistryReply(reply, base, parts[0], name, source);
  } catch (const json::exception& e) {
    return base::Error::Format("invalid provider metadata from registry: {}", e.what());
  }
}

base::Error ProviderManager::saveLockfile() {
  return base::WriteFileAtomic(base::JoinPath(workingDir, kLockfileName), EncodeProviderLockfile(lockfile), 0644);
}

DownloadedFile::~DownloadedFile() {
  // An empty path means the file was moved into place, released or handed on by a move, so nothing
  // is removed.
  if (!path_.empty()) ::unlink(path_.c_str());
}

DownloadedFile::DownloadedFile(DownloadedFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), digest_(std::move(other.digest_)) {}

DownloadedFile& DownloadedFile::operator=(DownloadedFile&& other) noexcept {
  if (this != &other) {
    // The file this object already owns is removed before it takes over the other one.
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(other.path_, {});
    digest_ = std::move(other.digest_);
  }
  return *this;
}

std::string DownloadedFile::Release() { return std::exchange(path_, {}); }

base::Error DownloadedFile::MoveTo(const std::string& dest) {
  if (::rename(path_.c_str(), dest.c_str()) != 0) {
    return base::Error::Format("rename {} {}: {}", path_, dest, std::strerror(errno));
  }
  // Clearing the path stops the destructor from removing the installed file.
  path_.clear();
  return {};
}

base::Result<DownloadedFile> downloadFile(const base::Context& ctx, platform::http::Client& client,
                                          const std::string& url, const std::string& dir, std::int64_t size) {
  std::string temp = base::JoinPath(dir, ".download-XXXXXX");
  // mkostemp replaces the six Xs in temp in place and creates the file exclusively, so temp then
  // names the real file.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return SystemError("create temporary file in", dir);
  // Owns the temporary file until it is handed to the caller.
  DownloadedFile owned(temp, "");
  struct CloseFd {
    int fd;
    // Closes the descriptor on every early return; the field is set to -1 once the descriptor has
    // been closed explicitly.
    ~CloseFd() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    return base::Error::New("sha256: cannot initialise digest");
  }
  std::int64_t written = 0;
  auto sink = [&](const platform::http::Response& head, std::string_view piece) -> base::Error {
    // Body pieces of a non-200 reply are dropped; the status check after Do then reports the
    // failure.
    if (head.status != 200) return {};  // an error reply's body is not kept
    written += static_cast<std::int64_t>(piece.size());
    // The total is counted before writing, so with a declared size of 100 a piece that brings it
    // to 101 fails and is never written.
    if (size > 0 && written > size) return base::Error::Format("download exceeds declared size {}", size);
    if (!WriteAll(fd, piece)) return SystemError("write", temp);
    EVP_DigestUpdate(sha.get(), piece.data(), piece.size());
    return {};
  };
  auto res = client.Do(ctx, {"GET", url, {}, ""}, sink);
  if (!res.ok()) return res.error();
  if (res->status != 200) return base::Error::Format("download failed with status: {}", res->Status());
  // The content is flushed to disk before close, so it is durable before the caller renames the
  // file.
  if (::fsync(fd) != 0) return SystemError("sync", temp);
  // Cleared first, so the guard does not close the descriptor a second time even when close fails.
  closer.fd = -1;
  if (::close(fd) != 0) return SystemError("close", temp);
  Sha256Digest digest;
  unsigned int length = 0;
  EVP_DigestFinal_ex(sha.get(), digest.data(), &length);
  // Release takes the path from owned so that its destructor keeps the file, which the returned
  // object now owns.
  return DownloadedFile(owned.Release(), HexDigest(digest));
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
