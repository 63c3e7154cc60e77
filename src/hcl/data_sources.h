// Data sources: "data" blocks whose values a registered data-source
// provider reads, offered as data.<type>.<name>.<attribute>.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/value.h"
#include "hcl/eval_support.h"
#include "platform/cty/value.h"
#include "platform/hcl/ast.h"

namespace quodra::hcl {

using DataTable = std::map<std::string, platform::cty::Value>;

// One "data" block.
struct DataSource {
  std::string Type;  // first label
  std::string Name;  // second label
  // The block's attributes but depends_on, unevaluated, as parsed.
  std::map<std::string, platform::hcl::ExprPtr> ConfigExpressions;
  // Empty as parsed; in the copy handed to a provider's Read, the evaluated
  // attributes as plain values.
  base::Value::Map Config;
  std::vector<std::string> DependsOn;
  // The provider prefix: Type up to its first "_", or all of it.
  std::string Provider;
  // "data.<type>.<name>"
  std::string FullName;
  // The references of all attribute expressions as text, each once, ascending.
  std::vector<std::string> Dependencies;
  // The values of the last read (or of the cache).
  std::optional<DataTable> Data;
  std::optional<base::Time> LastRefresh;
  std::string SourceLocation;
};

struct DataSourceCache {
  DataTable Data;
  base::Time LastRefresh;
  std::chrono::nanoseconds TTL{0};
};

struct AttributeSpec {
  std::string Type;
  std::string Description;
  bool Required = false;
  bool Optional = false;
  bool Computed = false;
  bool Sensitive = false;
};

struct DataSourceSchema {
  std::string Type;
  std::string Description;
  std::vector<std::string> Required;
  std::vector<std::string> Optional;
  std::vector<std::string> Computed;
  std::map<std::string, AttributeSpec> Attributes;
};

// What serves the data sources of one provider prefix.
class DataSourceProvider {
 public:
  virtual ~DataSourceProvider() = default;
  // The values of `source`, whose Config holds the evaluated plain values.
  virtual base::Result<DataTable> Read(const DataSource& source, const EvalContext& ctx) = 0;
  virtual base::Result<DataSourceSchema> Schema(const std::string& type) = 0;
  // Checks a block as parsed (its ConfigExpressions unevaluated).
  virtual base::Error Validate(const DataSource& source) = 0;
};

// The data sources of a parser's configuration. Used by one thread.
class DataSourceManager {
 public:
  // How long a read answers later refreshes of the same block.
  static constexpr std::chrono::minutes kCacheTTL{5};

  // Serves every data source whose type starts with `prefix` (the part
  // before the first "_"), replacing a provider registered before.
  void RegisterProvider(const std::string& prefix, std::shared_ptr<DataSourceProvider> provider);

  // Declares the "data" blocks of one file; a block of a full name declared
  // before replaces it. depends_on must be a literal. Errors: "failed to
  // parse HCL: ...", "failed to parse data block: ..." around a label count,
  // "failed to parse data source config: failed to evaluate depends_on:
  // ..." or "data source validation failed: ..." (the provider refused it).
  base::Error ParseDataSources(const std::string& path, const std::string& content);

  // Reads every data source, each after those it reads, through its
  // provider (or the cache when an answer is younger than five minutes),
  // evaluating its attributes in a context of a new function table, the
  // roots and functions of `ctx` and the root `data` of the sources read so
  // far. Errors: "failed to resolve dependency order: ...", "no provider
  // registered for data source type: <prefix>", "failed to evaluate data
  // source config: failed to evaluate <attribute>: ...", "failed to read
  // data source <full name>: ...".
  base::Error RefreshDataSources(const EvalContext* ctx);

  // A new context with a new function table and the root `data`: type to
  // name to values, for every data source that holds values.
  EvalContext GetEvaluationContext() const;

  const std::map<std::string, DataSource>& DataSources() const noexcept { return dataSources; }

 private:
  base::Error parseDataBlock(const std::string& path, const std::shared_ptr<const platform::hcl::File>& file,
                             const platform::hcl::Block& block);
  base::Result<std::vector<std::string>> resolveDependencyOrder() const;
  base::Result<base::Value::Map> evaluateDataSourceConfig(const DataSource& source, const EvalContext& ctx) const;

  std::map<std::string, DataSource> dataSources;
  std::map<std::string, std::shared_ptr<DataSourceProvider>> providers;
  std::map<std::string, DataSourceCache> cache;
  std::map<std::string, std::vector<std::string>> dependencies;
  std::vector<std::string> sortedOrder;
};

// A typed value as a plain value for a provider: whole numbers as 64-bit
// integers (a whole number outside that range is an error rather than a
// clamped value), other numbers as doubles, lists, tuples and sets as lists,
// maps and objects as maps. An unknown value is an error.
base::Result<base::Value> valueToPlain(const platform::cty::Value& v);

}  // namespace quodra::hcl
