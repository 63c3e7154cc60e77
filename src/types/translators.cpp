/*
 * Implements the generic translator and its SQLite variant. The postgres, mysql, snowflake and
 * bigquery factories all build the same generic class and differ only in the provider name they
 * store. The SQLite variant overrides type translation alone and inherits the constraint, default,
 * index and feature methods. Every operation wraps a plain string in a Result and returns no
 * error.
 */
#include "types/translators.h"

#include <fmt/format.h>

namespace quodra::types {

std::vector<std::string> DefaultProviderTranslator::SupportedFeatures() const {
  return {"basic_types", "constraints", "indexes", "defaults"};
}

base::Result<std::string> DefaultProviderTranslator::TranslateConstraint(
    const ANSIConstraint& c) const {
  if (c.Name.empty()) return c.Type;
  return c.Type + " " + c.Name;
}

base::Result<std::string> DefaultProviderTranslator::TranslateDefault(const ANSIDefault& d) const {
  return d.Value;
}

base::Result<std::string> DefaultProviderTranslator::TranslateIndex(const ANSIIndex& i) const {
  return std::string(i.Unique ? "UNIQUE INDEX " : "INDEX ") + i.Name;
}

base::Result<std::string> DefaultProviderTranslator::TranslateType(const ANSIType& t) const {
  // Length wins over precision, so Length 255 with Precision 10 prints "NAME(255)". Zero or a
  // negative value counts as absent, so Length 0 falls through to the precision check.
  if (t.Length && *t.Length > 0) return fmt::format("{}({})", t.Type, *t.Length);
  if (t.Precision && *t.Precision > 0) {
    // Scale appears only beside a positive precision: Precision 10 with Scale 2 gives
    // "DECIMAL(10,2)", while Scale 0 gives "DECIMAL(10)".
    if (t.Scale && *t.Scale > 0) return fmt::format("{}({},{})", t.Type, *t.Precision, *t.Scale);
    return fmt::format("{}({})", t.Type, *t.Precision);
  }
  return t.Type;
}

base::Result<std::string> SQLiteProviderTranslator::TranslateType(const ANSIType& t) const {
  const std::string& name = t.Type;
  if (name == "INTEGER" || name == "BOOLEAN") return std::string("INTEGER");
  if (name == "REAL" || name == "FLOAT" || name == "DECIMAL" || name == "NUMERIC") {
    return std::string("REAL");
  }
  if (name == "BLOB") return std::string("BLOB");
  // The comparisons are case-sensitive, so VARCHAR, any lower-case spelling and every other
  // unlisted name become TEXT.
  return std::string("TEXT");
}

std::unique_ptr<DefaultProviderTranslator> NewPostgreSQLTranslator() {
  return std::make_unique<DefaultProviderTranslator>("postgres");
}

std::unique_ptr<DefaultProviderTranslator> NewMySQLTranslator() {
  return std::make_unique<DefaultProviderTranslator>("mysql");
}

std::unique_ptr<DefaultProviderTranslator> NewSnowflakeTranslator() {
  return std::make_unique<DefaultProviderTranslator>("snowflake");
}

std::unique_ptr<DefaultProviderTranslator> NewBigQueryTranslator() {
  return std::make_unique<DefaultProviderTranslator>("bigquery");
}

std::unique_ptr<SQLiteProviderTranslator> NewSQLiteTranslator() {
  return std::make_unique<SQLiteProviderTranslator>();
}

}  // namespace quodra::types
