/*
 * Checks the provider translators and TypeRegistry: the generic DefaultProviderTranslator
 * rendering through the PostgreSQL translator, the SQLite translator's mapping onto storage
 * classes, the name each constructor gives, and the registry's lower-cased lookup and replacement.
 * Translate wraps TranslateType so a failed result fails the test and yields "" instead of
 * dereferencing an error.
 */
#include "types/translators.h"

#include <gtest/gtest.h>

#include "types/registry.h"

namespace quodra::types {
namespace {

std::string Translate(const ProviderTranslator& t, const ANSIType& type) {
  auto r = t.TranslateType(type);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : "";
}

TEST(DefaultProviderTranslatorTest, TranslateType) {
  struct Case {
    ANSIType type;
    std::string want;
  };
  // Unlike ANSIType::String, translation prints INTEGER(5), drops a non-positive length
  // (VARCHAR(0) gives VARCHAR), drops a scale of 0 (DECIMAL(10)), omits the scale without a
  // positive precision, and does not apply a provider override.
  const Case cases[] = {
      {ANSIType{"INTEGER"}.WithLength(5), "INTEGER(5)"},
      {ANSIType{"VARCHAR"}.WithLength(255), "VARCHAR(255)"},
      {ANSIType{"VARCHAR"}.WithLength(0), "VARCHAR"},
      {ANSIType{"DECIMAL"}.WithPrecision(10).WithScale(2), "DECIMAL(10,2)"},
      {ANSIType{"DECIMAL"}.WithPrecision(10).WithScale(0), "DECIMAL(10)"},
      {ANSIType{"DECIMAL"}.WithPrecision(10), "DECIMAL(10)"},
      {ANSIType{"DECIMAL"}.WithPrecision(-1).WithScale(2), "DECIMAL"},
      // A positive length wins over the precision.
      {ANSIType{"X"}.WithLength(3).WithPrecision(9).WithScale(2), "X(3)"},
      {ANSIType{"X"}.WithLength(-3).WithPrecision(9).WithScale(2), "X(9,2)"},
      {ANSIType{"ENUM"}.WithValues({"a"}).WithProviderOverride("postgres", "my_enum"), "ENUM"},
  };
  auto postgres = NewPostgreSQLTranslator();
  for (const auto& c : cases) EXPECT_EQ(Translate(*postgres, c.type), c.want) << c.want;
}

TEST(DefaultProviderTranslatorTest, ConstraintIndexDefaultAndFeatures) {
  auto t = NewMySQLTranslator();
  // Only the kind and name are rendered: the expression a>0, the index columns and the default's
  // expression now() never appear; a default gives its value.
  EXPECT_EQ(*t->TranslateConstraint(ANSIConstraint{"CHECK"}), "CHECK");
  EXPECT_EQ(*t->TranslateConstraint(ANSIConstraint{"CHECK"}.WithName("c1").WithExpression("a>0")),
            "CHECK c1");
  EXPECT_EQ(*t->TranslateIndex(ANSIIndex{"idx_a", {"a"}}), "INDEX idx_a");
  EXPECT_EQ(*t->TranslateIndex(ANSIIndex{"idx_a", {"a"}}.WithUnique(true)), "UNIQUE INDEX idx_a");
  EXPECT_EQ(*t->TranslateDefault(ANSIDefault{"expression", "CURRENT_TIMESTAMP", "now()"}),
            "CURRENT_TIMESTAMP");
  EXPECT_EQ(t->SupportedFeatures(),
            (std::vector<std::string>{"basic_types", "constraints", "indexes", "defaults"}));
}

TEST(SQLiteProviderTranslatorTest, TranslateTypeToStorageClasses) {
  struct Case {
    std::string type;
    std::string want;
  };
  // Only exact upper-case names map: INTEGER and BOOLEAN give INTEGER, REAL, FLOAT, DECIMAL and
  // NUMERIC give REAL, BLOB gives BLOB, and anything else, even SMALLINT, BIGINT, lower-case
  // integer or the empty name, gives TEXT.
  const Case cases[] = {
      {"INTEGER", "INTEGER"}, {"BOOLEAN", "INTEGER"}, {"REAL", "REAL"}, {"FLOAT", "REAL"},
      {"DECIMAL", "REAL"},    {"NUMERIC", "REAL"},    {"BLOB", "BLOB"}, {"CHAR", "TEXT"},
      {"VARCHAR", "TEXT"},    {"DATE", "TEXT"},       {"TIME", "TEXT"}, {"TIMESTAMP", "TEXT"},
      {"SMALLINT", "TEXT"},   {"BIGINT", "TEXT"},     {"TEXT", "TEXT"}, {"integer", "TEXT"},
      {"", "TEXT"},
  };
  auto sqlite = NewSQLiteTranslator();
  for (const auto& c : cases) {
    ANSIType t{c.type};
    // Length, precision and scale are set on every case to show none of them reaches the storage
    // class.
    t.WithLength(20).WithPrecision(10).WithScale(2);
    EXPECT_EQ(Translate(*sqlite, t), c.want) << c.type;
  }
  // The other operations are the generic ones.
  EXPECT_EQ(*sqlite->TranslateConstraint(ANSIConstraint{"UNIQUE"}.WithName("u1")), "UNIQUE u1");
  EXPECT_EQ(sqlite->SupportedFeatures().size(), 4u);
}

TEST(TranslatorConstructorsTest, NameTheirProvider) {
  EXPECT_EQ(NewPostgreSQLTranslator()->providerName(), "postgres");
  EXPECT_EQ(NewMySQLTranslator()->providerName(), "mysql");
  EXPECT_EQ(NewSnowflakeTranslator()->providerName(), "snowflake");
  EXPECT_EQ(NewBigQueryTranslator()->providerName(), "bigquery");
  EXPECT_EQ(NewSQLiteTranslator()->providerName(), "sqlite");
}

// A translator with features of its own, to see which one the registry holds.
class FeatureTranslator : public DefaultProviderTranslator {
 public:
  // Registered under the provider name "test"; only SupportedFeatures differs from the generic
  // translator.
  explicit FeatureTranslator(std::string feature)
      : DefaultProviderTranslator("test"), feature_(std::move(feature)) {}
  std::vector<std::string> SupportedFeatures() const override { return {feature_}; }

 private:
  std::string feature_;
};

TEST(TypeRegistryTest, RegistersFiveProviders) {
  // Provider names come back sorted, identical for a new registry and the global one.
  const std::vector<std::string> names = {"bigquery", "mysql", "postgres", "snowflake", "sqlite"};
  EXPECT_EQ(NewTypeRegistry().GetSupportedProviders(), names);
  EXPECT_EQ(GlobalTypeRegistry().GetSupportedProviders(), names);

  // The mixed-case "SQLite" still resolves, so names are lower-cased before lookup.
  auto features = GlobalTypeRegistry().GetProviderFeatures("SQLite");
  ASSERT_TRUE(features.ok()) << features.error().message();
  EXPECT_EQ(features->front(), "basic_types");

  auto missing = GlobalTypeRegistry().GetProviderFeatures("oracle");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no translator registered for provider \"oracle\"");
}

TEST(TypeRegistryTest, LaterRegistrationUnderTheSameLowerCaseNameReplaces) {
  TypeRegistry registry;
  // "Custom" and "CUSTOM" both lower-case to "custom", so the second registration replaces the
  // first, as the feature "second" below shows.
  registry.RegisterTranslator("Custom", std::make_shared<FeatureTranslator>("first"));
  registry.RegisterTranslator("CUSTOM", std::make_shared<FeatureTranslator>("second"));
  EXPECT_EQ(registry.GetSupportedProviders(), std::vector<std::string>{"custom"});
  auto features = registry.GetProviderFeatures("custom");
  ASSERT_TRUE(features.ok());
  EXPECT_EQ(*features, std::vector<std::string>{"second"});
}

}  // namespace
}  // namespace quodra::types
