/*
 * Holds a fixed table of known providers, each with its required and optional dependencies,
 * category and priority, plus a table of named use cases with recommended provider sets.
 * DependencyResolver indexes the provider table by name and answers four questions: the install
 * order for requested providers, which required dependencies are missing from an installed set,
 * which optional ones are absent, and the requirement tree of one provider. Resolution walks
 * requirements depth first; it tracks names being visited to catch cycles and names already
 * resolved to skip repeats, then orders the result by priority. DependencyTree renders a tree as
 * indented text or as JSON.
 */
#include "providers/dependency_resolver.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace quodra::providers {

namespace {

constexpr char kFoundation[] =
    "Foundation provider for governance, security, and cross-provider coordination";
constexpr char kRequiresQuodra[] =
    "Requires Quodra provider for governance and data object management";
constexpr char kWithDatabases[] =
    "Requires Quodra provider for governance; commonly used with database providers";
constexpr char kTransforms[] =
    "Requires Quodra provider for governance; transforms data in target databases";
constexpr char kWithStorage[] =
    "Requires Quodra provider for governance; commonly used with storage providers";
constexpr char kWithS3[] = "Requires Quodra provider for governance; commonly used with S3 for storage";
constexpr char kMetadataDatabases[] =
    "Requires Quodra provider for governance; commonly uses databases for metadata";
constexpr char kMetadataPostgres[] =
    "Requires Quodra provider for governance; commonly uses Postgres for metadata";
constexpr char kCloudStorage[] =
    "Requires Quodra provider for governance; typically runs on cloud storage";
constexpr char kValidates[] =
    "Requires Quodra provider for governance; validates data in various databases";

// Through the row helper, every entry except quodra requires exactly quodra. The optional lists
// are only reported, never resolved. A lower priority means earlier in the install order, so
// quodra, at 1, precedes every other known provider.
std::vector<ProviderDependency> initializeKnownDependencies() {
  using List = std::vector<std::string>;
  const List quodra = {"quodra"};
  const List warehouses = {"postgres", "mysql", "bigquery", "snowflake"};
  const List clouds = {"s3", "gcs", "azureblob"};
  const List metadataDBs = {"postgres", "mysql"};
  auto row = [&](std::string name, std::string category, int priority, List optional,
                 const char* reason) {
    return ProviderDependency{std::move(name), quodra, std::move(optional), std::move(category),
                              priority, reason};
  };
  return {
      ProviderDependency{"quodra", {}, {}, "governance", 1, kFoundation},
      row("postgres", "database", 10, {}, kRequiresQuodra),
      row("mysql", "database", 10, {}, kRequiresQuodra),
      row("sqlite", "database", 10, {}, kRequiresQuodra),
      row("mssql", "database", 10, {}, kRequiresQuodra),
      row("bigquery", "database", 15, {}, kRequiresQuodra),
      row("snowflake", "database", 15, {}, kRequiresQuodra),
      row("redshift", "database", 15, {}, kRequiresQuodra),
      row("databricks", "database", 15, {}, kRequiresQuodra),
      row("mongodb", "database", 10, {}, kRequiresQuodra),
      row("dynamodb", "database", 10, {}, kRequiresQuodra),
      row("influxdb", "database", 20, {}, kRequiresQuodra),
      row("redis", "cache", 25, {}, kRequiresQuodra),
      row("elasticsearch", "cache", 25, {}, kRequiresQuodra),
      row("airbyte", "etl", 30, warehouses, kWithDatabases),
      row("dbt", "etl", 35, {"postgres", "mysql", "bigquery", "snowflake", "redshift"}, kTransforms),
      row("fivetran", "etl", 30, warehouses, kWithDatabases),
      row("spark", "etl", 40, {"s3", "gcs", "azureblob", "deltalake", "iceberg"}, kWithStorage),
      row("kafka", "streaming", 20, {}, kRequiresQuodra),
      row("kinesis", "streaming", 25, {"s3"}, kWithS3),
      row("pulsar", "streaming", 20, {}, kRequiresQuodra),
      row("airflow", "orchestration", 50, metadataDBs, kMetadataDatabases),
      row("dagster", "orchestration", 50, metadataDBs, kMetadataDatabases),
      row("prefect", "orchestration", 50, {"postgres"}, kMetadataPostgres),
      row("temporal", "orchestration", 50, metadataDBs, kMetadataDatabases),
      row("s3", "storage", 15, {}, kRequiresQuodra),
      row("azureblob", "storage", 15, {}, kRequiresQuodra),
      row("gcs", "storage", 15, {}, kRequiresQuodra),
      row("deltalake", "storage", 25, clouds, kCloudStorage),
      row("iceberg", "storage", 25, clouds, kCloudStorage),
      row("greatexpectations", "quality", 60, warehouses, kValidates),
  };
}

struct UseCase {
  const char* name;
  const char* alias;
  std::vector<std::string> providers;
};

// Built once on first call; each use case matches on either its name or its alias.
const std::vector<UseCase>& UseCases() {
  static const std::vector<UseCase> cases = {
      {"basic", "starter", {"quodra", "sqlite", "postgres"}},
      {"webapp", "web", {"quodra", "postgres", "redis", "s3"}},
      {"analytics", "data", {"quodra", "postgres", "bigquery", "dbt", "airbyte", "s3"}},
      {"streaming", "realtime", {"quodra", "kafka", "postgres", "redis", "s3"}},
      {"enterprise",
       "full",
       {"quodra", "postgres", "mysql", "redis", "kafka", "s3", "dbt", "airbyte", "airflow",
        "greatexpectations"}},
      {"cloud", "aws", {"quodra", "postgres", "dynamodb", "s3", "kinesis", "redshift"}},
      {"data-lake", "lakehouse", {"quodra", "s3", "deltalake", "spark", "airflow", "postgres"}},
  };
  return cases;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

nlohmann::ordered_json TreeJSON(const DependencyTree& tree) {
  nlohmann::ordered_json j;
  j["provider"] = tree.Provider;
  if (!tree.Children.empty()) {
    // The children key is written only for a node with children, so a leaf has only the provider
    // key. ordered_json keeps provider as the first key.
    auto& children = j["children"] = nlohmann::ordered_json::array();
    for (const auto& child : tree.Children) children.push_back(TreeJSON(child));
  }
  return j;
}

// Formats names for log messages: a and b become [a b].
std::string ListText(const std::vector<std::string>& names) { return "[" + base::Join(names, " ") + "]"; }

}  // namespace

const std::vector<ProviderDependency>& KnownProviderDependencies() {
  // Built once on first use. The resolver keeps pointers into it, and those stay valid for the
  // rest of the program.
  static const std::vector<ProviderDependency> table = initializeKnownDependencies();
  return table;
}

std::string DependencyTree::String() const { return stringWithIndent(0); }

std::string DependencyTree::stringWithIndent(int depth) const {
  // Indents two spaces per level: for dbt this gives a line with dbt, then a line with quodra
  // indented by two spaces.
  std::string text = std::string(static_cast<std::size_t>(depth) * 2, ' ') + Provider + "\n";
  for (const auto& child : Children) text += child.stringWithIndent(depth + 1);
  return text;
}

std::string DependencyTree::JSON() const { return base::WriteJSON(TreeJSON(*this), 2); }

DependencyResolver::DependencyResolver(std::shared_ptr<log::Logger> logger) : logger(std::move(logger)) {
  // The map holds pointers into the static table, not copies of the rows.
  for (const auto& row : KnownProviderDependencies()) dependencies[row.Provider] = &row;
}

std::unique_ptr<DependencyResolver> NewDependencyResolver(std::shared_ptr<log::Logger> logger) {
  return std::make_unique<DependencyResolver>(std::move(logger));
}

base::Result<std::vector<std::string>> DependencyResolver::ResolveDependencies(
    const std::vector<std::string>& requested) {
  if (logger) logger->Info(fmt::format("Resolving provider dependencies requested={}", ListText(requested)));
  // Both sets are cleared on each call, so every resolution starts fresh and an earlier failed
  // call leaves nothing behind.
  resolved.clear();
  visiting.clear();
  std::vector<std::string> order;
  for (const auto& name : requested) {
    auto collected = resolveProviderDependencies(name);
    if (!collected.ok()) {
      return base::Error::Wrapf(collected.error(), "failed to resolve dependencies for {}", name);
    }
    for (auto& n : *collected) {
      // Appends only names not already in the order, keeping each name at its first-seen position.
      if (!Contains(order, n)) order.push_back(std::move(n));
    }
  }
  // Known providers come first, in ascending priority, and unknown ones follow alphabetically;
  // stable_sort keeps equal priorities in resolution order. For dbt and postgres, resolution gives
  // quodra, dbt, postgres, and the priorities 1, 35 and 10 sort this into quodra, postgres, dbt.
  std::stable_sort(order.begin(), order.end(), [this](const std::string& a, const std::string& b) {
    auto da = dependencies.find(a), db = dependencies.find(b);
    bool knownA = da != dependencies.end(), knownB = db != dependencies.end();
    if (knownA != knownB) return knownA;
    if (knownA) return da->second->Priority < db->second->Priority;
    return a < b;
  });
  if (logger) {
    logger->Info(fmt::format("Dependency resolution completed requested={} resolved={} order={}",
                             requested.size(), order.size(), ListText(order)));
  }
  return order;
}

base::Result<std::vector<std::string>> DependencyResolver::resolveProviderDependencies(
    const std::string& name) {
  // A name still on the current path means that a chain of requirements leads back to it.
  if (visiting.count(name) != 0) {
    return base::Error::Format("circular dependency detected involving provider {}", name);
  }
  // A name already placed in this resolution contributes nothing, so shared requirements such as
  // quodra appear only once.
  if (resolved.count(name) != 0) return std::vector<std::string>{};
  visiting.insert(name);
  std::vector<std::string> list;
  if (auto it = dependencies.find(name); it != dependencies.end()) {
    for (const auto& dep : it->second->DependsOn) {
      // Requirements are appended before the provider itself, which gives dependency-first order.
      // On error the name stays in visiting until the next ResolveDependencies clears it.
      QUODRA_ASSIGN_OR_RETURN(auto sub, resolveProviderDependencies(dep));
      list.insert(list.end(), sub.begin(), sub.end());
    }
  } else if (logger) {
    // An unknown provider is still included in the result, with no requirements.
    logger->Warn(fmt::format("Unknown provider (no dependency info) provider={}", name));
  }
  list.push_back(name);
  visiting.erase(name);
  resolved.insert(name);
  return list;
}

base::Error DependencyResolver::ValidateDependencies(const std::vector<std::string>& installed) const {
  if (logger) logger->Info(fmt::format("Validating provider dependencies installed={}", installed.size()));
  std::string problems;
  // Unknown names are skipped. Every missing requirement is collected into one error with one
  // indented line per pair, so dbt installed without quodra reports that dbt requires quodra.
  for (const auto& name : installed) {
    auto it = dependencies.find(name);
    if (it == dependencies.end()) continue;
    for (const auto& dep : it->second->DependsOn) {
      if (Contains(installed, dep)) continue;
      problems += fmt::format("\n  provider {} requires {} but it is not installed", name, dep);
    }
  }
  if (!problems.empty()) return base::Error::New("dependency validation failed:" + problems);
  if (logger) logger->Info("Dependency validation successful");
  return {};
}

std::map<std::string, std::vector<std::string>> DependencyResolver::FindOptionalDependencies(
    const std::vector<std::string>& installed) const {
  std::map<std::string, std::vector<std::string>> missing;
  for (const auto& name : installed) {
    auto it = dependencies.find(name);
    if (it == dependencies.end()) continue;
    std::vector<std::string> absent;
    for (const auto& dep : it->second->OptionalDeps) {
      if (!Contains(installed, dep)) absent.push_back(dep);
    }
    // A provider gets an entry only when at least one of its optional dependencies is absent.
    if (!absent.empty()) missing[name] = std::move(absent);
  }
  return missing;
}

DependencyTree DependencyResolver::GetDependencyTree(const std::string& name) const {
  DependencyTree tree{name, {}};
  if (auto it = dependencies.find(name); it != dependencies.end()) {
    // Recurses without cycle tracking. With this table a tree has at most two levels, because
    // quodra requires nothing; an unknown name yields a single leaf.
    for (const auto& dep : it->second->DependsOn) tree.Children.push_back(GetDependencyTree(dep));
  }
  return tree;
}

base::Result<std::vector<std::string>> DependencyResolver::GetRecommendedProviders(
    const std::string& useCase) const {
  // Matching ignores ASCII case, so AWS matches the cloud alias.
  std::string key = base::ToLowerASCII(useCase);
  for (const auto& c : UseCases()) {
    if (key == c.name || key == c.alias) return c.providers;
  }
  return base::Error::Format(
      "unknown use case: {}. Available: basic, webapp, analytics, streaming, enterprise, cloud, data-lake",
      useCase);
}

std::optional<ProviderDependency> DependencyResolver::GetProviderInfo(const std::string& name) const {
  auto it = dependencies.find(name);
  if (it == dependencies.end()) return std::nullopt;
  // Returns a copy of the table row.
  return *it->second;
}

}  // namespace quodra::providers
