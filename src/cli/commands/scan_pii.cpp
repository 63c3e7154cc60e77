/*
 * Implements the `scan pii` command, which walks the database table and view resources of the
 * loaded state, matches each column name against a substring pattern table and optionally checks
 * sampled values read through `PIISampler`. Each table's findings travel in a vector that runs
 * parallel to the list of scanned resources. `sampleFindings` updates those vectors in place, and
 * the loop after it flattens them into one `PIIScanResult`. A risk level and a compliance map are
 * then derived from the flattened findings. The result is written as JSON to `--output` when that
 * flag is given; otherwise it goes into the state's enrichment block through the same state
 * manager that loaded the state.
 */
#include "cli/commands/scan_pii.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/duration.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/commands/scan_common.h"
#include "cli/commands/scan_pii_sampler.h"

namespace quodra::cli::commands {

namespace {

constexpr char kPIILong[] =
    "Detect PII (personally identifiable information) across all database\n"
    "resources of the current state file, with column name pattern matching\n"
    "and data sampling. Results are stored in the state file for the web\n"
    "application.\n\n"
    "Patterns:\n"
    "  email        email, mail, e_mail, user_email\n"
    "  phone        phone, telephone, mobile, cell\n"
    "  SSN          ssn, social_security, tax_id\n"
    "  credit card  credit_card, card_number, cc_number, payment_card\n"
    "  name         first_name, last_name, full_name, surname\n"
    "  address      address, street, zip_code, postal_code, city\n\n"
    "Examples:\n"
    "  quodra scan pii\n"
    "  quodra scan pii --sample-size 100\n"
    "  quodra scan pii --skip-sampling";

// Target of the three flags bound in `NewScanPIICommand`; it is held by a shared pointer so that
// the `Run` lambda can read the parsed values after the command is built.
struct PIIFlags {
  std::int64_t sampleSize = 50;
  bool skipSampling = false;
  std::string output;
};

// Matched by exact string equality, so a new type must be spelled here verbatim and the array size
// raised with it.
constexpr std::array<std::string_view, 11> kScannedTypes = {
    "postgres_table", "mysql_table",    "sqlite_table",    "mssql_table",
    "postgres_view",  "mysql_view",     "sqlite_view",     "mssql_view",
    "bigquery_table", "snowflake_table", "redshift_table"};

// The `words` are searched as substrings of the lower-cased column name, and `confidence` is the
// name-only score before any sampling.
struct PatternRow {
  std::vector<std::string_view> words;
  std::string_view type;
  double confidence;
};

// Row order decides ties, because the first row with any matching word wins: "user_email_address"
// contains both "email" and "address" and becomes email at 0.90. Substring matching also catches
// longer names, so "capacity" contains "city" and becomes address at 0.75. The table is built
// once, on first call.
const std::vector<PatternRow>& PatternTable() {
  static const std::vector<PatternRow> rows = {
      {{"email", "mail", "e_mail", "email_address", "user_email"}, "email", 0.90},
      {{"phone", "telephone", "mobile", "cell", "phone_number"}, "phone", 0.85},
      {{"ssn", "social_security", "social_security_number", "tax_id"}, "ssn", 0.95},
      {{"credit_card", "card_number", "cc_number", "payment_card"}, "credit_card", 0.90},
      {{"first_name", "last_name", "full_name", "given_name", "surname"}, "name", 0.70},
      {{"address", "street", "zip_code", "postal_code", "city", "state"}, "address", 0.75},
      {{"birth_date", "date_of_birth", "dob", "birthday"}, "date_of_birth", 0.85},
  };
  return rows;
}

// Only the first instance is read. It returns null when there are no instances, no attributes or
// no such key, and the pointer is valid only while `resource` lives.
const base::Value* FirstInstanceAttribute(const state::ResourceState& resource, const char* key) {
  if (resource.Instances.empty() || !resource.Instances.front().Attributes) return nullptr;
  const auto& attributes = *resource.Instances.front().Attributes;
  auto it = attributes.find(key);
  return it == attributes.end() ? nullptr : &it->second;
}

// Returns an empty string both when the key is absent and when it is not text, so callers cannot
// tell those cases from an empty name.
std::string TextMember(const base::Value& object, const char* key) {
  const base::Value* v = object.Find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

bool BoolMember(const base::Value& object, const char* key) {
  const base::Value* v = object.Find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// A double is truncated toward zero, so 2.9 sorts as 2. A missing or non-numeric position counts
// as 0, which places those columns first.
std::int64_t PositionOf(const base::Value& column) {
  const base::Value* v = column.Find("position");
  if (v == nullptr) return 0;
  if (v->is_int()) return v->as_int();
  if (v->is_uint()) return static_cast<std::int64_t>(v->as_uint());
  if (v->is_double()) return static_cast<std::int64_t>(v->as_double());
  return 0;
}

// Always yields a JSON array, so an empty list is written as [] and never as null.
nlohmann::ordered_json StringList(const std::vector<std::string>& items) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& i : items) j.push_back(i);
  return j;
}

// `ordered_json` keeps the keys in insertion order in the output. The `encryption_type` and
// `sample_values` keys appear only when they are non-empty.
nlohmann::ordered_json FindingJSON(const PIIClassification& c) {
  nlohmann::ordered_json j;
  j["column_name"] = c.ColumnName;
  j["table_name"] = c.TableName;
  j["provider"] = c.Provider;
  j["data_type"] = c.DataType;
  j["pii_type"] = c.PIIType;
  j["confidence"] = c.Confidence;
  j["is_encrypted"] = c.IsEncrypted;
  if (!c.EncryptionType.empty()) j["encryption_type"] = c.EncryptionType;
  if (!c.SampleValues.empty()) j["sample_values"] = StringList(c.SampleValues);
  j["detected_at"] = base::FormatRFC3339Nano(c.DetectedAt);
  return j;
}

}  // namespace

// `logger` may be null. In that case each run uses a `RunLogger` that lives on the lambda's stack
// only for the duration of that call.
std::unique_ptr<platform::cli::Command> NewScanPIICommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>("pii");
  cmd->Short = "Scan for PII columns across all database resources";
  cmd->Long = kPIILong;
  auto o = std::make_shared<PIIFlags>();
  auto& f = cmd->Flags();
  f.Int64Var(&o->sampleSize, "sample-size", "", 50,
             "Number of rows to sample per table for PII detection");
  f.BoolVar(&o->skipSampling, "skip-sampling", "", false,
            "Skip data sampling, use column name patterns only");
  f.StringVar(&o->output, "output", "", "", "Output scan results to file (default: store in state)");
  // Positional arguments are ignored.
  cmd->Run = [o, logger](platform::cli::Command& c, const std::vector<std::string>&) -> base::Error {
    log::RunLogger fallback;
    return runPIIScan(logger ? *logger : fallback, o->sampleSize, o->skipSampling, o->output,
                      c.OutOrStdout());
  };
  return cmd;
}

bool isScannedType(std::string_view type) {
  return std::find(kScannedTypes.begin(), kScannedTypes.end(), type) != kScannedTypes.end();
}

// The sample size is validated before anything else, even when `skipSampling` is set, so
// `--skip-sampling --sample-size 0` is still an error.
base::Error runPIIScan(log::RunLogger& logger, std::int64_t sampleSize, bool skipSampling,
                       const std::string& outputPath, std::ostream& out) {
  if (sampleSize < 1) {
    return base::Error::Format("invalid --sample-size {}: must be at least 1", sampleSize);
  }
  // A monotonic clock measures the duration, while `ScannedAt` records wall-clock time.
  const auto started = std::chrono::steady_clock::now();
  PIIScanResult result;
  result.ScannedAt = base::Time::Now();
  // `manager` stays alive to the end of the function because the state store writes through it.
  auto manager = createStateManager();
  if (!manager.ok()) return base::Error::Wrap(manager.error(), "failed to create state manager");
  auto loaded = (*manager)->GetState(base::Context::Background());
  if (!loaded.ok()) return base::Error::Wrap(loaded.error(), "failed to load state");
  const state::State& s = *loaded;

  // The "tables" figure counts every resource in the state, including those of types this scan
  // skips.
  logger.Info("Starting PII scan", {{"tables", static_cast<std::int64_t>(s.Resources.size())}});
  // The set sorts and deduplicates the provider names, which gives `CoveredProviders` its sorted
  // order.
  std::set<std::string> providers;
  {
    // The connection, if one is opened, lasts for the sampling.
    std::vector<const state::ResourceState*> scanned;
    // `found[i]` belongs to `scanned[i]`, and `sampleFindings` depends on that index pairing.
    std::vector<std::vector<PIIClassification>> found;
    for (const auto& resource : s.Resources) {
      if (!isScannedType(resource.Type)) continue;
      providers.insert(resource.Provider);
      ++result.TotalTablesScanned;
      scanned.push_back(&resource);
      found.push_back(findPIIByName(resource));
    }
    if (!skipSampling) {
      PIISampler sampler(s);
      sampleFindings(sampleSize, sampler, logger, scanned, found);
    }
    // A table is listed once if it has at least one finding. `TotalPIIColumns` counts findings, so
    // a column name found twice in one table counts twice.
    for (std::size_t i = 0; i < scanned.size(); ++i) {
      if (found[i].empty()) continue;
      result.TablesWithPII.push_back(scanned[i]->Name);
      result.TotalPIIColumns += static_cast<std::int64_t>(found[i].size());
      // Findings are moved out, which is valid because `found` is discarded at the end of this
      // block.
      for (auto& finding : found[i]) result.ColumnClassifications.push_back(std::move(finding));
    }
  }
  result.CoveredProviders.assign(providers.begin(), providers.end());
  // Both aggregates are computed from the sampled confidences and types after all tables are
  // merged.
  result.RiskLevel = calculateRiskLevel(result.ColumnClassifications);
  result.ComplianceImpact = complianceImpact(result.ColumnClassifications);
  result.ScanDuration = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started);
  logger.Info("PII scan completed", {{"tables_scanned", result.TotalTablesScanned},
                                     {"pii_columns_found", result.TotalPIIColumns},
                                     {"duration", base::FormatDuration(result.ScanDuration)}});

  // With an output path the state is left untouched and only the file is written.
  if (!outputPath.empty()) return outputPIIResults(result, outputPath, out);
  // The scan is done with the document: the store may take it.
  return storePIIResultsInState(**manager, result, out, std::move(*loaded));
}

// Each finding gets its own timestamp. The column's data type is passed to the matcher, but the
// matcher does not use it.
std::vector<PIIClassification> findPIIByName(const state::ResourceState& resource) {
  std::vector<PIIClassification> findings;
  for (const auto& column : extractColumnsFromResource(resource)) {
    PIIMatch match = detectPIIByPattern(column.Name, column.Type);
    if (match.Type.empty()) continue;
    PIIClassification c;
    c.ColumnName = column.Name;
    c.TableName = resource.Name;
    c.Provider = resource.Provider;
    c.DataType = column.Type;
    c.PIIType = match.Type;
    c.Confidence = match.Confidence;
    c.IsEncrypted = column.IsEncrypted;
    c.EncryptionType = column.EncryptionType;
    c.DetectedAt = base::Time::Now();
    findings.push_back(std::move(c));
  }
  return findings;
}

// Tables without findings get no request. Example: with findings only at resources 0 and 2,
// `requests` covers those two and `owners` is [0, 2], which maps each sample result back to its
// table.
void sampleFindings(std::int64_t sampleSize, PIISampler& sampler, log::RunLogger& logger,
                    const std::vector<const state::ResourceState*>& resources,
                    std::vector<std::vector<PIIClassification>>& findings) {
  // All finding columns of each table with findings in one read.
  std::vector<PIISampler::Request> requests;
  std::vector<std::size_t> owners;  // the resource of each request
  for (std::size_t i = 0; i < resources.size(); ++i) {
    if (findings[i].empty()) continue;
    std::vector<std::string> columns;
    for (const auto& c : findings[i]) {
      // Column names are deduplicated in first-seen order so that each column is selected once per
      // table.
      if (std::find(columns.begin(), columns.end(), c.ColumnName) == columns.end()) {
        columns.push_back(c.ColumnName);
      }
    }
    requests.push_back({resources[i], std::move(columns)});
    owners.push_back(i);
  }
  // `SampleAll` answers every request in request order, so `samples[r]` pairs with `requests[r]`
  // and `owners[r]`.
  auto samples = sampler.SampleAll(requests, sampleSize);
  for (std::size_t r = 0; r < requests.size(); ++r) {
    auto& table = findings[owners[r]];
    // On a failed read each finding of the table is logged, and the findings keep their name-only
    // confidence and get no samples.
    if (!samples[r].ok()) {
      for (const auto& c : table) {
        logger.Warn("Failed to get sample values",
                    {{"column", c.ColumnName}, {"error", samples[r].error()}});
      }
      continue;
    }
    for (auto& c : table) {
      auto it = samples[r]->find(c.ColumnName);
      // A column whose sampled values were all NULL is absent from the map, so its finding stays
      // unchanged.
      if (it == samples[r]->end()) continue;
      // Example: an email finding at 0.90 with 8 of 10 values in email form becomes 0.7 × 0.90 +
      // 0.3 × 0.8 = 0.87.
      c.Confidence = adjustConfidenceFromSamples(it->second, c.PIIType, c.Confidence);
      c.SampleValues.reserve(c.SampleValues.size() + it->second.size());
      // Only masked forms are kept, and the raw values go out of scope with `samples`.
      for (const auto& value : it->second) c.SampleValues.push_back(maskSampleValue(value));
    }
  }
}

// The list form reads the type from "type". The map form reads it from "data_type" and sorts by
// position.
std::vector<ColumnInfo> extractColumnsFromResource(const state::ResourceState& resource) {
  std::vector<ColumnInfo> columns;
  const base::Value* listed = FirstInstanceAttribute(resource, "columns");
  if (listed == nullptr) return columns;
  if (listed->is_list()) {
    for (const auto& element : listed->as_list()) {
      if (!element.is_map()) continue;
      ColumnInfo c{TextMember(element, "name"), TextMember(element, "type"),
                   BoolMember(element, "encrypted"), TextMember(element, "encryption_type")};
      if (!c.Name.empty()) columns.push_back(std::move(c));
    }
  } else if (listed->is_map()) {
    // The records `apply` keeps: keyed by name, in declaration position.
    std::vector<std::pair<std::int64_t, ColumnInfo>> ordered;
    for (const auto& [key, record] : listed->as_map()) {
      if (!record.is_map()) continue;
      std::string name = TextMember(record, "name");
      // The map key serves as the name when the record has none, and the record is skipped only if
      // both are empty.
      if (name.empty()) name = key;
      if (name.empty()) continue;
      ordered.push_back({PositionOf(record),
                         ColumnInfo{name, TextMember(record, "data_type"),
                                    BoolMember(record, "encrypted"),
                                    TextMember(record, "encryption_type")}});
    }
    // The stable sort keeps the map's own iteration order among columns with equal positions, for
    // instance several without a position.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [position, c] : ordered) columns.push_back(std::move(c));
  }
  return columns;
}

PIIMatch detectPIIByPattern(std::string_view columnName, std::string_view /*dataType*/) {
  // Only ASCII letters are lower-cased, so the patterns, which are all ASCII, match
  // case-insensitively on ASCII names.
  const std::string name = base::ToLowerASCII(columnName);
  for (const auto& row : PatternTable()) {
    for (std::string_view word : row.words) {
      if (name.find(word) != std::string::npos) return {std::string(row.type), row.confidence};
    }
  }
  return {};
}

// Types that `verifyPIIPattern` never confirms always lose weight when samples exist: a name
// finding at 0.70 becomes 0.7 × 0.70 = 0.49 for any non-empty sample.
double adjustConfidenceFromSamples(const std::vector<std::string>& values,
                                   std::string_view piiType, double confidence) {
  if (values.empty()) return confidence;
  std::size_t verified = 0;
  for (const auto& v : values) verified += verifyPIIPattern(v, piiType) ? 1 : 0;
  return 0.7 * confidence +
         0.3 * static_cast<double>(verified) / static_cast<double>(values.size());
}

// The expressions are compiled once. `FullMatch` requires the whole value to fit, so "123-45-6789"
// passes as an SSN but the same text with surrounding words does not.
bool verifyPIIPattern(std::string_view value, std::string_view piiType) {
  static const RE2 email(R"([a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,})");
  // This accepts an optional "+" followed by at least 10 digits, spaces, dashes or parentheses, so
  // "(555) 123-4567" (14 characters) passes.
  static const RE2 phone(R"(\+?[\d\s\-\(\)]{10,})");
  // This accepts 16 digits in groups of four, each group optionally separated by one space or
  // dash.
  static const RE2 card(R"(\d{4}[\s\-]?\d{4}[\s\-]?\d{4}[\s\-]?\d{4})");
  static const RE2 ssn(R"(\d{3}-?\d{2}-?\d{4})");
  const re2::StringPiece text(value.data(), value.size());
  if (piiType == "email") return RE2::FullMatch(text, email);
  if (piiType == "phone") return RE2::FullMatch(text, phone);
  if (piiType == "credit_card") return RE2::FullMatch(text, card);
  if (piiType == "ssn") return RE2::FullMatch(text, ssn);
  return false;
}

// `last` slides over the decoded characters, so after the loop it holds the final two characters,
// and `count` is the number of characters, not bytes.
std::string maskSampleValue(std::string_view value) {
  // One pass keeps the first two characters, the last two and the count.
  char32_t first[2] = {};
  char32_t last[2] = {};
  std::size_t count = 0;
  while (!value.empty()) {
    int size = 0;
    const char32_t c = base::DecodeRune(value, size);
    value.remove_prefix(static_cast<std::size_t>(size));
    if (count < 2) first[count] = c;
    last[0] = last[1];
    last[1] = c;
    ++count;
  }
  // Empty input lands here too. Example: "abcdef" (6 characters) becomes "****", and "abcdefg"
  // becomes "ab****fg".
  if (count <= 6) return "****";
  std::string masked;
  base::AppendRune(masked, first[0]);
  base::AppendRune(masked, first[1]);
  masked += "****";
  base::AppendRune(masked, last[0]);
  base::AppendRune(masked, last[1]);
  return masked;
}

// Any SSN, credit card or date-of-birth finding makes the result critical whatever else is found.
// Otherwise 6 email or phone findings give "high", 1 to 5 give "medium", and findings of only
// other types give "low".
std::string calculateRiskLevel(const std::vector<PIIClassification>& findings) {
  int high = 0;
  int medium = 0;
  for (const auto& c : findings) {
    if (c.PIIType == "ssn" || c.PIIType == "credit_card" || c.PIIType == "date_of_birth") ++high;
    if (c.PIIType == "email" || c.PIIType == "phone") ++medium;
  }
  if (high > 0) return "critical";
  if (medium > 5) return "high";
  if (medium > 0) return "medium";
  return "low";
}

// No findings give an empty map. Any finding sets gdpr and ccpa, while hipaa and sox are added
// only when triggered and are never stored as false.
std::map<std::string, bool> complianceImpact(const std::vector<PIIClassification>& findings) {
  std::map<std::string, bool> impact;
  if (findings.empty()) return impact;
  impact["gdpr"] = true;
  impact["ccpa"] = true;
  for (const auto& c : findings) {
    if (c.PIIType == "ssn" || c.PIIType == "date_of_birth") impact["hipaa"] = true;
    if (c.PIIType == "credit_card" || c.PIIType == "ssn") impact["sox"] = true;
  }
  return impact;
}

std::map<std::string, state::PIIClassification> convertPIIClassifications(
    const std::vector<PIIClassification>& findings) {
  std::map<std::string, state::PIIClassification> converted;
  for (const auto& c : findings) {
    // Each key is the resource name and column name joined by a dot, for example "users.email".
    // The two finding types are the same through the alias, so this is a plain copy.
    converted[fmt::format("{}.{}", c.TableName, c.ColumnName)] = c;
  }
  return converted;
}

// The callback creates the scan-results block if it is missing and replaces only its PII part and
// timestamp. The confirmation lines are printed only after the store succeeds.
base::Error storePIIResultsInState(StateManager& manager, const PIIScanResult& result,
                                   std::ostream& out, std::optional<state::State> loaded) {
  state::PIIScanResult stored;
  stored.TotalTablesScanned = result.TotalTablesScanned;
  stored.TablesWithPII = result.TablesWithPII;
  stored.TotalPIIColumns = result.TotalPIIColumns;
  stored.ColumnClassifications = convertPIIClassifications(result.ColumnClassifications);
  stored.RiskLevel = result.RiskLevel;
  stored.ComplianceImpact = result.ComplianceImpact;
  stored.ScannedAt = result.ScannedAt;
  stored.ScanDuration = result.ScanDuration;
  stored.CoveredProviders = result.CoveredProviders;
  QUODRA_RETURN_IF_ERROR(storeEnrichment(base::Context::Background(), manager, "scan pii",
                                         kPIIScannedFlag, [&](state::StateEnrichment& e) {
                                           if (!e.ScanResults) e.ScanResults.emplace();
                                           e.ScanResults->PII = stored;
                                           e.ScanResults->LastScannedAt = result.ScannedAt;
                                         },
                                         std::move(loaded)));
  out << "PII scan results stored in state file\n"
      << fmt::format("Tables scanned: {}, PII columns found: {}, Risk level: {}\n",
                     result.TotalTablesScanned, result.TotalPIIColumns, result.RiskLevel)
      << std::flush;
  return {};
}

// `compliance_impact` is written as an object even when the map is empty.
std::string piiResultJSON(const PIIScanResult& result) {
  nlohmann::ordered_json findings = nlohmann::ordered_json::array();
  for (const auto& c : result.ColumnClassifications) findings.push_back(FindingJSON(c));
  nlohmann::ordered_json impact = nlohmann::ordered_json::object();
  for (const auto& [k, v] : result.ComplianceImpact) impact[k] = v;
  nlohmann::ordered_json j;
  j["total_tables_scanned"] = result.TotalTablesScanned;
  j["tables_with_pii"] = StringList(result.TablesWithPII);
  j["total_pii_columns"] = result.TotalPIIColumns;
  j["column_classifications"] = std::move(findings);
  j["risk_level"] = result.RiskLevel;
  j["compliance_impact"] = std::move(impact);
  j["scanned_at"] = base::FormatRFC3339Nano(result.ScannedAt);
  // The duration is written as a whole number of nanoseconds, not as formatted text.
  j["scan_duration"] = static_cast<std::int64_t>(result.ScanDuration.count());
  j["covered_providers"] = StringList(result.CoveredProviders);
  return base::WriteJSON(j, 2);
}

// The confirmation line is printed only after the file write succeeds, and a write error is
// returned wrapped.
base::Error outputPIIResults(const PIIScanResult& result, const std::string& path,
                             std::ostream& out) {
  if (auto err = writeScanResultFile(path, piiResultJSON(result))) {
    return base::Error::Wrap(err, "failed to write PII results");
  }
  out << fmt::format("PII scan results written to {}\n", path) << std::flush;
  return {};
}

}  // namespace quodra::cli::commands
