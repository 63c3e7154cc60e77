// The adapter that presents a launched provider plug-in, seen through its
// narrow interface UniversalProvider, as the provider contract the database
// planner consumes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/value.h"
#include "provider/provider.h"
#include "rpc/plugin.h"

namespace quodra::plan {

// The narrow view of a launched plug-in (CallFunction, Close, Configure,
// Schema), implemented by the plug-in client.
using UniversalProvider = rpc::UniversalProvider;

// The name a plug-in reports in its schema, unchanged (an empty name stays
// empty); "unknown" when the call fails or gives no schema.
std::string ProviderName(UniversalProvider& provider);

// Presents a UniversalProvider as a provider::Provider: statement execution,
// queries and pings become the plug-in functions "exec" ({"sql": ...}),
// "query" ({"query": ...}) and "ping" ({}), whose replies are not read. A
// query therefore never yields rows. The adapter does not own or close the
// plug-in unless Close is called; `universal` must outlive it.
class ProviderAdapter final : public provider::Provider {
 public:
  explicit ProviderAdapter(UniversalProvider& universal) : universal_(universal) {}

  base::Error Close() override;
  base::Error Configure(const base::Context& ctx, const base::Value::Map& config) override;
  // The plug-in's name (ProviderName).
  std::string Dialect() override;
  // A parser that recognises nothing and parses nothing, without failing.
  std::shared_ptr<provider::DialectParser> DialectParser() override;
  base::Error Exec(const base::Context& ctx, std::string_view sql) override;
  // Configures the plug-in with `config` when it is a map, else with an empty map.
  base::Error Initialize(const base::Context& ctx, const base::Value& config) override;
  base::Error Ping(const base::Context& ctx) override;
  // Empty rows on success, the call's error otherwise.
  base::Result<std::unique_ptr<provider::Rows>> Query(const base::Context& ctx,
                                                      std::string_view query) override;

 private:
  UniversalProvider& universal_;
};

}  // namespace quodra::plan
