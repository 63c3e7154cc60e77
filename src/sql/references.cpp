/*
 * Resolves "${type.name.property}" references inside SQL into dialect-quoted identifiers.
 * ResourceReferenceResolver joins its parts: the registry decides which resource types exist and
 * supplies resource values, the context resolver picks the schema, and the dependency tracker
 * records an edge from the current provider to the referenced one for each successful resolution.
 * ResolveAllReferences finds every reference, resolves each through ResolveReference, which parses
 * it with ParseResourceReference, and rewrites the text. NewStandardResolver wires in the
 * in-memory defaults with seven resource types; SimpleDependencyTracker guards its map with a
 * mutex, the registry takes no lock.
 */
#include "sql/references.h"

#include <optional>
#include <unordered_set>

#include "base/strings.h"
#include "plan/ddl.h"
#include "sql/processor.h"

namespace quodra::sql {

// QuoteIdentifier serves only as a test: a name it leaves unchanged is returned as is; otherwise
// the name is wrapped in a backquote for mysql and bigquery, a double quote for any other
// provider, with that quote doubled inside. When QuoteIdentifier changes a"b, postgres gets "a""b"
// and mysql `a"b`.
std::string DialectIdentifier(std::string_view name, std::string_view provider) {
  std::string asWritten = plan::QuoteIdentifier(name);
  if (asWritten == name) return asWritten;
  const char quote = provider == "mysql" || provider == "bigquery" ? '`' : '"';
  std::string out(1, quote);
  for (char c : name) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
  return out;
}

namespace {

using base::Error;
using base::Result;
using base::Value;

// The text before the first underscore (the whole text without one).
std::string BeforeUnderscore(std::string_view type) {
  // "postgres_table" gives "postgres", "sql_view" gives "sql", and a type with no underscore is
  // returned whole.
  return std::string(type.substr(0, type.find('_')));
}

// The value of a table, view, procedure or function reference by property;
// an empty result names an unknown property.
std::optional<std::string> ObjectValue(const ResourceReference& ref, const std::string& schema,
                                       std::string_view provider) {
  const std::string name = DialectIdentifier(ref.ResourceName, provider);
  if (ref.Property == "name") return name;
  if (ref.Property == "schema") return DialectIdentifier(schema, provider);
  // An empty property counts as full_name. With schema "public" and name "orders", both left
  // unchanged by quoting, the result is public.orders; with an empty schema only the name is
  // returned.
  if (ref.Property == "full_name" || ref.Property.empty()) {
    if (schema.empty()) return name;
    return DialectIdentifier(schema, provider) + "." + name;
  }
  return std::nullopt;
}

}  // namespace

// ---- basic parts ----

Error InMemoryResourceRegistry::GetResource(const base::Context&, std::string_view type,
                                            std::string_view name, Value& out) const {
  auto byType = resources_.find(type);
  if (byType != resources_.end()) {
    auto it = byType->second.find(name);
    if (it != byType->second.end()) {
      out = it->second;
      return {};
    }
  }
  // A missing resource is not an error: a map holding only its type and name is returned instead,
  // so this registry never fails a lookup.
  Value::Map fresh;
  fresh.emplace("type", std::string(type));
  fresh.emplace("name", std::string(name));
  out = Value(std::move(fresh));
  return {};
}

bool InMemoryResourceRegistry::IsValidResourceType(std::string_view type) const {
  return validTypes_.count(type) > 0;
}

void InMemoryResourceRegistry::RegisterResource(std::string_view type, std::string_view name,
                                                Value object) {
  auto byType = resources_.find(type);
  if (byType == resources_.end()) {
    // The inner map for a type is made on its first registration; registering a name again
    // replaces its value.
    byType = resources_.emplace(std::string(type), std::map<std::string, Value, std::less<>>{})
                 .first;
  }
  byType->second.insert_or_assign(std::string(name), std::move(object));
}

Result<std::vector<std::string>> BasicProviderResolver::GetProviderCapabilities(
    std::string_view) const {
  return std::vector<std::string>{"CREATE", "READ", "UPDATE", "DELETE"};
}

Result<std::string> BasicProviderResolver::ResolveProvider(std::string_view resourceType) const {
  return BeforeUnderscore(resourceType);
}

std::string BasicContextResolver::ResolveDatabase(const Value&,
                                                  const ResolutionContext* context) const {
  if (context == nullptr) return "";
  auto it = context->Variables.find("database");
  return it != context->Variables.end() ? it->second : "";
}

std::string BasicContextResolver::ResolveSchema(const Value&,
                                                const ResolutionContext* context) const {
  // The resource value is not read; an empty current schema falls back to "public".
  if (context != nullptr && !context->CurrentSchema.empty()) return context->CurrentSchema;
  return "public";
}

void SimpleDependencyTracker::AddDependency(std::string_view from, std::string_view to,
                                            std::string_view ref) {
  // The key is built before the lock is taken, so the locked section only appends; every call
  // appends, so a ref recorded twice appears twice.
  std::string key = std::string(from) + "->" + std::string(to);
  std::lock_guard lock(mu_);
  deps_[key].emplace_back(ref);
}

Result<std::map<std::string, std::vector<std::string>>>
SimpleDependencyTracker::BuildDependencyGraph() const {
  std::lock_guard lock(mu_);
  return std::map<std::string, std::vector<std::string>>(deps_.begin(), deps_.end());
}

std::vector<std::string> SimpleDependencyTracker::GetDependencies(std::string_view provider) const {
  const std::string prefix = std::string(provider) + "->";
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // The keys are ordered, so every key starting with "provider->" lies in one run from lower_bound
  // on: for "postgres", "postgres->sql" matches while "postgres_x->sql" ends the scan. The refs
  // come out in key order.
  for (auto it = deps_.lower_bound(prefix); it != deps_.end() && it->first.starts_with(prefix);
       ++it) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

// ---- the resolver ----

ResourceReferenceResolver::ResourceReferenceResolver(std::unique_ptr<ResourceRegistry> registry,
                                                     std::unique_ptr<ProviderResolver> providers,
                                                     std::unique_ptr<ContextResolver> contexts,
                                                     std::unique_ptr<DependencyTracker> tracker)
    : registry_(std::move(registry)),
      providers_(std::move(providers)),
      contexts_(std::move(contexts)),
      tracker_(std::move(tracker)) {}

ResourceReference ResourceReferenceResolver::ParseResourceReference(std::string_view ref) const {
  ResourceReference out;
  out.OriginalRef = std::string(ref);
  std::string_view text = base::TrimSpace(ref);
  // A surrounding "${" and "}" is stripped when present, so "${sql_view.orders}" and
  // "sql_view.orders" parse the same.
  if (text.starts_with("${") && text.ends_with("}") && text.size() >= 3) {
    text = base::TrimSpace(text.substr(2, text.size() - 3));
  }
  std::vector<std::string> parts = base::Split(text, ".");
  // A text with no "." stops here with IsValid false; the reference is returned, not an error, and
  // the caller reads IsValid and ErrorMessage.
  if (parts.size() < 2) {
    out.ErrorMessage = "resource reference must have at least resource_type.resource_name";
    return out;
  }
  out.ResourceType = std::string(base::TrimSpace(parts[0]));
  out.ResourceName = std::string(base::TrimSpace(parts[1]));
  // Parts after the third are ignored here but kept, untrimmed, in FullPath: "${
  // sql_view.orders.full_name }" gives type sql_view, name orders and property full_name.
  if (parts.size() > 2) out.Property = std::string(base::TrimSpace(parts[2]));
  out.FullPath = std::move(parts);
  if (registry_->IsValidResourceType(out.ResourceType)) {
    out.IsValid = true;
  } else {
    out.ErrorMessage = "unknown resource type: " + out.ResourceType;
  }
  return out;
}

Result<ResolvedReference> ResourceReferenceResolver::ResolveReference(
    const base::Context& ctx, std::string_view ref, const ResolutionContext& context) {
  ResolvedReference out;
  out.Reference = ParseResourceReference(ref);
  const ResourceReference& r = out.Reference;
  if (!r.IsValid) return Error::Format("invalid reference {}: {}", ref, r.ErrorMessage);
  out.Dependencies = {r.ResourceType + "." + r.ResourceName};

  Value resource;
  if (Error err = registry_->GetResource(ctx, r.ResourceType, r.ResourceName, resource)) {
    return Error::Wrapf(err, "failed to get resource {}.{}", r.ResourceType, r.ResourceName);
  }
  const std::string schema = contexts_->ResolveSchema(resource, &context);
  const std::string& provider = context.CurrentProvider;

  // kind stays empty only for data objects, which are resolved in their own branch and skip the
  // property check below.
  std::string_view kind;
  if (r.ResourceType == "postgres_table" || r.ResourceType == "mysql_table" ||
      r.ResourceType == "sqlite_table") {
    out.ObjectType = kind = "table";
  } else if (r.ResourceType == "sql_view") {
    out.ObjectType = kind = "view";
  } else if (r.ResourceType == "sql_procedure") {
    out.ObjectType = kind = "procedure";
  } else if (r.ResourceType == "sql_function") {
    out.ObjectType = kind = "function";
  } else if (r.ResourceType == "quodra_data_object") {
    out.ObjectType = "data_object";
    // A data object accepts any property: "columns" gives "*", every other property the quoted
    // name.
    out.ResolvedValue = r.Property == "columns" ? "*" : DialectIdentifier(r.ResourceName, provider);
  } else {
    return Error::Format("unsupported resource type for resolution: {}", r.ResourceType);
  }
  if (!kind.empty()) {
    auto value = ObjectValue(r, schema, provider);
    if (!value) {
      return Error::Wrapf(Error::Format("unknown {} property: {}", kind, r.Property),
                          "failed to resolve {} reference", r.ResourceType);
    }
    out.ResolvedValue = std::move(*value);
  }
  // The provider comes from the type's prefix, so a sql_view gives "sql" whatever the current
  // provider is.
  out.Provider = BeforeUnderscore(r.ResourceType);
  out.Schema = schema;
  // Reached only when resolution succeeded, so a failed reference leaves no edge; the edge carries
  // the reference text as it was passed in.
  tracker_->AddDependency(context.CurrentProvider, out.Provider, r.OriginalRef);
  return out;
}

Result<std::pair<std::string, std::vector<std::string>>>
ResourceReferenceResolver::ResolveAllReferences(const base::Context& ctx, std::string_view sql,
                                                const ResolutionContext& context) {
  // The matches are taken from the text as given; each replacement covers
  // every occurrence of that exact match in the current text.
  std::string text(sql);
  std::vector<std::string> deps;
  // The matches are views into `sql`, which stays unchanged while `text` is rebuilt.
  for (const ReferenceMatch& m : FindReferenceMatches(sql)) {
    const std::string match(m.whole);
    auto resolved = ResolveReference(ctx, m.inner, context);
    // The first reference that fails aborts the whole call; no partly rewritten text is returned.
    if (!resolved.ok()) {
      return Error::Wrapf(resolved.error(), "failed to resolve reference {}", match);
    }
    std::string replaced;
    std::size_t from = 0;
    // Searching resumes after each replaced occurrence, so resolved values are not scanned again
    // in this pass. In "${sql_view.a} JOIN ${sql_view.a}" the first pass replaces both; the second
    // match then finds nothing left to replace but is still resolved and tracked.
    for (std::size_t at = text.find(match); at != std::string::npos;
         at = text.find(match, from)) {
      replaced.append(text, from, at - from);
      replaced += resolved->ResolvedValue;
      from = at + match.size();
    }
    replaced.append(text, from, std::string::npos);
    text = std::move(replaced);
    deps.insert(deps.end(), resolved->Dependencies.begin(), resolved->Dependencies.end());
  }
  std::vector<std::string> distinct;
  std::unordered_set<std::string> seen;
  for (std::string& d : deps) {
    if (seen.insert(d).second) distinct.push_back(std::move(d));
  }
  return std::make_pair(std::move(text), std::move(distinct));
}

std::unique_ptr<ResourceReferenceResolver> NewStandardResolver() {
  // The registry starts with no stored resources, so every lookup returns the map of type and name
  // built on the spot.
  return std::make_unique<ResourceReferenceResolver>(
      std::make_unique<InMemoryResourceRegistry>(std::set<std::string, std::less<>>{
          "postgres_table", "mysql_table", "sqlite_table", "sql_view", "sql_procedure",
          "sql_function", "quodra_data_object"}),
      std::make_unique<BasicProviderResolver>(), std::make_unique<BasicContextResolver>(),
      std::make_unique<SimpleDependencyTracker>());
}

}  // namespace quodra::sql
