/*
 * Turns SQL into text for one target provider and reports what changed. GenerateProviderSQL checks
 * the target against BasicFeatureDetector's list and takes its capabilities, either registered or
 * built from defaults. It then runs the text through the dialect translator, function and syntax
 * translation, the feature checks and provider optimizations, each adding entries to one
 * ProviderSQLResult. RegisterProvider keeps an adapter and capabilities per dialect in two maps
 * guarded by cacheMutex: writers lock it exclusively, readers shared. CapabilitiesToValue and
 * ProviderSQLResultToValue turn both records into nested maps.
 */
#include "sql/generator.h"

#include <mutex>

#include "base/strings.h"
#include "log/logger.h"
#include "sql/provider_adapters.h"
#include "sql/rewrite_rules.h"

namespace quodra::sql {

namespace {

using base::Error;

// mssql and redshift are accepted here but get getDefaultCapabilities' fallback (every feature
// off, identifier limit 64); postgresql gets postgres defaults there but is not listed here, so
// GenerateProviderSQL refuses it.
constexpr std::array<std::string_view, 7> kTargets = {"postgres",  "mysql", "sqlite", "bigquery",
                                                      "snowflake", "mssql", "redshift"};

base::Value TextList(const std::vector<std::string>& items) {
  base::Value::List list;
  for (const std::string& s : items) list.emplace_back(s);
  return list;
}

// The feature checks: plain substring tests of the text as it now stands,
// each silenced by its capability.
void checkFeatureCompatibilityWithCapabilities(std::string_view sql,
                                               const ProviderCapabilities& caps,
                                               ProviderSQLResult& result) {
  // Matching is plain substring search: WITH also matches inside WITHIN or any name containing it,
  // and only OVER( written without a space counts. Findings are added as messages; the text is not
  // changed and generation goes on.
  const std::string upper = base::ToUpperASCII(sql);
  if (!caps.SupportsWindowFunctions && upper.find("OVER(") != std::string::npos) {
    result.UnsupportedFeatures.push_back("Window functions not supported");
  }
  if (!caps.SupportsCTEs && upper.find("WITH") != std::string::npos) {
    result.UnsupportedFeatures.push_back("Common Table Expressions (CTEs) not supported");
  }
  if (!caps.SupportsJSONOperators && sql.find("->") != std::string_view::npos) {
    result.UnsupportedFeatures.push_back("JSON operators not supported");
  }
  if (!caps.SupportsArrays && upper.find("ARRAY") != std::string::npos) {
    result.UnsupportedFeatures.push_back("Array data types not supported");
  }
}

}  // namespace

base::Value CapabilitiesToValue(const ProviderCapabilities& caps) {
  base::Value::Map rules;
  // Fields become fixed snake_case keys, and the three function lists become lists of texts.
  for (const auto& [k, v] : caps.CustomSyntaxRules) rules.emplace(k, v);
  return base::Value::Map{
      {"dialect", caps.Dialect},
      {"supports_window_functions", caps.SupportsWindowFunctions},
      {"supports_ctes", caps.SupportsCTEs},
      {"supports_recursive_ctes", caps.SupportsRecursiveCTEs},
      {"supports_json_operators", caps.SupportsJSONOperators},
      {"supports_arrays", caps.SupportsArrays},
      {"supports_uuid_type", caps.SupportsUUIDType},
      {"max_identifier_length", caps.MaxIdentifierLength},
      {"supported_date_functions", TextList(caps.SupportedDateFunctions)},
      {"supported_string_functions", TextList(caps.SupportedStringFunctions)},
      {"supported_math_functions", TextList(caps.SupportedMathFunctions)},
      {"custom_syntax_rules", std::move(rules)},
  };
}

base::Value ProviderSQLResultToValue(const ProviderSQLResult& result) {
  base::Value::List transformations;
  for (const Transformation& t : result.Transformations) {
    base::Value::Map m{{"type", t.Type},
                       {"from", t.From},
                       {"to", t.To},
                       {"description", t.Description}};
    if (t.Line != 0) m.emplace("line", t.Line);
    transformations.emplace_back(std::move(m));
  }
  return base::Value::Map{
      {"provider", result.Provider},
      {"generated_sql", result.GeneratedSQL},
      {"original_sql", result.OriginalSQL},
      {"transformations", std::move(transformations)},
      {"warnings", TextList(result.Warnings)},
      {"unsupported_features", TextList(result.UnsupportedFeatures)},
      {"optimizations", TextList(result.Optimizations)},
      {"context", result.Context},
  };
}

ProviderCapabilities getDefaultCapabilities(std::string_view name) {
  ProviderCapabilities c;
  // The arguments map, in order, to window functions, CTEs, recursive CTEs, JSON operators,
  // arrays, UUID type and the identifier limit; for mysql, (true, true, true, true, false, false,
  // 64) means no arrays, no UUID type and a limit of 64.
  auto all = [&c](bool window, bool ctes, bool recursive, bool json, bool arrays, bool uuid,
                  std::int64_t maxIdentifier) {
    c.SupportsWindowFunctions = window;
    c.SupportsCTEs = ctes;
    c.SupportsRecursiveCTEs = recursive;
    c.SupportsJSONOperators = json;
    c.SupportsArrays = arrays;
    c.SupportsUUIDType = uuid;
    c.MaxIdentifierLength = maxIdentifier;
  };
  if (name == "postgres" || name == "postgresql") {
    c.Dialect = "postgres";
    all(true, true, true, true, true, true, 63);
    c.SupportedDateFunctions = {"DATE_TRUNC", "EXTRACT", "AGE"};
    c.SupportedStringFunctions = {"CONCAT", "SUBSTRING", "LENGTH"};
    c.SupportedMathFunctions = {"RANDOM", "ROUND", "CEIL", "FLOOR"};
  } else if (name == "mysql") {
    c.Dialect = "mysql";
    all(true, true, true, true, false, false, 64);
    c.SupportedDateFunctions = {"DATE_FORMAT", "EXTRACT"};
    c.SupportedStringFunctions = {"CONCAT", "SUBSTRING", "LENGTH"};
    c.SupportedMathFunctions = {"RAND", "ROUND", "CEIL", "FLOOR"};
  } else if (name == "sqlite") {
    c.Dialect = "sqlite";
    all(true, true, true, true, false, false, 1000);
    c.SupportedDateFunctions = {"strftime", "date"};
    c.SupportedStringFunctions = {"substr", "length"};
    c.SupportedMathFunctions = {"random", "round"};
  } else if (name == "bigquery") {
    c.Dialect = "bigquery";
    all(true, true, false, true, true, false, 300);
    c.SupportedDateFunctions = {"DATE_TRUNC", "EXTRACT"};
    c.SupportedStringFunctions = {"CONCAT", "SUBSTR", "LENGTH"};
    c.SupportedMathFunctions = {"RAND", "ROUND", "CEIL", "FLOOR"};
  } else if (name == "snowflake") {
    c.Dialect = "snowflake";
    all(true, true, true, true, true, false, 255);
    c.SupportedDateFunctions = {"DATE_TRUNC", "EXTRACT"};
    c.SupportedStringFunctions = {"CONCAT", "SUBSTRING", "LENGTH"};
    c.SupportedMathFunctions = {"RANDOM", "ROUND", "CEIL", "FLOOR"};
  } else {
    // Any other name keeps its own text as the dialect, with every feature off, a limit of 64 and
    // empty function lists.
    c.Dialect = std::string(name);
    all(false, false, false, false, false, false, 64);
  }
  return c;
}

// ---- stubDialectTranslator ----

void stubDialectTranslator::RegisterProvider(std::string_view dialect,
                                             std::shared_ptr<provider::Provider>) {
  // Only logs; nothing is stored, so registration has no effect on translation.
  log::Debug("Registered provider for dialect", "dialect", dialect);
}

base::Result<DialectTranslationResult> stubDialectTranslator::TranslateSQL(
    const base::Context&, std::string_view sql, std::string_view sourceDialect,
    std::string_view targetDialect) {
  log::Debug("Dialect translation requested", "source", sourceDialect, "target", targetDialect);
  // Returns the input unchanged with no transformations and no warnings, so GenerateProviderSQL's
  // dialect step adds no records.
  return DialectTranslationResult{std::string(sql), {}, {}};
}

// ---- BasicFeatureDetector ----

BasicFeatureDetector::BasicFeatureDetector() {
  for (std::string_view t : kTargets) supportedProviders.emplace(t, true);
}

bool BasicFeatureDetector::IsProviderSupported(std::string_view name) const {
  auto it = supportedProviders.find(name);
  // A name is supported only if present and mapped to true.
  return it != supportedProviders.end() && it->second;
}

// ---- CrossProviderSQLGenerator ----

CrossProviderSQLGenerator::CrossProviderSQLGenerator()
    : dialectTranslator(std::make_unique<stubDialectTranslator>()),
      functionTranslator(std::make_unique<basicFunctionTranslator>()),
      syntaxTranslator(std::make_unique<basicSyntaxTranslator>()),
      typeTranslator(std::make_unique<basicTypeTranslator>()),
      featureDetector(std::make_unique<BasicFeatureDetector>()),
      optimizationEngine(std::make_unique<basicOptimizationEngine>()),
      secureBuilder(NewSecureCrossProviderBuilder()) {}

CrossProviderSQLGenerator::~CrossProviderSQLGenerator() = default;

std::unique_ptr<CrossProviderSQLGenerator> NewCrossProviderSQLGenerator() {
  return std::make_unique<CrossProviderSQLGenerator>();
}

base::Error CrossProviderSQLGenerator::RegisterProvider(
    std::string_view dialect, std::shared_ptr<provider::Provider> provider) {
  // Registering a dialect again replaces both its adapter and its capabilities; capabilities are
  // held through a pointer to const, so a caller that already fetched them keeps its own snapshot.
  std::unique_lock lock(cacheMutex);
  providers[std::string(dialect)] = std::make_shared<sqlProviderAdapter>(provider);
  dialectTranslator->RegisterProvider(dialect, provider);
  ProviderCapabilities caps = getDefaultCapabilities(dialect);
  // Detection can only switch window functions and CTEs on, never off; a failed detection is
  // ignored, and the other detected fields are unused.
  if (auto* detector = dynamic_cast<CapabilityDetector*>(provider.get())) {
    auto detected = detector->DetectCapabilities(base::Context::Background());
    if (detected.ok()) {
      caps.SupportsWindowFunctions = caps.SupportsWindowFunctions || detected->SupportsWindowFunctions;
      caps.SupportsCTEs = caps.SupportsCTEs || detected->SupportsCTEs;
    }
  }
  providerCapabilities[std::string(dialect)] =
      std::make_shared<const ProviderCapabilities>(std::move(caps));
  log::Info("Registered provider for cross-provider SQL generation", "dialect", dialect);
  return {};
}

// Unregistered names get fresh defaults on every call, built after the shared lock is released and
// never stored.
std::shared_ptr<const ProviderCapabilities> CrossProviderSQLGenerator::getProviderCapabilities(
    std::string_view name) const {
  {
    std::shared_lock lock(cacheMutex);
    auto it = providerCapabilities.find(name);
    if (it != providerCapabilities.end()) return it->second;
  }
  return std::make_shared<const ProviderCapabilities>(getDefaultCapabilities(name));
}

base::Result<ProviderSQLResult> CrossProviderSQLGenerator::GenerateProviderSQL(
    const base::Context& ctx, std::string_view sql, const ProviderSQLRequest& request) {
  const std::string& target = request.TargetProvider;
  log::Debug("Generating provider-specific SQL", "target", target, "source", request.SourceDialect);
  ProviderSQLResult result;
  result.Provider = target;
  result.OriginalSQL = std::string(sql);
  result.GeneratedSQL = std::string(sql);
  // The result fields set above are discarded when the target is refused.
  if (!featureDetector->IsProviderSupported(target)) {
    return Error::Format("unsupported provider: {}", target);
  }
  const std::shared_ptr<const ProviderCapabilities> caps = getProviderCapabilities(target);
  result.Context.emplace("capabilities", CapabilitiesToValue(*caps));

  // An empty source dialect is treated as postgres.
  const std::string_view source = request.SourceDialect.empty() ? "postgres" : request.SourceDialect;
  auto translated = dialectTranslator->TranslateSQL(ctx, sql, source, target);
  if (!translated.ok()) return Error::Wrap(translated.error(), "dialect translation failed");
  result.GeneratedSQL = std::move(translated->TranslatedSQL);
  for (std::string& description : translated->Transformations) {
    result.Transformations.push_back(
        Transformation{"dialect", std::string(sql), result.GeneratedSQL, std::move(description), 0});
  }
  for (std::string& w : translated->Warnings) result.Warnings.push_back(std::move(w));

  // The feature checks see the text after function and syntax translation but before
  // optimizations.
  std::string text = translateFunctions(result.GeneratedSQL, target, secureBuilder, result);
  text = translateSyntax(text, target, secureBuilder, result);
  checkFeatureCompatibilityWithCapabilities(text, *caps, result);
  text = applyProviderOptimizations(text, *caps, secureBuilder, result);
  result.GeneratedSQL = std::move(text);

  std::shared_ptr<provider::Provider> registered;
  {
    // The provider pointer is copied out under a shared lock, so validation runs without holding
    // cacheMutex.
    std::shared_lock lock(cacheMutex);
    auto it = providers.find(target);
    if (it != providers.end()) registered = it->second->legacy();
  }
  if (registered) {
    // A validation failure becomes a warning; the generated SQL is still returned.
    if (Error err = validateWithRegisteredProvider(ctx, result.GeneratedSQL, *registered)) {
      result.Warnings.push_back(fmt::format("Provider validation warning: {}", err));
    }
  }
  log::Debug("Provider SQL generation completed", "transformations", result.Transformations.size(),
             "warnings", result.Warnings.size());
  return result;
}

base::Error CrossProviderSQLGenerator::validateWithRegisteredProvider(
    const base::Context& ctx, std::string_view sql, provider::Provider& registered) const {
  // A provider that validates SQL itself decides. Otherwise a text that is empty after trimming
  // fails, and any other passes if its upper-cased form contains one of the five keywords
  // anywhere: DROP TABLE t fails, while WITH x AS (SELECT 1) SELECT * FROM x passes through
  // SELECT.
  if (auto* validator = dynamic_cast<SQLValidator*>(&registered)) {
    return validator->ValidateSQL(ctx, sql);
  }
  if (base::TrimSpace(sql).empty()) return Error::New("generated SQL is empty");
  const std::string upper = base::ToUpperASCII(sql);
  for (std::string_view keyword : {"SELECT", "INSERT", "UPDATE", "DELETE", "CREATE"}) {
    if (upper.find(keyword) != std::string::npos) return {};
  }
  return Error::New("generated SQL does not contain recognized SQL statements");
}

}  // namespace quodra::sql
