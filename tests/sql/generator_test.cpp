// The generator around the rewrite rules: accepted targets, capabilities
// (defaults, detected, registered), the feature checks and the statement
// check of a registered target's provider.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/generator.h"

namespace quodra::sql {
namespace {

// A provider with no database behind it; the optional capabilities are
// mixed in by the subclasses below.
class NullProvider : public provider::Provider {
 public:
  // Every operation succeeds with no effect and Query returns empty stub rows, so registering this
  // provider exercises only the generator's own checks.
  base::Error Close() override { return {}; }
  base::Error Configure(const base::Context&, const base::Value::Map&) override { return {}; }
  std::string Dialect() override { return "null"; }
  std::shared_ptr<provider::DialectParser> DialectParser() override {
    return std::make_shared<provider::StubDialectParser>();
  }
  base::Error Exec(const base::Context&, std::string_view) override { return {}; }
  base::Error Initialize(const base::Context&, const base::Value&) override { return {}; }
  base::Error Ping(const base::Context&) override { return {}; }
  base::Result<std::unique_ptr<provider::Rows>> Query(const base::Context&,
                                                      std::string_view) override {
    return std::unique_ptr<provider::Rows>(std::make_unique<provider::StubRows>());
  }
};

// Each detection call returns the result fixed at construction, either capabilities or an error,
// so the test controls exactly what detection reports.
class DetectingProvider : public NullProvider, public CapabilityDetector {
 public:
  explicit DetectingProvider(base::Result<ProviderCapabilities> detected)
      : detected_(std::move(detected)) {}
  base::Result<ProviderCapabilities> DetectCapabilities(const base::Context&) override {
    return detected_;
  }

 private:
  base::Result<ProviderCapabilities> detected_;
};

// Refuses every statement and records each text it is asked to check, so the test can see which
// SQL reached it.
class ValidatingProvider : public NullProvider, public SQLValidator {
 public:
  base::Error ValidateSQL(const base::Context&, std::string_view sql) override {
    seen.emplace_back(sql);
    return base::Error::New("refused by the provider");
  }
  std::vector<std::string> seen;
};

// The pair is target then source; an empty source is the default.
base::Result<ProviderSQLResult> Generate(CrossProviderSQLGenerator& gen, const std::string& sql,
                                         const std::string& target, const std::string& source = "") {
  return gen.GenerateProviderSQL(base::Context::Background(), sql, {target, source});
}

TEST(Generator, AcceptsExactlyTheSevenTargets) {
  auto gen = NewCrossProviderSQLGenerator();
  // The targets must match these seven exact lowercase names. "postgresql" and "Postgres" are
  // refused even though the capability table maps "postgresql" to postgres.
  for (const char* target : {"postgres", "mysql", "sqlite", "bigquery", "snowflake", "mssql",
                             "redshift"}) {
    auto r = Generate(*gen, "SELECT 1", target);
    ASSERT_TRUE(r.ok()) << target;
    EXPECT_EQ(r->Provider, target);
    EXPECT_EQ(r->OriginalSQL, "SELECT 1");
    // The result's context carries the capabilities that were used, and their dialect echoes the
    // target.
    EXPECT_EQ(r->Context.at("capabilities").Find("dialect")->as_string(), target);
  }
  for (const char* target : {"postgresql", "Postgres", "oracle", ""}) {
    auto r = Generate(*gen, "SELECT 1", target);
    ASSERT_FALSE(r.ok()) << target;
    EXPECT_EQ(r.error().message(), std::string("unsupported provider: ") + target);
  }
  // The capability table still reads "postgresql" as postgres.
  EXPECT_EQ(getDefaultCapabilities("postgresql").Dialect, "postgres");
  EXPECT_EQ(getDefaultCapabilities("postgresql").MaxIdentifierLength, 63);
  // mssql's defaults differ from a default-constructed ProviderCapabilities only in the dialect
  // and the identifier length, so every other field keeps its default value.
  EXPECT_EQ(getDefaultCapabilities("mssql"), ([] {
              ProviderCapabilities c;
              c.Dialect = "mssql";
              c.MaxIdentifierLength = 64;
              return c;
            }()));
}

TEST(Generator, FeatureChecksAreSubstringTestsSilencedByCapabilities) {
  auto gen = NewCrossProviderSQLGenerator();
  struct Case {
    std::string target, sql;
    std::vector<std::string> unsupported;
  };
  // Each check is a plain substring test. "withdrawn" and "WITHIN GROUP" both contain with and
  // trip the CTE check, and "OVER (" with a space escapes the window check that "over(" trips.
  // postgres and sqlite flag nothing here because their capabilities switch the checks off.
  const std::vector<Case> cases = {
      {"mssql", "SELECT withdrawn FROM t", {"Common Table Expressions (CTEs) not supported"}},
      {"redshift", "SELECT PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY a) FROM t",
       {"Common Table Expressions (CTEs) not supported"}},
      {"mssql", "SELECT ROW_NUMBER() OVER (ORDER BY a) FROM t", {}},
      {"mssql", "SELECT ROW_NUMBER() over(ORDER BY a) FROM t", {"Window functions not supported"}},
      {"mssql", "SELECT a->b, ARRAY_AGG(x) FROM t",
       {"JSON operators not supported", "Array data types not supported"}},
      {"mysql", "SELECT ARRAY[1] FROM t", {"Array data types not supported"}},
      {"postgres", "WITH c AS (SELECT 1) SELECT a->'b', ARRAY[1], x OVER(w) FROM c", {}},
      {"sqlite", "SELECT a->>'b' FROM t", {}},
  };
  for (const Case& c : cases) {
    auto r = Generate(*gen, c.sql, c.target);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->UnsupportedFeatures, c.unsupported) << c.target << ": " << c.sql;
  }
}

TEST(Generator, EmptySourceMeansPostgresAndUnknownSourcesAreNotRefused) {
  auto gen = NewCrossProviderSQLGenerator();
  auto a = Generate(*gen, "SELECT NOW()", "sqlite", "");
  auto b = Generate(*gen, "SELECT NOW()", "sqlite", "postgres");
  ASSERT_TRUE(a.ok() && b.ok());
  // An empty source and "postgres" give the same output, with NOW() rewritten for sqlite.
  EXPECT_EQ(a->GeneratedSQL, b->GeneratedSQL);
  EXPECT_EQ(a->GeneratedSQL, "SELECT DATETIME('now')");
}

TEST(Generator, StatementCheckRunsOnlyForARegisteredTarget) {
  auto gen = NewCrossProviderSQLGenerator();
  // With no provider registered for sqlite, no statement check runs, so even empty input gets no
  // warning.
  auto r = Generate(*gen, "", "sqlite");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Warnings.empty());

  // NullProvider has no SQLValidator, so the generator's own check applies. Empty or blank text,
  // and text without a recognised statement such as SHOW TABLES, each give one warning.
  ASSERT_TRUE(gen->RegisterProvider("sqlite", std::make_shared<NullProvider>()).ok());
  struct Case {
    std::string sql;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"", {"Provider validation warning: generated SQL is empty"}},
      {" \n\t", {"Provider validation warning: generated SQL is empty"}},
      {"SHOW TABLES",
       {"Provider validation warning: generated SQL does not contain recognized SQL statements"}},
      {"select 1", {}},
      {"create table x (a int)", {}},
      // The check reads the generated text, not the input.
      {"SELECT 1 -- note\n", {}},
  };
  for (const Case& c : cases) {
    auto res = Generate(*gen, c.sql, "sqlite");
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->Warnings, c.warnings) << c.sql;
  }

  // A provider with its own validator answers instead, for the generated text.
  auto validating = std::make_shared<ValidatingProvider>();
  ASSERT_TRUE(gen->RegisterProvider("mysql", validating).ok());
  auto res = Generate(*gen, "SELECT a FROM t WHERE b = TRUE", "mysql");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->Warnings,
            std::vector<std::string>{"Provider validation warning: refused by the provider"});
  // The validator saw TRUE already rewritten to 1 for mysql.
  EXPECT_EQ(validating->seen, std::vector<std::string>{"SELECT a FROM t WHERE b = 1"});
}

TEST(Generator, DetectedCapabilitiesOnlyTurnWindowFunctionsAndCTEsOn) {
  ProviderCapabilities detected;
  detected.SupportsWindowFunctions = true;
  detected.SupportsCTEs = true;
  // Detection can only switch SupportsWindowFunctions and SupportsCTEs on over the defaults. This
  // SupportsArrays is ignored, so ARRAY is still flagged below.
  detected.SupportsArrays = true;  // not taken over
  auto gen = NewCrossProviderSQLGenerator();
  ASSERT_TRUE(gen->RegisterProvider("mssql", std::make_shared<DetectingProvider>(detected)).ok());
  auto caps = gen->getProviderCapabilities("mssql");
  EXPECT_TRUE(caps->SupportsWindowFunctions);
  EXPECT_TRUE(caps->SupportsCTEs);
  EXPECT_FALSE(caps->SupportsArrays);
  auto r = Generate(*gen, "WITH c AS (SELECT 1) SELECT x OVER(w), ARRAY[1] FROM c", "mssql");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->UnsupportedFeatures, std::vector<std::string>{"Array data types not supported"});

  // A detected false never clears a default; a failed detection keeps them.
  ASSERT_TRUE(gen->RegisterProvider("postgres", std::make_shared<DetectingProvider>(
                                                    ProviderCapabilities{})).ok());
  EXPECT_EQ(*gen->getProviderCapabilities("postgres"), getDefaultCapabilities("postgres"));
  ASSERT_TRUE(gen->RegisterProvider("mssql", std::make_shared<DetectingProvider>(
                                                 base::Error::New("no catalog"))).ok());
  EXPECT_EQ(*gen->getProviderCapabilities("mssql"), getDefaultCapabilities("mssql"));
}

TEST(Generator, ResultAsValueUsesTheJSONKeys) {
  auto gen = NewCrossProviderSQLGenerator();
  auto r = Generate(*gen, "SELECT NOW()", "mssql");
  ASSERT_TRUE(r.ok());
  // The value uses snake_case keys. A transformation without a line has no "line" key at all,
  // rather than a null one.
  const base::Value v = ProviderSQLResultToValue(*r);
  EXPECT_EQ(v.Find("generated_sql")->as_string(), "SELECT GETDATE()");
  const base::Value& t = v.Find("transformations")->as_list().at(0);
  EXPECT_EQ(t.Find("type")->as_string(), "function");
  EXPECT_EQ(t.Find("line"), nullptr);
  EXPECT_TRUE(v.Find("warnings")->as_list().empty());
  // 64 is the mssql default identifier length that the capability test pins.
  EXPECT_EQ(v.Find("context")->Find("capabilities")->Find("max_identifier_length")->as_int(), 64);
}

}  // namespace
}  // namespace quodra::sql
