/*
 * Manages "data" blocks. ParseDataSources records, for each block, its unevaluated attributes, a
 * literal depends_on list and the references of its attributes. RefreshDataSources orders the
 * blocks by those references and, for each one, either takes a cached answer younger than the TTL
 * or evaluates the attributes and calls the provider's Read. Each answer is folded into the stage
 * context's `data` root, so later sources can read earlier ones. GetEvaluationContext exposes
 * every source that holds values. valueToPlain turns typed values into the plain values that
 * providers take.
 */
#include "hcl/data_sources.h"

#include <set>

#include <fmt/format.h>

#include "hcl/parse_cache.h"
#include "log/logger.h"
#include "platform/cty/convert.h"
#include "platform/hcl/content.h"
#include "platform/hcl/eval.h"
#include "platform/hcl/parser.h"

namespace quodra::hcl {

using base::Error;
using base::Result;
namespace cty = platform::cty;
namespace phcl = platform::hcl;

namespace {

cty::Value ObjectOf(const DataTable& data) {
  // DataTable is a std::map, so the attributes come out ordered by name.
  cty::Value::Entries entries(data.begin(), data.end());
  return cty::Value::ObjectVal(std::move(entries));
}

// `root` with data.<type>.<name> set to `data`, every other entry kept.
cty::Value WithDataSource(const cty::Value* root, const DataSource& source) {
  cty::Value::Entries types;
  // Any root that is not a known, non-null object starts from no types.
  if (root != nullptr && root->IsKnown() && !root->IsNull() && root->type().IsObject()) types = root->AsEntries();
  cty::Value::Entries names;
  for (const auto& [type, byName] : types) {
    // The other names already held under this type are kept.
    if (type == source.Type && byName.IsKnown() && !byName.IsNull() && byName.type().IsObject()) {
      names = byName.AsEntries();
    }
  }
  // A source without Data leaves the names unchanged but still makes sure its type entry exists.
  if (source.Data) {
    // Erasing, then appending, replaces just this name: refreshing data.pg_query.a again leaves
    // data.pg_query.b in place.
    std::erase_if(names, [&](const cty::Value::Entry& e) { return e.first == source.Name; });
    names.emplace_back(source.Name, ObjectOf(*source.Data));
  }
  // The type's entry is rebuilt and moved to the end of the list.
  std::erase_if(types, [&](const cty::Value::Entry& e) { return e.first == source.Type; });
  types.emplace_back(source.Type, cty::Value::ObjectVal(std::move(names)));
  return cty::Value::ObjectVal(std::move(types));
}

std::int64_t ElapsedNanos(const base::Time& since, const base::Time& now) {
  // Negative nanosecond differences borrow from the seconds: from 10 s 900 ms to 12 s 100 ms gives
  // 2e9 − 8e8 = 1.2e9 ns.
  return (now.unixSeconds - since.unixSeconds) * 1'000'000'000 + (now.nanos - since.nanos);
}

}  // namespace

Result<base::Value> valueToPlain(const cty::Value& v) {
  // Null is tested before unknown, so a null value converts to an empty plain value.
  if (v.IsNull()) return base::Value();
  if (!v.IsKnown()) return Error::New("value is not known");
  const auto& t = v.type();
  switch (t.kind()) {
    case cty::Type::Kind::kString:
      return base::Value(v.AsString());
    case cty::Type::Kind::kBool:
      return base::Value(v.AsBool());
    case cty::Type::Kind::kNumber: {
      const auto& n = v.AsNumber();
      if (n.IsInteger()) {
        auto i = n.AsInt64();
        // AsInt64 yields nothing outside the range; 2^63 fails instead of wrapping.
        if (!i) return Error::Format("whole number {} is outside the signed 64-bit range", n.ToString());
        return base::Value(*i);
      }
      return base::Value(n.ToDouble());
    }
    case cty::Type::Kind::kList:
    case cty::Type::Kind::kSet:
    case cty::Type::Kind::kTuple: {
      base::Value::List list;
      for (const auto& e : v.AsElements()) {
        QUODRA_ASSIGN_OR_RETURN(auto plain, valueToPlain(e));
        list.push_back(std::move(plain));
      }
      return base::Value(std::move(list));
    }
    case cty::Type::Kind::kMap:
    case cty::Type::Kind::kObject: {
      base::Value::Map map;
      for (const auto& [k, e] : v.AsEntries()) {
        QUODRA_ASSIGN_OR_RETURN(auto plain, valueToPlain(e));
        map.emplace(k, std::move(plain));
      }
      return base::Value(std::move(map));
    }
    case cty::Type::Kind::kDynamic:
      // A dynamic value falls through to the "not known" error.
      break;
  }
  return Error::New("value is not known");
}

void DataSourceManager::RegisterProvider(const std::string& prefix, std::shared_ptr<DataSourceProvider> provider) {
  // A later registration for the same prefix replaces the earlier one.
  providers.insert_or_assign(prefix, std::move(provider));
}

Error DataSourceManager::ParseDataSources(const std::string& path, const std::string& content) {
  log::Debug(fmt::format("Parsing data sources from file: {}", path));
  auto parsed = ParseCached(content, path);
  // On a parse error no block of the file is recorded.
  if (parsed->diags.HasErrors()) return Error::Format("failed to parse HCL: {}", parsed->diags.Text());
  const auto& file = parsed->file;
  for (const phcl::Block& block : file->body().blocks) {
    if (block.type != "data") continue;
    // The first failing block stops the loop; blocks recorded before it stay.
    if (auto err = parseDataBlock(path, file, block)) return Error::Wrap(err, "failed to parse data block");
  }
  return Error();
}

Error DataSourceManager::parseDataBlock(const std::string& path, const std::shared_ptr<const phcl::File>& file,
                                        const phcl::Block& block) {
  if (block.labels.size() != 2) {
    return Error::Format("data block must have exactly 2 labels (type and name), got {}", block.labels.size());
  }
  DataSource source;
  source.Type = std::string(block.labels[0]);
  source.Name = std::string(block.labels[1]);
  source.FullName = fmt::format("data.{}.{}", source.Type, source.Name);
  source.SourceLocation = path;
  log::Debug(fmt::format("Parsing data source: {}", source.FullName));

  // parseDataSourceConfig: nested blocks are passed over.
  std::set<std::string> refs;
  for (const phcl::Attribute& attr : block.body->attributes) {
    // The references of every attribute, depends_on included, become the source's dependencies.
    for (auto& ref : ReferenceStrings(*attr.expr)) refs.insert(std::move(ref));
    if (attr.name != "depends_on") {
      source.ConfigExpressions.emplace(std::string(attr.name), file->Share(attr.expr));
      continue;
    }
    phcl::Diagnostics diags;
    // With no context, depends_on can only be a literal.
    cty::Value value = phcl::Evaluate(*attr.expr, nullptr, diags);
    if (diags.HasErrors()) {
      return Error::Wrap(Error::Format("failed to evaluate depends_on: {}", diags.Text()),
                         "failed to parse data source config");
    }
    auto list = cty::Convert(value, cty::Type::List(cty::Type::String()));
    // A value that does not convert, or is null or not wholly known, leaves DependsOn empty
    // without an error.
    if (list.ok() && list.value().IsWhollyKnown() && !list.value().IsNull()) {
      for (const auto& e : list.value().AsElements()) {
        if (!e.IsNull()) source.DependsOn.push_back(e.AsString());
      }
    }
  }
  // "postgres_query" gives "postgres"; a type without "_" gives all of itself, because find
  // returns npos.
  source.Provider = source.Type.substr(0, source.Type.find('_'));
  source.Dependencies.assign(refs.begin(), refs.end());

  // Without a registered provider, validation is skipped here; the missing provider only fails at
  // refresh.
  if (auto it = providers.find(source.Provider); it != providers.end()) {
    if (auto err = it->second->Validate(source)) return Error::Wrap(err, "data source validation failed");
  }
  std::string fullName = source.FullName;
  // This map, keyed by full name, is what resolveDependencyOrder orders.
  dependencies[fullName] = source.Dependencies;
  dataSources.insert_or_assign(fullName, std::move(source));
  log::Debug(fmt::format("Successfully registered data source: {}", fullName));
  return Error();
}

Result<std::vector<std::string>> DataSourceManager::resolveDependencyOrder() const {
  return OrderByReferences(dependencies, "data", 2, true, "data source");
}

Result<base::Value::Map> DataSourceManager::evaluateDataSourceConfig(const DataSource& source,
                                                                     const EvalContext& ctx) const {
  base::Value::Map plain;
  for (const auto& [name, expr] : source.ConfigExpressions) {
    phcl::Diagnostics diags;
    // `ctx` already holds the data of the sources read earlier in the order.
    cty::Value value = phcl::Evaluate(*expr, &ctx, diags);
    if (diags.HasErrors()) return Error::Format("failed to evaluate {}: {}", name, diags.Text());
    auto converted = valueToPlain(value);
    if (!converted.ok()) return Error::Format("failed to evaluate {}: {}", name, converted.error().message());
    plain.emplace(name, std::move(converted).value());
  }
  return plain;
}

Error DataSourceManager::RefreshDataSources(const EvalContext* caller) {
  log::Debug("Refreshing all data sources");
  auto order = resolveDependencyOrder();
  if (!order.ok()) return Error::Wrap(order.error(), "failed to resolve dependency order");
  // Each refresh replaces the stored order.
  sortedOrder = std::move(order).value();

  EvalContext ctx = NewStageContext(caller, "data");
  for (const auto& fullName : sortedOrder) {
    auto it = dataSources.find(fullName);
    // Names in the order that are not declared blocks are passed over.
    if (it == dataSources.end()) continue;
    DataSource& source = it->second;
    log::Debug(fmt::format("Refreshing data source: {}", fullName));

    base::Time now = base::Time::NowUTC();
    if (auto cached = cache.find(fullName); cached != cache.end() &&
                                            ElapsedNanos(cached->second.LastRefresh, now) < cached->second.TTL.count()) {
      log::Debug(fmt::format("Using cached data for {}", fullName));
      source.Data = cached->second.Data;
      source.LastRefresh = cached->second.LastRefresh;
      // Cached values still enter the `data` root, so later sources can read them.
      ctx.SetVariable("data", WithDataSource(ctx.FindVariable("data"), source));
      continue;
    }

    auto provider = providers.find(source.Provider);
    if (provider == providers.end()) {
      // Returning here leaves the sources refreshed earlier with their new data.
      return Error::Format("no provider registered for data source type: {}", source.Provider);
    }
    auto config = evaluateDataSourceConfig(source, ctx);
    if (!config.ok()) return Error::Wrap(config.error(), "failed to evaluate data source config");
    // Config is set on a copy, so the stored source keeps only its expressions.
    DataSource request = source;
    request.Config = std::move(config).value();
    auto data = provider->second->Read(request, ctx);
    if (!data.ok()) return Error::Wrapf(data.error(), "failed to read data source {}", fullName);

    source.Data = data.value();
    source.LastRefresh = base::Time::NowUTC();
    // The cache and the source share one refresh time.
    cache.insert_or_assign(fullName, DataSourceCache{std::move(data).value(), *source.LastRefresh,
                                                     std::chrono::nanoseconds(kCacheTTL)});
    ctx.SetVariable("data", WithDataSource(ctx.FindVariable("data"), source));
    log::Debug(fmt::format("Successfully refreshed data source: {}", fullName));
  }
  return Error();
}

EvalContext DataSourceManager::GetEvaluationContext() const {
  EvalContext ctx = NewTableContext();
  std::map<std::string, cty::Value::Entries> byType;
  for (const auto& [_, source] : dataSources) {
    // Sources without data are omitted, and so is a type none of whose sources hold data.
    if (source.Data) byType[source.Type].emplace_back(source.Name, ObjectOf(*source.Data));
  }
  cty::Value::Entries types;
  // byType is a std::map, so types appear in name order.
  for (auto& [type, names] : byType) types.emplace_back(type, cty::Value::ObjectVal(std::move(names)));
  ctx.SetVariable("data", cty::Value::ObjectVal(std::move(types)));
  return ctx;
}

}  // namespace quodra::hcl
