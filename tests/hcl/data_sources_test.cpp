/*
 * Exercises DataSourceManager: parsing data blocks into sources keyed data.<type>.<name>, routing
 * each to a provider registered under the part of the type before any underscore, refreshing them
 * in dependency order and publishing the results as the data object of an evaluation context.
 * RecordingProvider stands in for a real provider, logging the full name and converted config of
 * each read and answering with an id built from the block name, while its Validate rejects a
 * forbidden attribute at parse time. Each test parses first and then refreshes, with or without a
 * caller context.
 */
#include "hcl/data_sources.h"

#include <gtest/gtest.h>

namespace quodra::hcl {
namespace {

namespace cty = platform::cty;
using V = cty::Value;

// A provider that answers every read with an id made from the block's name
// and records what it was given.
class RecordingProvider : public DataSourceProvider {
 public:
  base::Result<DataTable> Read(const DataSource& source, const EvalContext&) override {
    reads.push_back(source.FullName);
    configs.push_back(source.Config);
    // Block "one" yields id one-id, which block "two" later receives through data.a_t.one.id.
    return DataTable{{"id", V::StringVal(source.Name + "-id")}};
  }
  base::Result<DataSourceSchema> Schema(const std::string&) override { return DataSourceSchema{}; }
  base::Error Validate(const DataSource& source) override {
    if (source.ConfigExpressions.contains("forbidden")) return base::Error::New("forbidden attribute");
    return base::Error();
  }

  std::vector<std::string> reads;
  std::vector<base::Value::Map> configs;
};

TEST(DataSourcesTest, ParsesBlocks) {
  DataSourceManager m;
  ASSERT_FALSE(m.ParseDataSources("main.qd", R"(
data "postgres_table" "users" {
  schema     = var.schema
  depends_on = ["x", "y"]
  nested {
    ignored = local.never
  }
}
data "kafka" "events" {
  topic = "a"
}
data "kafka" "events" {
  topic = "b"
}
output "o" {
  value = 1
}
)"));
  // Three data blocks give two sources: the repeated kafka events name is kept once, and the
  // output block is not a data source.
  ASSERT_EQ(m.DataSources().size(), 2u);
  const DataSource& users = m.DataSources().at("data.postgres_table.users");
  EXPECT_EQ(users.Provider, "postgres");
  EXPECT_EQ(users.DependsOn, (std::vector<std::string>{"x", "y"}));
  // Only references in top-level attributes become dependencies; the nested block's local.never
  // and the depends_on strings are left out, and ConfigExpressions likewise holds only schema.
  EXPECT_EQ(users.Dependencies, (std::vector<std::string>{"var.schema"}));
  EXPECT_EQ(users.ConfigExpressions.size(), 1u);
  EXPECT_EQ(m.DataSources().at("data.kafka.events").Provider, "kafka");

  // Without a provider, any data block fails at refresh.
  EXPECT_EQ(m.RefreshDataSources(nullptr).message(), "no provider registered for data source type: kafka");
  auto empty = DataSourceManager().GetEvaluationContext();
  EXPECT_TRUE(empty.FindVariable("data")->RawEquals(V::EmptyObject()));
}

TEST(DataSourcesTest, ParseErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"data \"a\" {}\n", "failed to parse data block: data block must have exactly 2 labels (type and name), got 1"},
      {"data \"a\" \"b\" \"c\" {}\n",
       "failed to parse data block: data block must have exactly 2 labels (type and name), got 3"},
      {"data \"a_t\" \"b\" {\n  depends_on = [data.a_t.c]\n}\n",
       "failed to parse data block: failed to parse data source config: failed to evaluate depends_on: "},
      {"data \"rec_t\" \"b\" {\n  forbidden = 1\n}\n",
       "failed to parse data block: data source validation failed: forbidden attribute"},
  };
  for (const auto& [content, message] : cases) {
    DataSourceManager m;
    // Only the rec_t case reaches this provider, whose Validate runs during parsing.
    m.RegisterProvider("rec", std::make_shared<RecordingProvider>());
    auto err = m.ParseDataSources("main.qd", content);
    ASSERT_TRUE(err) << content;
    EXPECT_TRUE(err.message().starts_with(message)) << err.message();
  }
}

TEST(DataSourcesTest, RefreshesInOrderAndCaches) {
  auto provider = std::make_shared<RecordingProvider>();
  DataSourceManager m;
  m.RegisterProvider("a", provider);
  // two is declared before one but depends on it, so reads follow dependency order, not file
  // order.
  ASSERT_FALSE(m.ParseDataSources("main.qd", R"(
data "a_t" "two" {
  parent = data.a_t.one.id
  list   = [1, 2.5, "x", true, null]
  obj    = { k = var.k }
}
data "a_t" "one" {
  n = 3
}
)"));
  EvalContext ctx;
  ctx.SetVariable("var", V::ObjectVal({{"k", V::StringVal("v")}}));
  ASSERT_FALSE(m.RefreshDataSources(&ctx));
  ASSERT_EQ(provider->reads, (std::vector<std::string>{"data.a_t.one", "data.a_t.two"}));
  EXPECT_EQ(provider->configs[0].at("n"), base::Value(std::int64_t{3}));
  const auto& two = provider->configs[1];
  EXPECT_EQ(two.at("parent"), base::Value("one-id"));
  // Whole numbers arrive as int64, 2.5 as a double and null as an empty base::Value.
  EXPECT_EQ(two.at("list"), base::Value(base::Value::List{base::Value(std::int64_t{1}), base::Value(2.5),
                                                          base::Value("x"), base::Value(true), base::Value()}));
  // var.k is resolved from the caller's context.
  EXPECT_EQ(two.at("obj"), base::Value(base::Value::Map{{"k", base::Value("v")}}));

  auto ctxAfter = m.GetEvaluationContext();
  const V* data = ctxAfter.FindVariable("data");
  ASSERT_NE(data, nullptr);
  // Results nest as data, then type, then name, then column.
  EXPECT_TRUE(data->Find("a_t")->Find("two")->Find("id")->RawEquals(V::StringVal("two-id")));

  // A second refresh within five minutes answers from the cache.
  ASSERT_FALSE(m.RefreshDataSources(&ctx));
  EXPECT_EQ(provider->reads.size(), 2u);
}

TEST(DataSourcesTest, RefreshErrors) {
  {
    DataSourceManager m;
    m.RegisterProvider("a", std::make_shared<RecordingProvider>());
    ASSERT_FALSE(m.ParseDataSources("main.qd", "data \"a_t\" \"x\" {\n  v = data.a_t.y.id\n}\n"
                                               "data \"a_t\" \"y\" {\n  v = data.a_t.x.id\n}\n"));
    // x and y reference each other; the message is matched by prefix since either may be named.
    auto err = m.RefreshDataSources(nullptr);
    EXPECT_TRUE(err.message().starts_with(
        "failed to resolve dependency order: circular dependency detected involving data source data.a_t."))
        << err.message();
  }
  {
    DataSourceManager m;
    m.RegisterProvider("a", std::make_shared<RecordingProvider>());
    // The literal exceeds the int64 maximum of about 9.22e18; parsing accepts it and the range
    // error only appears when refresh evaluates the config.
    ASSERT_FALSE(m.ParseDataSources("main.qd", "data \"a_t\" \"x\" {\n  size = 100000000000000000000\n}\n"));
    EXPECT_EQ(m.RefreshDataSources(nullptr).message(),
              "failed to evaluate data source config: failed to evaluate size: whole number "
              "100000000000000000000 is outside the signed 64-bit range");
  }
  {
    DataSourceManager m;
    m.RegisterProvider("a", std::make_shared<RecordingProvider>());
    // An unresolved variable passes parsing and fails at refresh when evaluated without a context.
    ASSERT_FALSE(m.ParseDataSources("main.qd", "data \"a_t\" \"x\" {\n  v = var.missing\n}\n"));
    auto err = m.RefreshDataSources(nullptr);
    EXPECT_TRUE(err.message().starts_with("failed to evaluate data source config: failed to evaluate v: "))
        << err.message();
  }
}

}  // namespace
}  // namespace quodra::hcl
