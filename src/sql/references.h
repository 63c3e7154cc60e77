// Resource references in SQL bodies ("${postgres_table.users}",
// "${sql_view.daily.schema}") and the resolver that turns them into
// database object names.
//
// The resolver is assembled from four exchangeable parts: a registry of
// resource types and resources, a provider resolver, a context resolver
// (schema and database) and a dependency tracker. One resolver serves every
// file of a run; the tracker accumulates over the run.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/value.h"

namespace quodra::sql {

// One parsed reference: type.name or type.name.property.
struct ResourceReference {
  std::string OriginalRef;  // the text given to the parser, untrimmed
  std::string ResourceType;
  std::string ResourceName;
  std::string Property;               // empty when there is none
  std::vector<std::string> FullPath;  // every dot-separated part, untrimmed
  bool IsValid = false;
  std::string ErrorMessage;
};

// One resolved reference.
struct ResolvedReference {
  ResourceReference Reference;
  std::string ResolvedValue;
  std::string Provider;
  std::string Schema;
  std::string ObjectType;  // "table", "view", "procedure", "function", "data_object"
  std::vector<std::string> Dependencies;  // "type.name"
  std::map<std::string, std::string> Context;  // always empty
};

// What the caller knows about where the SQL will run.
struct ResolutionContext {
  std::string CurrentProvider;  // a dialect name; decides how names are quoted
  std::string CurrentSchema;
  std::string Environment;
  std::map<std::string, std::string> Variables;
  base::Value::Map ResourceContext;
};

class ResourceRegistry {
 public:
  virtual ~ResourceRegistry() = default;
  // Sets `out` to the resource's object.
  virtual base::Error GetResource(const base::Context& ctx, std::string_view type,
                                  std::string_view name, base::Value& out) const = 0;
  virtual bool IsValidResourceType(std::string_view type) const = 0;
  virtual void RegisterResource(std::string_view type, std::string_view name,
                                base::Value object) = 0;
};

class ProviderResolver {
 public:
  virtual ~ProviderResolver() = default;
  virtual base::Result<std::vector<std::string>> GetProviderCapabilities(
      std::string_view provider) const = 0;
  virtual base::Result<std::string> ResolveProvider(std::string_view resourceType) const = 0;
};

// `context` may be null (no context given).
class ContextResolver {
 public:
  virtual ~ContextResolver() = default;
  virtual std::string ResolveDatabase(const base::Value& resource,
                                      const ResolutionContext* context) const = 0;
  virtual std::string ResolveSchema(const base::Value& resource,
                                    const ResolutionContext* context) const = 0;
};

class DependencyTracker {
 public:
  virtual ~DependencyTracker() = default;
  // May be called from several threads at once.
  virtual void AddDependency(std::string_view from, std::string_view to, std::string_view ref) = 0;
  virtual base::Result<std::map<std::string, std::vector<std::string>>> BuildDependencyGraph()
      const = 0;
  virtual std::vector<std::string> GetDependencies(std::string_view provider) const = 0;
};

// Registered resources by type and name, and the set of valid types. Only
// read while resolving.
class InMemoryResourceRegistry : public ResourceRegistry {
 public:
  explicit InMemoryResourceRegistry(std::set<std::string, std::less<>> validTypes)
      : validTypes_(std::move(validTypes)) {}
  // The registered object, else a new map {type, name}; never fails.
  base::Error GetResource(const base::Context& ctx, std::string_view type, std::string_view name,
                          base::Value& out) const override;
  bool IsValidResourceType(std::string_view type) const override;
  void RegisterResource(std::string_view type, std::string_view name, base::Value object) override;

 private:
  std::map<std::string, std::map<std::string, base::Value, std::less<>>, std::less<>> resources_;
  std::set<std::string, std::less<>> validTypes_;
};

// The provider is the type's text before its first underscore; every
// provider can CREATE, READ, UPDATE and DELETE.
class BasicProviderResolver : public ProviderResolver {
 public:
  base::Result<std::vector<std::string>> GetProviderCapabilities(
      std::string_view provider) const override;
  base::Result<std::string> ResolveProvider(std::string_view resourceType) const override;
};

// The schema is the context's current schema, else "public"; the database
// is the context's variable "database", else empty.
class BasicContextResolver : public ContextResolver {
 public:
  std::string ResolveDatabase(const base::Value& resource,
                              const ResolutionContext* context) const override;
  std::string ResolveSchema(const base::Value& resource,
                            const ResolutionContext* context) const override;
};

// Reference texts under "from->to" keys, duplicates kept; writes are
// serialised by the tracker's lock.
class SimpleDependencyTracker : public DependencyTracker {
 public:
  void AddDependency(std::string_view from, std::string_view to, std::string_view ref) override;
  base::Result<std::map<std::string, std::vector<std::string>>> BuildDependencyGraph()
      const override;
  // The lists of every key beginning with "provider->", keys in order.
  std::vector<std::string> GetDependencies(std::string_view provider) const override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>, std::less<>> deps_;
};

class ResourceReferenceResolver {
 public:
  ResourceReferenceResolver(std::unique_ptr<ResourceRegistry> registry,
                            std::unique_ptr<ProviderResolver> providers,
                            std::unique_ptr<ContextResolver> contexts,
                            std::unique_ptr<DependencyTracker> tracker);

  // Never fails; problems are reported through IsValid and ErrorMessage.
  // Accepts the wrapped form "${type.name}" and the bare form "type.name".
  ResourceReference ParseResourceReference(std::string_view ref) const;

  // Resolves one reference. Identifier parts (schema, name) are written as
  // they are when they are plain names that are not reserved words, and
  // otherwise quoted for the context's provider: backticks for mysql and
  // bigquery, double quotes for any other, embedded quotes doubled.
  base::Result<ResolvedReference> ResolveReference(const base::Context& ctx, std::string_view ref,
                                                   const ResolutionContext& context);

  // Replaces every "${...}" in `sql` by its resolved value; returns the new
  // text and the distinct dependencies ("type.name") in order of first
  // appearance. The first failure stops it: "failed to resolve reference
  // ${...}: cause".
  base::Result<std::pair<std::string, std::vector<std::string>>> ResolveAllReferences(
      const base::Context& ctx, std::string_view sql, const ResolutionContext& context);

  DependencyTracker& tracker() { return *tracker_; }
  ResourceRegistry& registry() { return *registry_; }

 private:
  std::unique_ptr<ResourceRegistry> registry_;
  std::unique_ptr<ProviderResolver> providers_;
  std::unique_ptr<ContextResolver> contexts_;
  std::unique_ptr<DependencyTracker> tracker_;
};

// A name as it may stand in the SQL of `provider`: unchanged when it is a
// plain name (a letter or underscore, then letters, digits, underscores)
// that is not a reserved word, else quoted (backticks for mysql and
// bigquery, double quotes otherwise, embedded quotes doubled).
std::string DialectIdentifier(std::string_view name, std::string_view provider);

// The standard assembly: an in-memory registry whose valid types are
// postgres_table, mysql_table, sqlite_table, sql_view, sql_procedure,
// sql_function and quodra_data_object, the basic provider and context
// resolvers and an empty tracker.
std::unique_ptr<ResourceReferenceResolver> NewStandardResolver();

}  // namespace quodra::sql
