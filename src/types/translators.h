// Translators from the ANSI descriptions to one provider's SQL text. None of
// their operations fails; nothing quotes or checks the texts it is given, so
// a caller that feeds outside input must quote it itself.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "types/ansi_sql.h"

namespace quodra::types {

class ProviderTranslator {
 public:
  virtual ~ProviderTranslator() = default;

  virtual std::vector<std::string> SupportedFeatures() const = 0;
  virtual base::Result<std::string> TranslateConstraint(const ANSIConstraint& c) const = 0;
  virtual base::Result<std::string> TranslateDefault(const ANSIDefault& d) const = 0;
  virtual base::Result<std::string> TranslateIndex(const ANSIIndex& i) const = 0;
  virtual base::Result<std::string> TranslateType(const ANSIType& t) const = 0;
};

// The generic translation: "NAME(length)", "NAME(precision,scale)",
// "CHECK c1", "UNIQUE INDEX idx", the default's value as it stands.
class DefaultProviderTranslator : public ProviderTranslator {
 public:
  explicit DefaultProviderTranslator(std::string providerName)
      : providerName_(std::move(providerName)) {}

  const std::string& providerName() const { return providerName_; }

  // "basic_types", "constraints", "indexes", "defaults".
  std::vector<std::string> SupportedFeatures() const override;
  // The kind, then a blank and the name when there is one.
  base::Result<std::string> TranslateConstraint(const ANSIConstraint& c) const override;
  // The default's value unchanged.
  base::Result<std::string> TranslateDefault(const ANSIDefault& d) const override;
  // "INDEX name" or "UNIQUE INDEX name".
  base::Result<std::string> TranslateIndex(const ANSIIndex& i) const override;
  // The name with a positive length, else with a positive precision (and a
  // positive scale); values and overrides are not consulted.
  base::Result<std::string> TranslateType(const ANSIType& t) const override;

 private:
  std::string providerName_;
};

// SQLite's storage classes: INTEGER, REAL, BLOB or TEXT, parameters dropped.
class SQLiteProviderTranslator : public DefaultProviderTranslator {
 public:
  SQLiteProviderTranslator() : DefaultProviderTranslator("sqlite") {}

  base::Result<std::string> TranslateType(const ANSIType& t) const override;
};

std::unique_ptr<DefaultProviderTranslator> NewPostgreSQLTranslator();  // "postgres"
std::unique_ptr<DefaultProviderTranslator> NewMySQLTranslator();       // "mysql"
std::unique_ptr<DefaultProviderTranslator> NewSnowflakeTranslator();   // "snowflake"
std::unique_ptr<DefaultProviderTranslator> NewBigQueryTranslator();    // "bigquery"
std::unique_ptr<SQLiteProviderTranslator> NewSQLiteTranslator();       // "sqlite"

}  // namespace quodra::types
