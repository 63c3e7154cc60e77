/*
 * Bridges the two provider interfaces in both directions. sqlProviderAdapter receives named
 * function calls with JSON input, runs the "sql" of an exec call through the builder's statement
 * check and forwards it to the wrapped provider::Provider, answering with a fixed status text.
 * sqlUniversalAdapter goes the other way: each Exec, Ping and Query becomes a CallFunction with a
 * small JSON object, and a query reply is read back through ReadQueryReply into an RPCRowsAdapter.
 * A fresh builder is made for each check, so nothing is kept between calls.
 */
#include "sql/provider_adapters.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "rpc/client.h"
#include "sql/secure_builder.h"

namespace quodra::sql {

namespace {

using base::Error;

// The fixed reply to a successful exec or ping; nothing from the wrapped provider is passed back.
constexpr std::string_view kStatusOK = R"({"status": "ok"})";

// {"<key>": text} as compact JSON.
std::string OneMember(std::string_view key, std::string_view text) {
  // An ordered_json object with one member; the statement is set as a JSON string value rather
  // than spliced into text.
  nlohmann::ordered_json j;
  j[std::string(key)] = std::string(text);
  return base::WriteJSON(j);
}

// The rows of a "query" reply {"columns": [...], "rows": [[...], ...]}.
base::Result<rpc::RowsResult> ReadQueryReply(std::string_view reply) {
  // Checks run in order and the first failure is returned: the parse, both lists present, every
  // column a string, every row a list of exactly as many values. For columns ["id","name"] and
  // rows [[1,"a"],[2]], the second row fails with "a row does not hold 2 values". Empty lists are
  // accepted and give a result with no rows.
  auto parsed = base::ParseJSON(reply);
  if (!parsed.ok()) return Error::Wrap(parsed.error(), "unexpected query reply");
  const base::Value* columns = parsed->Find("columns");
  const base::Value* rows = parsed->Find("rows");
  if (columns == nullptr || !columns->is_list() || rows == nullptr || !rows->is_list()) {
    return Error::New("unexpected query reply: it needs the lists \"columns\" and \"rows\"");
  }
  rpc::RowsResult result;
  for (const base::Value& c : columns->as_list()) {
    if (!c.is_string()) return Error::New("unexpected query reply: a column name is not a text");
    result.Columns.push_back(c.as_string());
  }
  for (const base::Value& row : rows->as_list()) {
    if (!row.is_list() || row.as_list().size() != result.Columns.size()) {
      return Error::Format("unexpected query reply: a row does not hold {} values",
                           result.Columns.size());
    }
    result.Rows.push_back(row.as_list());
  }
  return result;
}

}  // namespace

// ---- sqlProviderAdapter ----

base::Result<std::string> sqlProviderAdapter::CallFunction(const base::Context& ctx,
                                                           std::string_view function,
                                                           std::string_view input) {
  if (function == "exec") {
    // A parse failure is returned as it is, without a message of the adapter's own.
    auto parsed = base::ParseJSON(input);
    if (!parsed.ok()) return parsed.error();
    if (!parsed->is_map()) return Error::New("exec input is not a JSON object");
    const base::Value* sql = parsed->Find("sql");
    // A "sql" member that is present but not a string also counts as missing.
    if (sql == nullptr || !sql->is_string()) return Error::New("missing sql parameter");
    if (Error err = NewSecureCrossProviderBuilder().ValidateSQLStatement(sql->as_string())) {
      return Error::Wrap(err, "SQL validation failed");
    }
    QUODRA_RETURN_IF_ERROR(legacy_->Exec(ctx, sql->as_string()));
    return std::string(kStatusOK);
  }
  if (function == "ping") {
    QUODRA_RETURN_IF_ERROR(legacy_->Ping(ctx));
    return std::string(kStatusOK);
  }
  return Error::Format("function {} not supported by SQL adapter", function);
}

base::Error sqlProviderAdapter::Close() { return legacy_->Close(); }

base::Error sqlProviderAdapter::Configure(const base::Context& ctx,
                                          const base::Value::Map& config) {
  return legacy_->Configure(ctx, config);
}

base::Result<std::optional<rpc::ProviderSchema>> sqlProviderAdapter::Schema() {
  rpc::ProviderSchema s;
  // Only the name comes from the wrapped provider; every other field is a constant.
  s.Name = legacy_->Dialect();
  s.Version = "1.0.0";
  s.Protocol = "rpc";
  s.Type = "database";
  s.SupportedFunctions = {"ping", "query", "exec"};
  s.ConfigSchema = R"({"type": "object"})";
  return std::optional<rpc::ProviderSchema>(std::move(s));
}

// ---- sqlUniversalAdapter ----

base::Error sqlUniversalAdapter::Close() { return universal_->Close(); }

base::Error sqlUniversalAdapter::Configure(const base::Context& ctx,
                                           const base::Value::Map& config) {
  return universal_->Configure(ctx, config);
}

std::string sqlUniversalAdapter::Dialect() {
  auto schema = universal_->Schema();
  // A failed Schema call and an empty schema both give "unknown", so Dialect itself never fails.
  if (!schema.ok() || !schema->has_value()) return "unknown";
  return (*schema)->Name;
}

std::shared_ptr<provider::DialectParser> sqlUniversalAdapter::DialectParser() {
  return std::make_shared<provider::StubDialectParser>();
}

base::Error sqlUniversalAdapter::Exec(const base::Context& ctx, std::string_view sql) {
  if (Error err = NewSecureCrossProviderBuilder().ValidateSQLStatement(sql)) {
    return Error::Wrap(err, "SQL validation failed");
  }
  // Only the outcome of the call is kept; the reply text is dropped.
  return universal_->CallFunction(ctx, "exec", OneMember("sql", sql)).error();
}

base::Error sqlUniversalAdapter::Initialize(const base::Context& ctx, const base::Value& config) {
  // A config that is not a map, such as null or a list, is not an error: the provider is
  // configured with an empty map.
  if (config.is_map()) return universal_->Configure(ctx, config.as_map());
  return universal_->Configure(ctx, base::Value::Map{});
}

base::Error sqlUniversalAdapter::Ping(const base::Context& ctx) {
  return universal_->CallFunction(ctx, "ping", "{}").error();
}

base::Result<std::unique_ptr<provider::Rows>> sqlUniversalAdapter::Query(const base::Context& ctx,
                                                                         std::string_view sql) {
  if (Error err = NewSecureCrossProviderBuilder().ValidateSQLStatement(sql)) {
    return Error::Wrap(err, "query validation failed");
  }
  auto reply = universal_->CallFunction(ctx, "query", OneMember("query", sql));
  if (!reply.ok()) return reply.error();
  auto rows = ReadQueryReply(*reply);
  if (!rows.ok()) return rows.error();
  // The RowsResult is moved into the adapter, and the unique_ptr converts to the provider::Rows
  // base.
  return std::unique_ptr<provider::Rows>(std::make_unique<rpc::RPCRowsAdapter>(std::move(*rows)));
}

}  // namespace quodra::sql
