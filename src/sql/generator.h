// The cross-dialect SQL generator: rewrites one SQL text written for a
// source dialect (PostgreSQL unless the caller says otherwise) into the form
// of a target dialect, with a record of every rewrite, the warnings, the
// features the target lacks and the optimisations applied. It never talks
// to a database.
//
// Generation accepts exactly seven targets: "postgres", "mysql", "sqlite",
// "bigquery", "snowflake", "mssql" and "redshift". The rewrites themselves
// are in rewrite_rules.h; every piece of caller text they copy is checked by
// the SecureCrossProviderBuilder first.
//
// Thread-safety: RegisterProvider and GenerateProviderSQL may be called from
// any number of threads; the provider tables are guarded by one
// readers/writer lock, held by registration for its whole run. Callers that
// hold a lock of their own while registering (the execution engine) must
// never be called back from here; the generator calls nothing outside.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/value.h"
#include "provider/provider.h"
#include "sql/secure_builder.h"

namespace quodra::sql {

class sqlProviderAdapter;

// What a dialect offers. CustomSyntaxRules is never filled.
struct ProviderCapabilities {
  std::string Dialect;
  bool SupportsWindowFunctions = false;
  bool SupportsCTEs = false;
  bool SupportsRecursiveCTEs = false;
  bool SupportsJSONOperators = false;
  bool SupportsArrays = false;
  bool SupportsUUIDType = false;
  std::int64_t MaxIdentifierLength = 0;
  std::vector<std::string> SupportedDateFunctions;
  std::vector<std::string> SupportedStringFunctions;
  std::vector<std::string> SupportedMathFunctions;
  std::map<std::string, std::string> CustomSyntaxRules;

  friend bool operator==(const ProviderCapabilities&, const ProviderCapabilities&) = default;
};

// The record as a map with its JSON keys ("dialect", "supports_ctes", ...).
base::Value CapabilitiesToValue(const ProviderCapabilities& caps);

// The capabilities of `name` (exact, case-sensitive) from the built-in
// table; "postgresql" reads as "postgres", an unknown name gets everything
// false and an identifier limit of 64.
ProviderCapabilities getDefaultCapabilities(std::string_view name);

// One rewrite that changed text. Type is "dialect", "function" or
// "syntax"; Line is always 0.
struct Transformation {
  std::string Type;
  std::string From;
  std::string To;
  std::string Description;
  std::int64_t Line = 0;

  friend bool operator==(const Transformation&, const Transformation&) = default;
};

// The outcome of one generation. Context holds "capabilities", the target's
// ProviderCapabilities as CapabilitiesToValue gives them.
struct ProviderSQLResult {
  std::string Provider;
  std::string GeneratedSQL;
  std::string OriginalSQL;
  std::vector<Transformation> Transformations;
  std::vector<std::string> Warnings;
  std::vector<std::string> UnsupportedFeatures;
  std::vector<std::string> Optimizations;
  base::Value::Map Context;
};

// The result with its JSON keys ("provider", "generated_sql", ...; a
// transformation's "line" left out when 0).
base::Value ProviderSQLResultToValue(const ProviderSQLResult& result);

struct ProviderSQLRequest {
  std::string TargetProvider;
  std::string SourceDialect;  // empty means "postgres"
};

struct DialectTranslationResult {
  std::string TranslatedSQL;
  std::vector<std::string> Transformations;
  std::vector<std::string> Warnings;
};

// The first translation stage.
class DialectTranslator {
 public:
  virtual ~DialectTranslator() = default;
  virtual void RegisterProvider(std::string_view dialect,
                                std::shared_ptr<provider::Provider> provider) = 0;
  virtual base::Result<DialectTranslationResult> TranslateSQL(const base::Context& ctx,
                                                              std::string_view sql,
                                                              std::string_view sourceDialect,
                                                              std::string_view targetDialect) = 0;
};

// Returns the SQL unchanged with no transformations or warnings.
class stubDialectTranslator : public DialectTranslator {
 public:
  void RegisterProvider(std::string_view dialect,
                        std::shared_ptr<provider::Provider> provider) override;
  base::Result<DialectTranslationResult> TranslateSQL(const base::Context& ctx,
                                                      std::string_view sql,
                                                      std::string_view sourceDialect,
                                                      std::string_view targetDialect) override;
};

// Stages reserved for finer translators; they have no operations yet and
// nothing calls them.
class FunctionTranslator {
 public:
  virtual ~FunctionTranslator() = default;
};
class SyntaxTranslator {
 public:
  virtual ~SyntaxTranslator() = default;
};
class TypeTranslator {
 public:
  virtual ~TypeTranslator() = default;
};
class OptimizationEngine {
 public:
  virtual ~OptimizationEngine() = default;
};
class basicFunctionTranslator : public FunctionTranslator {};
class basicSyntaxTranslator : public SyntaxTranslator {};
class basicTypeTranslator : public TypeTranslator {};
class basicOptimizationEngine : public OptimizationEngine {};

// Decides which targets generation accepts.
class FeatureDetector {
 public:
  virtual ~FeatureDetector() = default;
  virtual bool IsProviderSupported(std::string_view name) const = 0;
};

// Accepts the seven targets.
class BasicFeatureDetector : public FeatureDetector {
 public:
  BasicFeatureDetector();
  bool IsProviderSupported(std::string_view name) const override;

 private:
  std::map<std::string, bool, std::less<>> supportedProviders;
};

// Optional capabilities a registered provider may offer (found by type
// test on the provider handed to RegisterProvider).
class CapabilityDetector {
 public:
  virtual ~CapabilityDetector() = default;
  virtual base::Result<ProviderCapabilities> DetectCapabilities(const base::Context& ctx) = 0;
};
class SQLValidator {
 public:
  virtual ~SQLValidator() = default;
  virtual base::Error ValidateSQL(const base::Context& ctx, std::string_view sql) = 0;
};

class CrossProviderSQLGenerator {
 public:
  CrossProviderSQLGenerator();
  ~CrossProviderSQLGenerator();
  CrossProviderSQLGenerator(const CrossProviderSQLGenerator&) = delete;
  CrossProviderSQLGenerator& operator=(const CrossProviderSQLGenerator&) = delete;

  // Stores the provider under `dialect` (replacing an earlier one) and fixes
  // its capabilities: the defaults of the name, with window functions and
  // CTEs turned on where a CapabilityDetector reports them (a detected false
  // never clears a default). Never fails.
  base::Error RegisterProvider(std::string_view dialect,
                               std::shared_ptr<provider::Provider> provider);

  // Rewrites `sql` for request.TargetProvider. Fails only with
  // "unsupported provider: %s" for a target outside the seven and with
  // "dialect translation failed: %w"; refused rewrites, lacking features
  // and the statement check of a registered target's provider are reported
  // inside the result.
  base::Result<ProviderSQLResult> GenerateProviderSQL(const base::Context& ctx,
                                                      std::string_view sql,
                                                      const ProviderSQLRequest& request);

  // The registered record of `name`, else fresh defaults (not stored).
  std::shared_ptr<const ProviderCapabilities> getProviderCapabilities(std::string_view name) const;

 private:
  // The statement check of the provider registered under the target:
  // its own SQLValidator when it offers one, else non-empty text holding
  // one of SELECT, INSERT, UPDATE, DELETE or CREATE.
  base::Error validateWithRegisteredProvider(const base::Context& ctx, std::string_view sql,
                                             provider::Provider& registered) const;

  std::unique_ptr<DialectTranslator> dialectTranslator;
  std::unique_ptr<FunctionTranslator> functionTranslator;
  std::unique_ptr<SyntaxTranslator> syntaxTranslator;
  std::unique_ptr<TypeTranslator> typeTranslator;
  std::unique_ptr<FeatureDetector> featureDetector;
  std::unique_ptr<OptimizationEngine> optimizationEngine;
  std::map<std::string, std::shared_ptr<sqlProviderAdapter>, std::less<>> providers;
  std::map<std::string, std::shared_ptr<const ProviderCapabilities>, std::less<>>
      providerCapabilities;
  mutable std::shared_mutex cacheMutex;
  SecureCrossProviderBuilder secureBuilder;
};

std::unique_ptr<CrossProviderSQLGenerator> NewCrossProviderSQLGenerator();

}  // namespace quodra::sql
