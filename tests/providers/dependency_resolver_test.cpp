// The provider dependency resolver over its built-in table.
#include "providers/dependency_resolver.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quodra::providers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using List = std::vector<std::string>;

// The logger writes into log_ at level 0, so tests can read the resolver's own log text. Each line
// is tagged [LEVEL][dependency-resolver-test].
class DependencyResolverTest : public ::testing::Test {
 protected:
  std::ostringstream log_;
  DependencyResolver resolver_{log::NewLogger("dependency-resolver-test", &log_, 0)};
};

// Checks the table's shape. It has 31 entries, with quodra first and depending on nothing. The
// loop from index 1 proves that every other entry depends on exactly quodra. Entry 15 is dbt, with
// its optional companions in a fixed order. GetProviderInfo gives a falsy result for an unknown
// name and a dereferenceable one for a known name.
TEST_F(DependencyResolverTest, TableHoldsTheThirtyOneProvidersInOrder) {
  const auto& table = KnownProviderDependencies();
  ASSERT_EQ(table.size(), 31u);
  EXPECT_EQ(table.front().Provider, "quodra");
  EXPECT_THAT(table.front().DependsOn, IsEmpty());
  EXPECT_EQ(table[15].Provider, "dbt");
  EXPECT_THAT(table[15].OptionalDeps, ElementsAre("postgres", "mysql", "bigquery", "snowflake", "redshift"));
  EXPECT_EQ(table[15].Reason, "Requires Quodra provider for governance; transforms data in target databases");
  EXPECT_EQ(table.back().Provider, "greatexpectations");
  EXPECT_EQ(table.back().Priority, 60);
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_THAT(table[i].DependsOn, ElementsAre("quodra"));
  EXPECT_FALSE(resolver_.GetProviderInfo("nope"));
  EXPECT_EQ(resolver_.GetProviderInfo("kinesis")->Category, "streaming");
}

TEST_F(DependencyResolverTest, ResolvesInPriorityOrderKeepingCollectionOrderForTies) {
  struct Case {
    List requested;
    List resolved;
  };
  // In every non-empty case quodra comes first, and an empty request resolves to an empty list.
  // dbt and greatexpectations land after lower-priority names even when requested first. mysql and
  // postgres keep whichever order they were requested in. A duplicate appears once. The unknown
  // names zeta and alpha come after postgres, with alpha before zeta.
  for (const Case& c : std::vector<Case>{
           {{}, {}},
           {{"postgres"}, {"quodra", "postgres"}},
           {{"dbt", "postgres"}, {"quodra", "postgres", "dbt"}},
           {{"mysql", "postgres"}, {"quodra", "mysql", "postgres"}},
           {{"postgres", "mysql"}, {"quodra", "postgres", "mysql"}},
           {{"postgres", "postgres"}, {"quodra", "postgres"}},
           {{"zeta", "alpha", "postgres"}, {"quodra", "postgres", "alpha", "zeta"}},
           {{"greatexpectations", "s3", "kafka", "redis"}, {"quodra", "s3", "kafka", "redis", "greatexpectations"}},
       }) {
    auto resolved = resolver_.ResolveDependencies(c.requested);
    ASSERT_TRUE(resolved.ok()) << resolved.error().message();
    EXPECT_EQ(*resolved, c.resolved) << ::testing::PrintToString(c.requested);
  }
}

TEST_F(DependencyResolverTest, UnknownNameResolvesAsItselfWithOneWarning) {
  // Clears the stream so the checks below see only this call's lines.
  log_.str("");
  // An unknown name is not an error; it is kept and placed after the known ones. The completion
  // line counts 2 requested and 3 resolved because quodra is added.
  auto resolved = resolver_.ResolveDependencies({"custom", "postgres"});
  EXPECT_THAT(*resolved, ElementsAre("quodra", "postgres", "custom"));
  std::string text = log_.str();
  EXPECT_THAT(text, ::testing::HasSubstr("[INFO][dependency-resolver-test] Resolving provider dependencies "
                                         "requested=[custom postgres]\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("[WARN][dependency-resolver-test] Unknown provider (no dependency "
                                         "info) provider=custom\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("Dependency resolution completed requested=2 resolved=3 "
                                         "order=[quodra postgres custom]\n"));
  // The first and last positions of "WARN" agree, so, with the HasSubstr check above, exactly one
  // warning was written.
  EXPECT_EQ(text.find("WARN"), text.rfind("WARN"));
}

// Every missing required dependency is collected into one error, one line per provider in request
// order, rather than stopping at the first. A falsy Error means the list is valid. An unknown name
// has nothing to check, and dbt's optional companions are not required.
TEST_F(DependencyResolverTest, ValidationListsEveryGapOfKnownProviders) {
  EXPECT_EQ(resolver_.ValidateDependencies({"postgres", "kafka"}).message(),
            "dependency validation failed:\n"
            "  provider postgres requires quodra but it is not installed\n"
            "  provider kafka requires quodra but it is not installed");
  EXPECT_FALSE(resolver_.ValidateDependencies({"quodra"}));
  EXPECT_FALSE(resolver_.ValidateDependencies({"custom"}));
  EXPECT_FALSE(resolver_.ValidateDependencies({"dbt", "quodra"}));  // optional ones are not required
}

// The result maps a provider to those optional companions of it that are not in the list. In the
// first call only spark gets an entry, and s3 and custom get none. kinesis with s3 gives an empty
// map.
TEST_F(DependencyResolverTest, OptionalCompanionsThatAreMissing) {
  auto missing = resolver_.FindOptionalDependencies({"spark", "s3", "custom"});
  EXPECT_EQ(missing, (std::map<std::string, List>{{"spark", {"gcs", "azureblob", "deltalake", "iceberg"}}}));
  EXPECT_THAT(resolver_.FindOptionalDependencies({"kinesis", "s3"}), IsEmpty());
}

// String prints one name per line, each level indented by two more spaces, with a trailing
// newline. An unknown or dependency-free provider prints just its root. The JSON form uses
// two-space indents and omits "children" on a leaf. The hand-built tree shows depth-first order.
TEST_F(DependencyResolverTest, TreesAsTextAndJSON) {
  EXPECT_EQ(resolver_.GetDependencyTree("dbt").String(), "dbt\n  quodra\n");
  EXPECT_EQ(resolver_.GetDependencyTree("quodra").String(), "quodra\n");
  EXPECT_EQ(resolver_.GetDependencyTree("custom").String(), "custom\n");
  EXPECT_EQ(resolver_.GetDependencyTree("dbt").JSON(),
            "{\n  \"provider\": \"dbt\",\n  \"children\": [\n    {\n      \"provider\": \"quodra\"\n    }\n  ]\n}");
  DependencyTree deep{"a", {{"b", {{"c", {}}}}, {"d", {}}}};
  EXPECT_EQ(deep.String(), "a\n  b\n    c\n  d\n");
}

// Lookup ignores letter case, and "lakehouse" and "data-lake" give the same list. The error echoes
// the input as typed and lists the available use-case names.
TEST_F(DependencyResolverTest, UseCasesByNameOrAliasInAnyCase) {
  EXPECT_THAT(*resolver_.GetRecommendedProviders("STARTER"), ElementsAre("quodra", "sqlite", "postgres"));
  EXPECT_EQ(*resolver_.GetRecommendedProviders("lakehouse"), *resolver_.GetRecommendedProviders("data-lake"));
  EXPECT_THAT(*resolver_.GetRecommendedProviders("Full"), ::testing::SizeIs(10));
  EXPECT_EQ(resolver_.GetRecommendedProviders("Data-Warehouse").error().message(),
            "unknown use case: Data-Warehouse. Available: basic, webapp, analytics, streaming, "
            "enterprise, cloud, data-lake");
}

}  // namespace
}  // namespace quodra::providers
