/*
 * Routes each registry HTTP request to a handler and writes JSON replies (plain text for metrics).
 * Handle first redirects paths that cleaning would change, then splits the path into segments and
 * tries fixed patterns in order. Where a route is guarded, it checks the bearer token before the
 * names taken from the path; anything no route takes falls through to static files. Listing,
 * one-provider, statistics, health and metrics replies read the in-memory providers_ map under
 * mu_, while search, versions, downloads and uploads call the storage. Start wraps Handle in an
 * HTTP server and blocks until its context ends.
 */
#include "registry/server.h"

#include <charconv>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/json.h"
#include "base/path.h"
#include "base/time.h"
#include "platform/http/server.h"

namespace quodra::registry {

using platform::http::ServerRequest;
using platform::http::ServerResponse;

namespace {

// Upper bound on the metadata upload body: 1 << 20 = 1048576 bytes. HandleUpload answers 413 as
// soon as a piece would cross it.
constexpr std::size_t kMaxMetadataBody = std::size_t{1} << 20;
// Bytes per MiB, multiplied by MaxUploadSizeMB in HandleUploadBinary to get a byte limit.
constexpr std::int64_t kMiB = 1048576;
// Directory that ServeStaticFile is given for every request that no route takes.
constexpr char kStaticRoot[] = "./registry-web";

// The router's cleaning: a rooted, cleaned path that keeps a trailing slash.
std::string CleanRequestPath(const std::string& p) {
  // An empty request path is treated as the root.
  if (p.empty()) return "/";
  // A missing leading "/" is added first, so the cleaned result is always rooted.
  std::string cleaned = base::CleanPath(p.front() == '/' ? p : "/" + p);
  // Keeps the request's trailing slash on the cleaned result (except for the root itself). Without
  // it, every such path would differ from its cleaned form and Handle would redirect it.
  if (p.back() == '/' && cleaned != "/") cleaned += "/";
  return cleaned;
}

// Splits a rooted path at "/" after skipping the leading slash. A trailing slash yields an empty
// last segment: "/api/v1/" gives ["api", "v1", ""], and "/" gives [""].
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  // The test is "<=" rather than "<" so that a path ending in "/" still pushes the empty segment
  // after it.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Matches `segs` against `pattern`, where "*" stands for one non-empty
// segment; the variables in order into `vars`.
bool Match(const std::vector<std::string>& segs, std::initializer_list<const char*> pattern,
           std::vector<std::string>& vars) {
  // Segment counts must match exactly, so a longer or shorter path never matches a pattern by
  // prefix.
  if (segs.size() != pattern.size()) return false;
  std::vector<std::string> found;
  std::size_t i = 0;
  for (const char* p : pattern) {
    const std::string& s = segs[i++];
    if (std::string_view(p) == "*") {
      if (s.empty()) return false;
      found.push_back(s);
    } else if (s != p) {
      return false;
    }
  }
  // `vars` is only replaced on a full match; a failed attempt leaves the previous contents
  // untouched.
  vars = std::move(found);
  return true;
}

// A decimal integer as a whole, optional sign; nullopt when not one.
std::optional<std::int64_t> ParseInt(const std::string& s) {
  std::int64_t v = 0;
  // std::from_chars does not accept a leading '+', so one is skipped here; a '-' is left for
  // from_chars to read.
  const char* begin = s.data() + (s.starts_with('+') ? 1 : 0);
  auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), v);
  // Rejects out-of-range values, trailing characters ("12a") and an empty or lone-sign input (""
  // or "+"). For example, "+7" gives 7 and "-5" gives -5.
  if (ec != std::errc() || ptr != s.data() + s.size() || begin == s.data() + s.size()) return std::nullopt;
  return v;
}

// Every success reply goes through here, so each is status 200 with a trailing newline.
void WriteJSON(ServerResponse& res, const std::string& body) {
  res.status = 200;
  res.contentType = "application/json";
  res.body = body + "\n";
}

// Serializes a JSON value with base::WriteJSON and then writes it like any other text body.
template <class J>
void WriteJSON(ServerResponse& res, const J& j) {
  WriteJSON(res, base::WriteJSON(j));
}

// Builds the reply text by hand so that each provider is spliced in using EncodeProviderMetadata's
// own encoding. "search_query" and "category" are added only when non-empty.
std::string SearchResult(const std::vector<ProviderMetadata>& list, std::int64_t total, std::int64_t page,
                         std::int64_t pageSize, const std::string& query, const std::string& category) {
  std::string out = "{\"providers\":[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += EncodeProviderMetadata(list[i]);
  }
  out += fmt::format("],\"total_count\":{},\"page\":{},\"page_size\":{}", total, page, pageSize);
  if (!query.empty()) out += ",\"search_query\":" + base::WriteJSON(nlohmann::json(query));
  if (!category.empty()) out += ",\"category\":" + base::WriteJSON(nlohmann::json(category));
  return out + "}";
}

// Whether `given` equals `expected`, in time that does not depend on where
// they differ; an empty `expected` matches nothing.
bool TokenMatches(const std::string& given, const std::string& expected) {
  if (expected.empty()) return false;
  // Both inputs are first reduced to fixed-size SHA-256 digests. CRYPTO_memcmp then always
  // compares two buffers of equal length, whatever the token lengths are.
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

}  // namespace

// Loads every stored provider into providers_ once. If listing fails, the index stays empty and
// only a warning is logged; the server still gets built.
RegistryServer::RegistryServer(RegistryConfig config, std::unique_ptr<Storage> storage,
                               std::shared_ptr<log::Logger> logger)
    : config_(std::move(config)), storage_(std::move(storage)), logger_(std::move(logger)) {
  auto ctx = base::Context::Background();
  auto list = storage_->ListProviders(ctx);
  if (!list.ok()) {
    logger_->WarnWithContext(ctx, "Failed to load existing providers", "error", list.error());
    return;
  }
  std::unique_lock lock(mu_);
  for (auto& p : *list) providers_[p.Name] = std::move(p);
  // Forces the first list request to build listBody_ from the freshly loaded index.
  listFresh_ = false;
  logger_->InfoWithContext(ctx, "Loaded providers from storage", "count", static_cast<std::int64_t>(list->size()));
}

// Builds the filesystem storage first, so a storage failure returns before any server object
// exists.
base::Result<std::unique_ptr<RegistryServer>> NewRegistryServer(const RegistryConfig& config,
                                                                std::shared_ptr<log::Logger> logger) {
  auto storage = NewFileSystemStorage(config.StoragePath, logger);
  if (!storage.ok()) return base::Error::Wrap(storage.error(), "failed to initialize storage");
  return std::make_unique<RegistryServer>(config, std::move(*storage), std::move(logger));
}

// Writes an error reply of the form {"details": ..., "error": ...}. "details" appears only when a
// cause is given, and only then is the error logged.
void RegistryServer::WriteError(ServerResponse& res, int status, const std::string& message,
                                const base::Error& cause) {
  nlohmann::json j;
  // nlohmann::json objects keep keys sorted, so "details" always precedes "error" in the output,
  // whatever order they are set in.
  if (cause) j["details"] = cause.message();
  j["error"] = message;
  res.status = status;
  res.contentType = "application/json";
  res.body = base::WriteJSON(j) + "\n";
  if (cause) {
    logger_->ErrorWithContext(base::Context::Background(), "API Error", "status", status, "message", message,
                              "error", cause);
  }
}

bool RegistryServer::Authorized(const ServerRequest& req, ServerResponse& res) {
  // The check is always on: without a configured token nothing passes.
  const std::string header = req.Header("Authorization");
  // The prefix match is case-sensitive and includes the space. For "Bearer abc", substr(7) hands
  // "abc" to TokenMatches.
  if (!header.starts_with("Bearer ")) {
    WriteError(res, 401, "Missing or invalid authorization header");
    return false;
  }
  // A wrong token and an empty configured token both end up here with the same 401 "Invalid
  // token".
  if (!TokenMatches(header.substr(7), config_.AuthToken)) {
    WriteError(res, 401, "Invalid token");
    return false;
  }
  return true;
}

void RegistryServer::Handle(const ServerRequest& req, ServerResponse& res) {
  const std::string cleaned = CleanRequestPath(req.path);
  // Any path that cleaning changes is answered with a 301 to the cleaned form, with the raw query
  // appended again. The request is not routed.
  if (cleaned != req.path) {
    res.status = 301;
    res.SetHeader("Location", req.rawQuery.empty() ? cleaned : cleaned + "?" + req.rawQuery);
    return;
  }
  const auto segs = Segments(cleaned);
  const std::string& m = req.method;
  std::vector<std::string> v;

  // Each route checks the names it takes from the path before anything else
  // (after the token, where it is guarded).
  auto valid = [&](std::size_t count) {
    // The Validate functions return an error that is truthy when invalid. The comma expression
    // writes the 400 and yields false. Name, version and platform are checked in that order, so
    // only the first bad one is reported.
    if (count >= 1 && ValidateRegistryName(v[0])) return WriteError(res, 400, "Invalid provider name"), false;
    if (count >= 2 && ValidateRegistryVersion(v[1])) return WriteError(res, 400, "Invalid version"), false;
    if (count >= 3 && ValidateRegistryPlatform(v[2])) return WriteError(res, 400, "Invalid platform"), false;
    return true;
  };

  // "/api/v1/providers/" splits into four segments with an empty last one. "*" refuses an empty
  // segment, so no provider route takes it and it falls through to static files.
  if (m == "GET" && Match(segs, {"api", "v1", "providers"}, v)) return HandleList(res);
  // Listed before the "*" route, so "/api/v1/providers/search" is never read as a provider named
  // "search".
  if (m == "GET" && Match(segs, {"api", "v1", "providers", "search"}, v)) return HandleSearch(req, res);
  if (m == "GET" && Match(segs, {"api", "v1", "providers", "*"}, v)) {
    if (valid(1)) HandleGet(v[0], res);
    return;
  }
  if (m == "GET" && Match(segs, {"api", "v1", "providers", "*", "versions"}, v)) {
    if (valid(1)) HandleVersions(v[0], res);
    return;
  }
  if (m == "GET" && Match(segs, {"api", "v1", "providers", "*", "versions", "*", "download", "*"}, v)) {
    if (valid(3)) HandleDownload(v[0], v[1], v[2], res);
    return;
  }
  // When uploads are off, these POST paths match nothing here and fall through to static file
  // serving.
  if (config_.AllowUploads && m == "POST" && Match(segs, {"api", "v1", "providers", "*"}, v)) {
    if (Authorized(req, res) && valid(1)) HandleUpload(req, v[0], res);
    return;
  }
  if (config_.AllowUploads && m == "POST" &&
      Match(segs, {"api", "v1", "providers", "*", "versions", "*", "upload", "*"}, v)) {
    if (Authorized(req, res) && valid(3)) HandleUploadBinary(req, v[0], v[1], v[2], res);
    return;
  }
  // The admin routes do not depend on AuthEnabled; Authorized decides on its own.
  if (m == "DELETE" && Match(segs, {"admin", "providers", "*"}, v)) {
    if (Authorized(req, res) && valid(1)) HandleDelete(v[0], res);
    return;
  }
  if (m == "POST" && Match(segs, {"admin", "providers", "*", "verify"}, v)) {
    if (Authorized(req, res) && valid(1)) HandleVerify(v[0], res);
    return;
  }
  if (m == "GET" && Match(segs, {"admin", "stats"}, v)) {
    if (Authorized(req, res)) HandleStats(res);
    return;
  }
  if (m == "GET" && Match(segs, {"health"}, v)) return HandleHealth(res);
  if (config_.MetricsEnabled && m == "GET" && Match(segs, {"metrics"}, v)) return HandleMetrics(res);
  // The URL path the storage reports for a binary, served as the download.
  if (m == "GET" && Match(segs, {"binaries", "*", "*", "*", "*"}, v) && v[3] == BinaryFileName(v[0], v[2])) {
    if (valid(3)) HandleDownload(v[0], v[1], v[2], res);
    return;
  }
  platform::http::ServeStaticFile(kStaticRoot, req, res);
}

void RegistryServer::HandleList(ServerResponse& res) {
  {
    // Fast path under the shared lock while the cached body is current.
    std::shared_lock lock(mu_);
    if (listFresh_) return WriteJSON(res, listBody_);
  }
  // The flag is tested again under the exclusive lock, because another request may have rebuilt
  // the body between the two locks.
  std::unique_lock lock(mu_);
  if (!listFresh_) {
    std::vector<ProviderMetadata> list;
    list.reserve(providers_.size());
    for (const auto& [name, p] : providers_) list.push_back(p);
    const auto n = static_cast<std::int64_t>(list.size());
    // Page 1 with a page size equal to the count and no filters. providers_ is a std::map, so
    // providers appear in name order.
    listBody_ = SearchResult(list, n, 1, n, "", "");
    listFresh_ = true;
  }
  WriteJSON(res, listBody_);
}

void RegistryServer::HandleSearch(const ServerRequest& req, ServerResponse& res) {
  const std::string q = req.Query("q");
  const std::string category = req.Query("category");
  std::int64_t pageSize = ParseInt(req.Query("page_size")).value_or(0);
  // A missing, malformed or out-of-range page_size becomes 20, not the nearest bound; for example,
  // 500 gives 20.
  if (pageSize < 1 || pageSize > 100) pageSize = 20;
  std::int64_t page = ParseInt(req.Query("page")).value_or(0);
  if (page < 1) page = 1;
  std::int64_t offset = 0;
  // offset = (page - 1) * pageSize; page 3 with size 20 gives 40. On overflow the offset becomes
  // the int64 maximum, which the storage treats as past the end and answers with an empty page.
  if (__builtin_mul_overflow(page - 1, pageSize, &offset)) offset = std::numeric_limits<std::int64_t>::max();
  auto found = storage_->SearchProviders(base::Context::Background(), q, category, pageSize, offset);
  if (!found.ok()) return WriteError(res, 500, "Search failed", found.error());
  // found->first is the page of providers; found->second is the total count of matches.
  WriteJSON(res, SearchResult(found->first, found->second, page, pageSize, q, category));
}

// Answers from the in-memory index only; the storage is not consulted.
void RegistryServer::HandleGet(const std::string& name, ServerResponse& res) {
  std::shared_lock lock(mu_);
  auto it = providers_.find(name);
  if (it == providers_.end()) return WriteError(res, 404, "Provider not found");
  WriteJSON(res, EncodeProviderMetadata(it->second));
}

void RegistryServer::HandleVersions(const std::string& name, ServerResponse& res) {
  auto versions = storage_->GetProviderVersions(base::Context::Background(), name);
  // Every storage failure, including a read or parse error, is answered as 404.
  if (!versions.ok()) return WriteError(res, 404, "Provider not found", versions.error());
  WriteJSON(res, fmt::format("{{\"provider\":{},\"versions\":{}}}", base::WriteJSON(nlohmann::json(name)),
                             EncodeProviderVersions(*versions)));
}

void RegistryServer::HandleDownload(const std::string& name, const std::string& version,
                                    const std::string& platform, ServerResponse& res) {
  auto opened = storage_->GetProviderBinary(base::Context::Background(), name, version, platform);
  if (!opened.ok()) return WriteError(res, 404, "Provider binary not found", opened.error());
  res.status = 200;
  res.contentType = opened->Info.ContentType;
  // The suggested file name uses only the provider name; version and platform are left out.
  res.SetHeader("Content-Disposition", "attachment; filename=quodra-provider-" + name);
  res.SetHeader("X-Checksum-SHA256", opened->Info.Checksum);
  // The callback captures its own copy of the logger pointer, so it can log streaming errors after
  // this handler returns.
  auto logger = logger_;
  // The FileBody shares ownership of the opened file, which keeps the descriptor open until
  // streaming is done.
  res.file = ServerResponse::FileBody{
      opened->File, opened->File->fd(), opened->Info.Size, [logger, name, version, platform](const base::Error& e) {
        logger->ErrorWithContext(base::Context::Background(), "Failed to stream provider binary", "name", name,
                                 "version", version, "platform", platform, "error", e);
      }};
  // Counted in memory only; the stored counts stay as they are.
  std::unique_lock lock(mu_);
  auto it = providers_.find(name);
  // A binary can exist in storage for a name that has no index entry; such downloads are served
  // but not counted.
  if (it == providers_.end()) return;
  it->second.Downloads++;
  // The cached list body contains download counts, so it must be rebuilt.
  listFresh_ = false;
  if (it->second.Versions) {
    for (auto& v : *it->second.Versions) {
      // Only the first entry with a matching version string is counted.
      if (v.Version == version) {
        v.Downloads++;
        break;
      }
    }
  }
}

void RegistryServer::HandleUpload(const ServerRequest& req, const std::string& name, ServerResponse& res) {
  std::string body;
  bool tooLarge = false;
  // Returning false stops reading once a piece would push the body past 1 MiB; nothing beyond the
  // limit is buffered.
  auto err = req.ReadBody([&](std::string_view piece) {
    if (body.size() + piece.size() > kMaxMetadataBody) {
      tooLarge = true;
      return false;
    }
    body.append(piece);
    return true;
  });
  // tooLarge is checked before err, so an oversized body is answered with 413 whatever ReadBody
  // reports.
  if (tooLarge) return WriteError(res, 413, "Request body too large");
  if (err) return WriteError(res, 400, "Invalid JSON", err);
  auto record = DecodeProviderMetadata(body, /*allowTrailing=*/true);
  if (!record.ok()) return WriteError(res, 400, "Invalid JSON", record.error());
  // The name in the path replaces any name in the body. Both timestamps are reset to now, so a
  // re-upload also replaces CreatedAt.
  record->Name = name;
  record->CreatedAt = record->UpdatedAt = base::Time::Now();
  // The record is stored before the index is changed, so a failed write leaves the index
  // unchanged.
  if (auto serr = storage_->StoreProvider(base::Context::Background(), *record)) {
    return WriteError(res, 500, "Failed to store provider", serr);
  }
  {
    std::unique_lock lock(mu_);
    // Replaces any existing entry as a whole, including its versions and download counts.
    providers_[name] = *record;
    listFresh_ = false;
  }
  WriteJSON(res, nlohmann::json{{"provider", name}, {"status", "created"}});
}

void RegistryServer::HandleUploadBinary(const ServerRequest& req, const std::string& name,
                                        const std::string& version, const std::string& platform,
                                        ServerResponse& res) {
  // The multiplication is done in 64 bits, so 5000 MB gives 5242880000 bytes without int overflow.
  std::int64_t limit = static_cast<std::int64_t>(config_.MaxUploadSizeMB) * kMiB;
  // Zero means the default of 100 MiB (104857600 bytes).
  if (config_.MaxUploadSizeMB == 0) limit = 100 * kMiB;
  // A negative setting gives a negative product, which is clamped to 0, so any non-empty body is
  // refused.
  if (limit < 0) limit = 0;
  // Handed to the storage, which calls it with a sink. It streams the request body into the sink
  // piece by piece while enforcing the byte limit.
  auto source = [&](const ByteSink& sink) -> base::Error {
    std::int64_t read = 0;
    bool tooLarge = false;
    auto err = req.ReadBody([&](std::string_view piece) {
      if (read + static_cast<std::int64_t>(piece.size()) > limit) {
        tooLarge = true;
        return false;
      }
      read += static_cast<std::int64_t>(piece.size());
      // A false from the sink (a failed write) also stops the read.
      return sink(piece);
    });
    // Crossing the limit becomes an error for the storage to wrap, so the client sees it as a 500
    // "Failed to store binary".
    if (tooLarge) return base::Error::New("http: request body too large");
    return err;
  };
  auto stored = storage_->StoreProviderBinary(base::Context::Background(), name, version, platform, source);
  if (!stored.ok()) return WriteError(res, 500, "Failed to store binary", stored.error());
  WriteJSON(res, nlohmann::json{{"checksum", stored->Checksum},
                                {"platform", platform},
                                {"provider", name},
                                {"size", stored->Size},
                                {"status", "uploaded"},
                                {"url", stored->URL},
                                {"version", version}});
}

// Storage is deleted first; the index entry is only removed if that succeeds.
void RegistryServer::HandleDelete(const std::string& name, ServerResponse& res) {
  if (auto err = storage_->DeleteProvider(base::Context::Background(), name)) {
    return WriteError(res, 500, "Failed to delete provider", err);
  }
  {
    std::unique_lock lock(mu_);
    providers_.erase(name);
    listFresh_ = false;
  }
  WriteJSON(res, nlohmann::json{{"provider", name}, {"status", "deleted"}});
}

// Sets the flag in memory only; StoreProvider is not called. The reply is the same whether or not
// the name is in the index.
void RegistryServer::HandleVerify(const std::string& name, ServerResponse& res) {
  {
    std::unique_lock lock(mu_);
    auto it = providers_.find(name);
    if (it != providers_.end()) {
      it->second.Verified = true;
      it->second.UpdatedAt = base::Time::Now();
      listFresh_ = false;
    }
  }
  WriteJSON(res, nlohmann::json{{"provider", name}, {"status", "verified"}});
}

void RegistryServer::HandleStats(ServerResponse& res) {
  std::shared_lock lock(mu_);
  nlohmann::json categories = nlohmann::json::object();
  std::int64_t downloads = 0;
  for (const auto& [name, p] : providers_) {
    // value(key, 0) supplies 0 the first time a category is seen, so each category ends up with
    // its provider count.
    categories[p.Category] = categories.value(p.Category, 0) + 1;
    downloads += p.Downloads;
  }
  // "server_uptime" holds the current time in RFC 3339 form.
  WriteJSON(res, nlohmann::json{{"category_count", categories},
                                {"server_uptime", base::FormatRFC3339(base::Time::Now())},
                                {"storage_backend", "filesystem"},
                                {"total_downloads", downloads},
                                {"total_providers", providers_.size()}});
}

void RegistryServer::HandleHealth(ServerResponse& res) {
  // The count is copied under the lock, so the lock is not held while the time is formatted and
  // the reply is built.
  std::size_t count;
  {
    std::shared_lock lock(mu_);
    count = providers_.size();
  }
  WriteJSON(res, nlohmann::json{{"providers", count},
                                {"status", "healthy"},
                                {"time", base::FormatRFC3339Nano(base::Time::Now())}});
}

void RegistryServer::HandleMetrics(ServerResponse& res) {
  std::shared_lock lock(mu_);
  // A std::map, so the category lines come out sorted by category name.
  std::map<std::string, int> categories;
  for (const auto& [name, p] : providers_) categories[p.Category]++;
  res.status = 200;
  res.contentType = "text/plain";
  res.body = fmt::format(
      "# HELP quodra_registry_providers_total Total number of providers\n"
      "# TYPE quodra_registry_providers_total gauge\n"
      "quodra_registry_providers_total {}\n",
      providers_.size());
  for (const auto& [category, n] : categories) {
    res.body += fmt::format("quodra_registry_providers_by_category{{category=\"{}\"}} {}\n", category, n);
  }
}

base::Error RegistryServer::Start(const base::Context& ctx) {
  const std::string address = fmt::format("{}:{}", config_.Host, config_.Port);
  const auto bg = base::Context::Background();
  logger_->InfoWithContext(bg, "Starting Quodra Provider Registry Server", "address", address);
  platform::http::ServerOptions options;
  options.host = config_.Host;
  options.port = config_.Port;
  // TLS needs both paths; with only one of them set, the server runs plain HTTP.
  const bool tls = !config_.TLSCertPath.empty() && !config_.TLSKeyPath.empty();
  if (tls) {
    options.certPath = config_.TLSCertPath;
    options.keyPath = config_.TLSKeyPath;
  }
  // onListening_ is copied here, so SetOnListening must be called before Start to take effect.
  options.onListening = onListening_;
  platform::http::Server server(options, [this](const ServerRequest& req, ServerResponse& res) { Handle(req, res); });
  if (tls) {
    logger_->InfoWithContext(bg, "Starting HTTPS server", "cert", config_.TLSCertPath);
  } else {
    logger_->InfoWithContext(bg, "Starting HTTP server");
  }
  base::Error drainError;
  // Blocks until ctx ends. The lambda logs when shutdown begins, and drainError receives any error
  // from the shutdown itself.
  auto err = server.Serve(
      ctx, [&] { logger_->InfoWithContext(bg, "Shutting down registry server"); }, &drainError);
  // A Serve error means the server never listened; it is wrapped and returned.
  if (err) return base::Error::Wrap(err, "server failed to start");
  // Shutdown errors are only logged; Start still returns success.
  if (drainError) logger_->ErrorWithContext(bg, "Error during server shutdown", "error", drainError);
  return {};
}

}  // namespace quodra::registry
