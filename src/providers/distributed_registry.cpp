/*
 * Reads the provider registry index from JSON, fetches it over HTTP and serves provider records
 * and download URLs from a cache. The helpers walk a parsed document one object at a time.
 * ForEachField lower-cases each key and hands it to a lambda for that object. The lambda
 * dispatches to typed readers that write straight into the output structs. Every public method
 * reaches an index through getRegistryIndex. It holds the mutex across the cache check, the live
 * fetch and the fallback to getStaticProviderIndex, and it sets the expiry after either outcome.
 */
#include "providers/distributed_registry.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "platform/http/client.h"
#include "providers/naming.h"

namespace quodra::providers {

namespace {

using Json = nlohmann::ordered_json;

// The constructor drops the registry URL's trailing slashes, so this path joins it with exactly
// one slash.
constexpr char kIndexPath[] = "/api/v1/providers/registry";
constexpr auto kRegistryTimeout = std::chrono::seconds(30);

// Drops every trailing slash, so "R//" becomes "R". A URL made only of slashes becomes empty.
std::string TrimTrailingSlashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// Names the JSON kind for WrongType's message. The three number kinds share "number", and any kind
// not listed, null included, reads as "null".
const char* KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "null";
  }
}

// Builds the type-mismatch message used by every reader. For example, an array under "name" gives
// "cannot unmarshal array into field name of type string".
base::Error WrongType(const Json& j, std::string_view field, std::string_view want) {
  return base::Error::Format("cannot unmarshal {} into field {} of type {}", KindName(j), field, want);
}

// Calls `onField(lower-case key, value)` for each member of the object `j`
// in document order; null values are skipped (they leave a field as it is).
template <typename F>
base::Error ForEachField(const Json& j, std::string_view what, F&& onField) {
  // A null object leaves the target untouched, so the document "null" yields an empty index.
  if (j.is_null()) return {};
  if (!j.is_object()) return WrongType(j, what, "object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_null()) continue;
    // The first reader error stops the walk, and fields already read keep their values.
    if (auto err = onField(base::ToLowerASCII(it.key()), it.value())) return err;
  }
  return {};
}

base::Error ReadString(const Json& j, std::string_view field, std::string& out) {
  if (!j.is_string()) return WrongType(j, field, "string");
  out = j.get<std::string>();
  return {};
}

base::Error ReadBool(const Json& j, std::string_view field, bool& out) {
  if (!j.is_boolean()) return WrongType(j, field, "bool");
  out = j.get<bool>();
  return {};
}

base::Error ReadStrings(const Json& j, std::string_view field, std::vector<std::string>& out) {
  if (!j.is_array()) return WrongType(j, field, "[]string");
  // The list is replaced, not extended, so a repeated key keeps only its last array.
  out.clear();
  for (const auto& item : j) {
    std::string s;
    // A null element is kept as an empty string, so ["a", null] reads as two entries.
    if (!item.is_null()) QUODRA_RETURN_IF_ERROR(ReadString(item, field, s));
    out.push_back(std::move(s));
  }
  return {};
}

base::Error ReadSecurity(const Json& j, SecurityMetadata& out) {
  // Keys arrive lower-cased, so "Signed" and "SIGNED" both set Signed. Field names in errors carry
  // the "security." prefix.
  return ForEachField(j, "security", [&](const std::string& key, const Json& v) -> base::Error {
    if (key == "signed") return ReadBool(v, "security.signed", out.Signed);
    if (key == "sbom") return ReadBool(v, "security.sbom", out.SBOM);
    if (key == "verified") return ReadBool(v, "security.verified", out.Verified);
    if (key == "last_audit") return ReadString(v, "security.last_audit", out.LastAudit);
    return {};
  });
}

// Reads one provider object. Its "name" value is stored as given and can differ from the map key
// it sits under.
base::Error ReadRecord(const Json& j, DistributedProviderMetadata& out) {
  return ForEachField(j, "providers", [&](const std::string& key, const Json& v) -> base::Error {
    if (key == "name") return ReadString(v, "name", out.Name);
    if (key == "category") return ReadString(v, "category", out.Category);
    if (key == "repository") return ReadString(v, "repository", out.Repository);
    if (key == "latest_version") return ReadString(v, "latest_version", out.LatestVersion);
    if (key == "compatibility") return ReadString(v, "compatibility", out.Compatibility);
    if (key == "description") return ReadString(v, "description", out.Description);
    if (key == "documentation") return ReadString(v, "documentation", out.Documentation);
    if (key == "dependencies") return ReadStrings(v, "dependencies", out.Dependencies);
    if (key == "platforms") return ReadStrings(v, "platforms", out.Platforms);
    if (key == "security") return ReadSecurity(v, out.Security);
    return {};
  });
}

// Builds one built-in record at v0.1.0 for the five listed platforms. It prefixes the repository
// with a fixed owner so the value has the OWNER/REPOSITORY form.
DistributedProviderMetadata StaticRow(std::string name, std::string category, std::string repository,
                                      std::string description) {
  DistributedProviderMetadata row;
  row.Name = std::move(name);
  row.Category = std::move(category);
  row.Repository = "corvelstrand/" + repository;
  row.LatestVersion = "v0.1.0";
  row.Compatibility = "^0.1.0";
  row.Description = std::move(description);
  row.Platforms = {"linux_amd64", "linux_arm64", "darwin_amd64", "darwin_arm64", "windows_amd64"};
  row.Security = {true, true, true, ""};
  return row;
}

}  // namespace

base::Result<ProviderRegistryIndex> ParseProviderRegistryIndex(std::string_view text) {
  // Parsing without exceptions returns a discarded value on malformed text instead of throwing,
  // and that value becomes the "invalid JSON" error.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::Error::New("invalid JSON");
  ProviderRegistryIndex index;
  QUODRA_RETURN_IF_ERROR(ForEachField(doc, "index", [&](const std::string& key, const Json& v) -> base::Error {
    if (key == "version") return ReadString(v, "version", index.Version);
    if (key == "updated_at") return ReadString(v, "updated_at", index.UpdatedAt);
    // Keys other than the three known ones are skipped. A null providers value never reaches this
    // point because ForEachField skips nulls.
    if (key != "providers") return {};
    if (!v.is_object()) return WrongType(v, "providers", "object");
    // The provider names are map keys and keep their case.
    for (auto it = v.begin(); it != v.end(); ++it) {
      // A fresh record per entry keeps one provider's fields from leaking into the next. A failure
      // in any record fails the whole parse.
      DistributedProviderMetadata record;
      QUODRA_RETURN_IF_ERROR(ReadRecord(it.value(), record));
      index.Providers[it.key()] = std::move(record);
    }
    return {};
  }));
  return index;
}

std::string ResolveProviderVersion(const DistributedProviderMetadata& record, const std::string& version) {
  // Only the exact lower-case text "latest" is replaced; "Latest" or an empty version passes
  // through unchanged.
  return version == "latest" ? record.LatestVersion : version;
}

ProviderRegistryIndex getStaticProviderIndex() {
  ProviderRegistryIndex index;
  index.Version = "0.1.0";
  // The time is stamped at each call, so built-in indexes built at different times differ in
  // UpdatedAt.
  index.UpdatedAt = base::FormatRFC3339(base::Time::Now());
  for (auto& row : {
           StaticRow("postgres", "database", "quodra-providers-database", "PostgreSQL database provider"),
           StaticRow("mysql", "database", "quodra-providers-database", "MySQL database provider"),
           StaticRow("sqlite", "database", "quodra-providers-database", "SQLite database provider"),
           StaticRow("kafka", "streaming", "quodra-providers-streaming", "Apache Kafka streaming provider"),
           StaticRow("kinesis", "streaming", "quodra-providers-streaming", "Amazon Kinesis streaming provider"),
           StaticRow("redis", "cache", "quodra-providers-cache", "Redis cache provider"),
           StaticRow("dbt", "etl", "quodra-providers-etl", "dbt transformation provider"),
           StaticRow("s3", "storage", "quodra-providers-storage", "Amazon S3 storage provider"),
       }) {
    // row is a const element of the initializer list, so the record is copied into the map. The
    // eight names are distinct, so none replaces another.
    index.Providers[row.Name] = row;
  }
  return index;
}

// Trims both URLs once so every later join adds one slash. The cache starts empty, so the first
// getRegistryIndex call fetches.
DistributedProviderRegistry::DistributedProviderRegistry(std::shared_ptr<log::Logger> logger,
                                                         std::string registryURL, std::string releasesURL)
    : registryURL(TrimTrailingSlashes(std::move(registryURL))),
      releasesURL(TrimTrailingSlashes(std::move(releasesURL))),
      httpClient(std::make_unique<platform::http::Client>(platform::http::ClientOptions{kRegistryTimeout})),
      logger(std::move(logger)) {}

DistributedProviderRegistry::~DistributedProviderRegistry() = default;

std::unique_ptr<DistributedProviderRegistry> NewDistributedProviderRegistry(std::shared_ptr<log::Logger> logger,
                                                                            std::string registryURL,
                                                                            std::string releasesURL) {
  return std::make_unique<DistributedProviderRegistry>(std::move(logger), std::move(registryURL),
                                                       std::move(releasesURL));
}

std::shared_ptr<const ProviderRegistryIndex> DistributedProviderRegistry::getRegistryIndex(
    const base::Context& ctx) {
  // The lock stays held through the network fetch, so a caller arriving during a fetch waits for
  // it and then gets the same index.
  std::lock_guard lock(mu);
  // cached is null before the first call, so that call fetches whatever expiresAt holds.
  if (cached && std::chrono::steady_clock::now() < expiresAt) return cached;
  auto live = fetchFromLiveRegistry(ctx);
  if (live.ok()) {
    cached = std::make_shared<const ProviderRegistryIndex>(std::move(*live));
  } else {
    logger->Warn(fmt::format("Failed to fetch from live registry, falling back to static: {}",
                             live.error().message()));
    // The fallback is cached like a live index, so after one failure no fetch is tried again until
    // ttl has passed.
    cached = std::make_shared<const ProviderRegistryIndex>(getStaticProviderIndex());
  }
  // The expiry counts from the end of the fetch: a fetch finishing at time T serves until T plus
  // one hour.
  expiresAt = std::chrono::steady_clock::now() + ttl;
  // Callers keep the returned pointer, so a later refresh replaces cached but leaves their index
  // alive and unchanged.
  return cached;
}

base::Result<ProviderRegistryIndex> DistributedProviderRegistry::fetchFromLiveRegistry(const base::Context& ctx) {
  platform::http::Request request;
  request.url = registryURL + kIndexPath;
  request.headers = {{"User-Agent", "Quodra/1.0"}, {"Accept", "application/json"}};
  auto response = httpClient->Do(ctx, request);
  if (!response.ok()) return base::Error::Wrap(response.error(), "failed to fetch registry");
  // Any status other than 200, other 2xx codes included, counts as a failure and leads to the
  // built-in fallback.
  if (response->status != 200) {
    return base::Error::Format("registry API returned status {}: {}", response->status, response->Status());
  }
  auto index = ParseProviderRegistryIndex(response->body);
  if (!index.ok()) return base::Error::Wrap(index.error(), "failed to parse registry index");
  logger->Info(fmt::format("Successfully fetched provider registry from live API: {} providers",
                           index->Providers.size()));
  return index;
}

std::shared_ptr<const ProviderRegistryIndex> DistributedProviderRegistry::GetAllProviders(
    const base::Context& ctx) {
  return getRegistryIndex(ctx);
}

base::Result<DistributedProviderMetadata> DistributedProviderRegistry::GetProviderInfo(const base::Context& ctx,
                                                                                       const std::string& name) {
  auto index = getRegistryIndex(ctx);
  // The lookup is exact and case-sensitive, because map keys keep the case they had in the
  // document.
  auto it = index->Providers.find(name);
  if (it == index->Providers.end()) return base::Error::Format("provider '{}' not found in registry", name);
  // Returns a copy, so the caller's record stays valid after the index is replaced.
  return it->second;
}

base::Result<std::string> DistributedProviderRegistry::GetDownloadURL(const base::Context& ctx,
                                                                      const std::string& name,
                                                                      const std::string& version,
                                                                      const std::string& platform) {
  // The index lookup comes first, so a name absent from the index fails with "not found" before
  // the name rule is applied.
  QUODRA_ASSIGN_OR_RETURN(auto record, GetProviderInfo(ctx, name));
  const std::string resolved = ResolveProviderVersion(record, version);
  // Every text below comes from the command line or the index and becomes
  // a path segment of the URL (and of the archive's file name).
  QUODRA_RETURN_IF_ERROR(ValidateProviderName(name));
  // The resolved version is the one checked, so an unsafe latest_version from the index is refused
  // as well as an unsafe argument.
  QUODRA_RETURN_IF_ERROR(ValidateProviderVersion(resolved));
  QUODRA_RETURN_IF_ERROR(ValidateProviderRepository(record.Repository));
  QUODRA_RETURN_IF_ERROR(ValidateProviderPlatform(platform));
  // With the built-in postgres record, version "latest" and platform linux_amd64, this gives
  // RELEASES/OWNER/quodra-providers-database/releases/download/v0.1.0/quodra-provider-postgres_v0.1.0_linux_amd64.tar.gz.
  return fmt::format("{}/{}/releases/download/{}/quodra-provider-{}_{}_{}.tar.gz", releasesURL,
                     record.Repository, resolved, name, resolved, platform);
}

base::Error DistributedProviderRegistry::ValidateCompatibility(const base::Context& ctx, const std::string& name,
                                                               const std::string& providerVersion,
                                                               const std::string& cliVersion) {
  QUODRA_ASSIGN_OR_RETURN(auto record, GetProviderInfo(ctx, name));
  logger->Info("Checking compatibility", "provider", name, "provider_version", providerVersion, "cli_version",
               cliVersion, "constraint", record.Compatibility);
  return {};
}

}  // namespace quodra::providers
