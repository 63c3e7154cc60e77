// The two adapters of the SQL engine between the provider shapes of the
// plug-in layer, so that one provider can be stored and passed around in
// either:
//   sqlProviderAdapter   a connection-contract provider::Provider seen as an
//                        rpc::UniversalProvider;
//   sqlUniversalAdapter  an rpc::UniversalProvider seen as a
//                        provider::Provider.
// Both run every statement they forward through the builder's statement
// check (SecureCrossProviderBuilder::ValidateSQLStatement) first: a refused
// statement never reaches the provider. Errors of the wrapped provider are
// returned unchanged. Neither holds state of its own; each is as safe for
// concurrent use as the provider it wraps. Closing an adapter closes the
// wrapped provider.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "provider/provider.h"
#include "rpc/plugin.h"

namespace quodra::sql {

class sqlProviderAdapter : public rpc::UniversalProvider {
 public:
  explicit sqlProviderAdapter(std::shared_ptr<provider::Provider> legacy)
      : legacy_(std::move(legacy)) {}

  // "exec" with a JSON object whose "sql" holds the statement (else
  // "missing sql parameter"): the statement check ("SQL validation failed:
  // %w"), then the provider's Exec. "ping": the provider's Ping. Both reply
  // {"status": "ok"}. Any other name: "function %s not supported by SQL
  // adapter".
  base::Result<std::string> CallFunction(const base::Context& ctx, std::string_view function,
                                         std::string_view input) override;
  base::Error Close() override;
  base::Error Configure(const base::Context& ctx, const base::Value::Map& config) override;
  // Named after the provider's Dialect, version "1.0.0", protocol "rpc",
  // type "database", functions ping, query and exec; never fails.
  base::Result<std::optional<rpc::ProviderSchema>> Schema() override;

  // The wrapped provider.
  const std::shared_ptr<provider::Provider>& legacy() const { return legacy_; }

 private:
  std::shared_ptr<provider::Provider> legacy_;
};

class sqlUniversalAdapter : public provider::Provider {
 public:
  explicit sqlUniversalAdapter(std::shared_ptr<rpc::UniversalProvider> universal)
      : universal_(std::move(universal)) {}

  base::Error Close() override;
  base::Error Configure(const base::Context& ctx, const base::Value::Map& config) override;
  // The "name" of the provider's schema; "unknown" when Schema fails or
  // reports none.
  std::string Dialect() override;
  // A StubDialectParser.
  std::shared_ptr<provider::DialectParser> DialectParser() override;
  // The statement check ("SQL validation failed: %w"), then CallFunction
  // "exec" with {"sql": statement}; the reply is not read.
  base::Error Exec(const base::Context& ctx, std::string_view sql) override;
  // Configure with `config` when it is a map, else with an empty map.
  base::Error Initialize(const base::Context& ctx, const base::Value& config) override;
  // CallFunction "ping" with {}.
  base::Error Ping(const base::Context& ctx) override;
  // The statement check ("query validation failed: %w"), then CallFunction
  // "query" with {"query": statement}. The reply must read
  // {"columns": [text...], "rows": [[value...]...]}, each row as long as the
  // columns; its rows come back in order. Another reply fails with
  // "unexpected query reply: ...".
  base::Result<std::unique_ptr<provider::Rows>> Query(const base::Context& ctx,
                                                      std::string_view sql) override;

 private:
  std::shared_ptr<rpc::UniversalProvider> universal_;
};

}  // namespace quodra::sql
