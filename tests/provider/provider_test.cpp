// The contract's empty implementations as a plug-in serves them: a provider
// that answers a query with StubRows and offers StubDialectParser, behind
// the plug-in-side server, read back through the host's row cursor.
#include "provider/provider.h"

#include <gtest/gtest.h>

#include "rpc/client.h"
#include "rpc/server.h"

namespace quodra::provider {
namespace {

// Every method succeeds with nothing in it: CallFunction returns an empty JSON object, Query hands
// back a fresh StubRows, DialectParser a fresh StubDialectParser and Schema an empty optional. The
// server can then be driven end to end without a database. The dialect name "emptydb" is what the
// server later reports in its parser info.
class EmptyProvider : public rpc::Provider {
 public:
  base::Result<std::string> CallFunction(const base::Context&, std::string_view,
                                         std::string_view) override {
    return std::string("{}");
  }
  base::Error Close() override { return {}; }
  base::Error Configure(const base::Context&, const base::Value::Map&) override { return {}; }
  std::string Dialect() override { return "emptydb"; }
  std::shared_ptr<provider::DialectParser> DialectParser() override {
    return std::make_shared<StubDialectParser>();
  }
  base::Error Exec(const base::Context&, std::string_view) override { return {}; }
  base::Error Initialize(const base::Context&, const base::Value&) override { return {}; }
  base::Error Ping(const base::Context&) override { return {}; }
  base::Result<std::unique_ptr<Rows>> Query(const base::Context&, std::string_view) override {
    // The explicit unique_ptr<Rows> turns the StubRows pointer into the base type the Result
    // holds.
    return std::unique_ptr<Rows>(std::make_unique<StubRows>());
  }
  base::Result<std::optional<rpc::ProviderSchema>> Schema() override {
    return std::optional<rpc::ProviderSchema>();
  }
};

// The server runs the provider's Query and packs the rows into reply.Rows. An empty result must
// arrive as a present but empty value. Read back through RPCRowsAdapter, it has no columns, no row
// and no error, and it closes cleanly.
TEST(StubRowsTest, AQueryAnsweredWithThemReachesTheHostAsAnEmptyResult) {
  rpc::ProviderRPCServer server(std::make_shared<EmptyProvider>(), false, "", {});
  rpc::QueryArgs args{"SELECT * FROM nothing", std::nullopt};
  rpc::QueryReply reply;
  // Query fills the reply in place, and an empty Error string is how success comes back.
  server.Query(args, reply);
  EXPECT_EQ(reply.Error, "");
  ASSERT_TRUE(reply.Rows.has_value()) << "an empty result is still a result";

  rpc::RPCRowsAdapter rows(std::move(reply.Rows));
  auto columns = rows.Columns();
  ASSERT_TRUE(columns.ok()) << columns.error().message();
  EXPECT_TRUE(columns->empty());
  EXPECT_FALSE(rows.Next());
  EXPECT_TRUE(rows.Err().ok());
  EXPECT_TRUE(rows.Close().ok());
}

// StubRows used directly. Scan fails with the same message before any Next and after Next has
// returned false, and it leaves the target cell unchanged. Close can be repeated. After Close,
// Columns fails while Err stays ok, so the closed state shows up in each call's result, not
// through Err.
TEST(StubRowsTest, ACallerThatMisusesTheCursorGetsErrorsNotData) {
  StubRows rows;
  base::Value cell("untouched");
  EXPECT_EQ(rows.Scan({&cell}).message(), "no rows to scan");  // no Next first
  EXPECT_FALSE(rows.Next());
  EXPECT_EQ(rows.Scan({&cell}).message(), "no rows to scan");  // past the end
  EXPECT_EQ(cell, base::Value("untouched"));
  ASSERT_TRUE(rows.Close().ok());
  EXPECT_TRUE(rows.Close().ok());  // closing twice is harmless
  auto columns = rows.Columns();
  ASSERT_FALSE(columns.ok());
  EXPECT_EQ(columns.error().message(), "rows are closed");
  EXPECT_TRUE(rows.Err().ok());
}

TEST(StubDialectParserTest, APluginOfferingItHasAParserThatConsumesNothing) {
  auto provider = std::make_shared<EmptyProvider>();
  rpc::ProviderRPCServer server(provider, false, "", {});
  rpc::DialectParserArgs args;
  rpc::DialectParserReply reply;
  server.DialectParser(args, reply);
  EXPECT_EQ(reply.Error, "");
  ASSERT_TRUE(reply.Parser.has_value());
  // The parser info carries the name "default", the dialect taken from the provider's Dialect()
  // and the version "1.0.0".
  EXPECT_EQ(*reply.Parser, (rpc::DialectParserInfo{"default", "emptydb", "1.0.0"}));

  // A caller that walks tokens with it never moves, whatever it is given,
  // including a start beyond the end of the list.
  auto parser = provider->DialectParser();
  const std::vector<base::Value> tokens = {"SELECT", 1, ";"};
  // Starts 0 and 2 are the first and last of the three tokens, and 5 is past the end. In each case
  // next equals start, so no token is consumed, the value is null and the error is the same.
  for (std::int64_t start : {0, 2, 5}) {
    for (const ParseResult& r : {parser->ParseStatement(tokens, start),
                                 parser->ParseDataType(tokens, start),
                                 parser->ParseExpression(tokens, start)}) {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.error.message(), "dialect parser not implemented");
      EXPECT_TRUE(r.value.is_null());
      EXPECT_EQ(r.next, start);
    }
  }
  // The CanParse checks answer false for both a string and an integer token, given an empty second
  // argument.
  for (const base::Value& token : tokens) {
    EXPECT_FALSE(parser->CanParseStatement(token, {}));
    EXPECT_FALSE(parser->CanParseDataType(token, {}));
    EXPECT_FALSE(parser->CanParseExpression(token, {}));
  }
}

}  // namespace
}  // namespace quodra::provider
