/*
 * Implements ProviderAdapter by forwarding to the plug-in. Close and Configure pass straight
 * through. Exec, Ping and Query each become one CallFunction with a compact JSON argument, and
 * only the reply's error is read. BasicRows and BasicDialectParser are the fixed, empty objects
 * handed back for queries and parsers.
 */
#include "plan/provider_adapter.h"

#include "base/json.h"

namespace quodra::plan {

namespace {

// Rows of a query whose reply is not read: no columns, no rows.
class BasicRows final : public provider::Rows {
 public:
  base::Error Close() override { return {}; }
  base::Result<std::vector<std::string>> Columns() override { return std::vector<std::string>{}; }
  base::Error Err() override { return {}; }
  // Next is false at once, so a caller's row loop ends without ever calling Scan.
  bool Next() override { return false; }
  base::Error Scan(const std::vector<provider::ScanDestination>&) override { return {}; }
};

// A parser that parses nothing and reports no error: the position stays.
class BasicDialectParser final : public provider::DialectParser {
 public:
  bool CanParseDataType(const base::Value&, const base::Value&) override { return false; }
  bool CanParseExpression(const base::Value&, const base::Value&) override { return false; }
  bool CanParseStatement(const base::Value&, const base::Value&) override { return false; }
  provider::ParseResult ParseDataType(const std::vector<base::Value>&,
                                      std::int64_t start) override {
    return Nothing(start);
  }
  provider::ParseResult ParseExpression(const std::vector<base::Value>&,
                                        std::int64_t start) override {
    return Nothing(start);
  }
  provider::ParseResult ParseStatement(const std::vector<base::Value>&,
                                       std::int64_t start) override {
    return Nothing(start);
  }

 private:
  // Only `next` is set; the rest of the ParseResult stays default-constructed.
  static provider::ParseResult Nothing(std::int64_t start) {
    provider::ParseResult r;
    r.next = start;
    return r;
  }
};

// A compact JSON object with one text member.
std::string OneMember(std::string_view key, std::string_view text) {
  // For key "sql" and text "SELECT 1" this gives {"sql":"SELECT 1"}; WriteJSON does the quoting
  // and escaping.
  return base::WriteJSON(base::Value(base::Value::Map{{std::string(key), base::Value(text)}}));
}

}  // namespace

std::string ProviderName(UniversalProvider& provider) {
  auto schema = provider.Schema();
  if (!schema.ok() || !schema->has_value()) return "unknown";
  return (*schema)->Name;
}

base::Error ProviderAdapter::Close() { return universal_.Close(); }

base::Error ProviderAdapter::Configure(const base::Context& ctx, const base::Value::Map& config) {
  return universal_.Configure(ctx, config);
}

// The plug-in is asked on every call; the name is not cached.
std::string ProviderAdapter::Dialect() { return ProviderName(universal_); }

std::shared_ptr<provider::DialectParser> ProviderAdapter::DialectParser() {
  // A new parser object on every call.
  return std::make_shared<BasicDialectParser>();
}

base::Error ProviderAdapter::Exec(const base::Context& ctx, std::string_view sql) {
  // On success the result's error is empty, so Exec reports success; the reply body is discarded.
  return universal_.CallFunction(ctx, "exec", OneMember("sql", sql)).error();
}

base::Error ProviderAdapter::Initialize(const base::Context& ctx, const base::Value& config) {
  return universal_.Configure(ctx, config.is_map() ? config.as_map() : base::Value::Map{});
}

base::Error ProviderAdapter::Ping(const base::Context& ctx) {
  // The argument is the literal empty-object text.
  return universal_.CallFunction(ctx, "ping", "{}").error();
}

base::Result<std::unique_ptr<provider::Rows>> ProviderAdapter::Query(const base::Context& ctx,
                                                                     std::string_view query) {
  auto reply = universal_.CallFunction(ctx, "query", OneMember("query", query));
  // Only the call's error is passed on; the reply is never parsed, and any successful call yields
  // a BasicRows.
  if (!reply.ok()) return reply.error();
  return std::unique_ptr<provider::Rows>(std::make_unique<BasicRows>());
}

}  // namespace quodra::plan
