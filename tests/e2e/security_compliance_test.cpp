// `security encryption`, `security compliance`, `compliance` and `security
// emergency` through the real binary, over fixture states in a temporary
// working directory: what each report says for no state, a state without a
// PII scan, a scan whose PII columns are all encrypted and one with
// unencrypted ssn and email columns; the scan filters; the export formats;
// the authentication each command asks for; and that no sample value of a
// made-up report is ever printed.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/strings.h"
#include "state/governance_state.h"
#include "state/state.h"
#include "state/state_json.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// Builds a postgres finding with a fixed 0.9 confidence and data type "text". The PII type decides
// which frameworks the column touches: ssn touches all four, while email and name touch only GDPR
// and CCPA.
state::PIIClassification Column(const std::string& table, const std::string& column, const std::string& type,
                                bool encrypted, const std::string& encryption = "") {
  state::PIIClassification c;
  c.TableName = table;
  c.ColumnName = column;
  c.Provider = "postgres";
  c.DataType = "text";
  c.PIIType = type;
  c.Confidence = 0.9;
  c.IsEncrypted = encrypted;
  c.EncryptionType = encryption;
  c.DetectedAt = base::Time::FromUnix(1767225600);
  return c;
}

// A stored PII scan over `columns`, graded `risk`.
state::PIIScanResult Scan(const std::vector<state::PIIClassification>& columns, const std::string& risk) {
  state::PIIScanResult r;
  // Always three tables scanned, whatever the columns. The compliance scan reports this as
  // total_assets 3.
  r.TotalTablesScanned = 3;
  for (const auto& c : columns) {
    // Each table is listed once, in first-seen order.
    if (std::find(r.TablesWithPII.begin(), r.TablesWithPII.end(), c.TableName) == r.TablesWithPII.end()) {
      r.TablesWithPII.push_back(c.TableName);
    }
    // Findings are keyed "table.column". A repeated pair would overwrite its entry, while
    // TotalPIIColumns below still counts every input.
    r.ColumnClassifications[c.TableName + "." + c.ColumnName] = c;
  }
  r.TotalPIIColumns = static_cast<std::int64_t>(columns.size());
  r.RiskLevel = risk;
  r.ScannedAt = base::Time::FromUnix(1767225600);  // 2026-01-01
  r.CoveredProviders = {"postgres"};
  return r;
}

// Both PII columns are encrypted, so the reports find nothing to flag.
const std::vector<state::PIIClassification> kEncrypted = {
    Column("customers", "ssn", "ssn", true, "pgcrypto"),
    Column("customers", "email", "email", true, "pgcrypto"),
};
// ssn and email are unencrypted and first_name is encrypted. One encrypted column out of three
// gives the 1/3 score expected below.
const std::vector<state::PIIClassification> kUnencrypted = {
    Column("customers", "ssn", "ssn", false),
    Column("customers", "email", "email", false),
    Column("customers", "first_name", "name", true, "pgcrypto"),
};

class SecurityComplianceTest : public ::testing::Test {
 public:
  SecurityComplianceTest() {
    // home and work must exist before any run; the keys directory is left for keys init to create.
    fs::create_directories(root_.path() / "home");
    fs::create_directories(root_.path() / "work");
  }

  // Each run's working directory, which holds the state file, the governance document and exports.
  std::string Work() const { return root_ / "work"; }

  // Writes the scanners' state file, with the PII scan and resources when
  // given.
  void WriteState(const std::optional<state::PIIScanResult>& scan,
                  std::vector<state::ResourceState> resources = {}) const {
    state::State s;
    s.Resources = std::move(resources);
    s.Version = 1;
    s.Serial = 3;
    s.Lineage = "fixture";
    s.Quodra = "0.1.0";
    s.CreatedAt = s.UpdatedAt = base::Time::FromUnix(1767225600);
    if (scan) {
      state::StateEnrichment e;
      e.ScanResults.emplace();
      e.ScanResults->PII = *scan;
      s.SetEnrichment(std::move(e));
      // The pii_scanned flag is added only with a scan, next to the stored result.
      s.AddEnrichmentFlag("pii_scanned");
    }
    // Written as work/terraform.tfstate with two-space indentation and mode 0644.
    ASSERT_FALSE(base::WriteFileAtomic(Work() + "/terraform.tfstate", state::EncodeState(s, 2), 0644));
  }

  // Writes the governance document beside the state: the data object
  // `customer` (owner, retention) implemented by table `customers`.
  void WriteGovernance() const {
    state::GovernanceState g;
    g.Version = "1.0";
    auto object = std::make_shared<state::DataObjectState>();
    object->Name = "customer";
    object->Owner = "crm-team";
    // The first lifecycle field, "7y", is what the export shows as the asset's retention_policy.
    object->Lifecycle = state::LifecycleConfig{"7y", "", ""};
    g.DataObjects.emplace();
    (*g.DataObjects)["customer"] = object;
    auto impl = std::make_shared<state::ImplementationState>();
    impl->Name = "customer_pg";
    impl->DataObject = "customer";
    // ResourceName ties the implementation to the customers table. Export goes table, then
    // implementation, then data object to find the owner.
    impl->ResourceName = "customers";
    g.Implementations.emplace();
    (*g.Implementations)["customer_pg"] = impl;
    auto text = g.Serialize();
    ASSERT_TRUE(text.ok());
    ASSERT_FALSE(base::WriteFileAtomic(Work() + "/quodra_governance_state.json", *text, 0644));
  }

  testing::RunResult Quodra(const std::vector<std::string>& args, bool withKey = true) const {
    testing::RunOptions o;
    o.cwd = Work();
    // HOME and the key state directory both point inside the temporary root, so no key state
    // outside it is read.
    o.env = {{"HOME", root_ / "home"}, {"QUODRA_STATE_DIR", root_ / "keys"}};
    if (withKey && !key_.empty()) {
      o.env["QUODRA_PRIVATE_KEY"] = key_;
    } else {
      // When no key is used the variable is unset, so a value from the test runner's environment
      // does not carry over.
      o.unsetEnv = {"QUODRA_PRIVATE_KEY"};
    }
    return testing::RunQuodra(args, o);
  }

  // Makes a key pair and keeps its private key for later runs.
  void InitKeys() {
    // keys init itself runs without a key.
    auto r = Quodra({"security", "keys", "init"}, false);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const auto& entry : fs::directory_iterator(root_.path() / "keys")) {
      // Only files whose names start with the private-key prefix are read, and their contents are
      // trimmed of surrounding whitespace.
      if (entry.path().filename().string().rfind("quodra-private-key-", 0) == 0) {
        auto key = base::ReadFile(entry.path().string());
        ASSERT_TRUE(key.ok());
        key_ = std::string(base::TrimSpace(*key));
      }
    }
    ASSERT_FALSE(key_.empty());
  }

  // The JSON document a command prints (its run-log records removed).
  json JSON(const std::vector<std::string>& args, int* exitCode = nullptr) const {
    auto r = Quodra(args);
    if (exitCode != nullptr) *exitCode = r.exitCode;
    const std::string plain = testing::WithoutRecords(r.out);
    // Parsing without exceptions turns bad output into a discarded value, which is reported
    // together with the output instead of aborting the test.
    json j = json::parse(plain, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << plain << r.err;
    return j;
  }

  // (operation, level, success) of each event the key state recorded.
  std::vector<std::string> AuditEvents() const {
    auto text = base::ReadFile(root_ / "keys/quodra-keys.json");
    // No key-state file means no events, which callers treat as zero.
    if (!text.ok()) return {};
    const json state = json::parse(*text);
    std::vector<std::string> out;
    for (const auto& e : state["audit_trail"]) {
      // Each event becomes "operation level ok" or "operation level failed", as the case tables
      // expect.
      out.push_back(e["operation"].get<std::string>() + " " + e["auth_level"].get<std::string>() + " " +
                    (e["success"].get<bool>() ? "ok" : "failed"));
    }
    return out;
  }

  testing::TempDir root_;
  std::string key_;
};

TEST_F(SecurityComplianceTest, ReportsFollowTheStoredScan) {
  InitKeys();
  struct Case {
    std::string name;
    bool state;
    std::optional<state::PIIScanResult> scan;
    // report
    std::string overall;
    json score;
    std::string risk;
    json critical, high;
    // scan
    json total;
    // validate
    std::string validation;
    json passed, failed;
    int validateExit;
    // encryption status / validate customers
    std::string health;
    std::string assetStatus;  // "" when validate fails for want of findings
    std::size_t issues;
  };
  // For the unencrypted row: score 1/3, one critical finding (ssn) and one high (email), two
  // violations, one control passed and two failed, validate exits 1, and two issues are found for
  // customers.
  const std::vector<Case> cases = {
      {"no state", false, std::nullopt, "NOT_CHECKED", nullptr, "NOT_CHECKED", nullptr, nullptr, nullptr,
       "NOT_CHECKED", nullptr, nullptr, 0, "not_checked", "not_checked", 0},
      {"state without PII scan", true, std::nullopt, "NOT_CHECKED", nullptr, "NOT_CHECKED", nullptr, nullptr,
       nullptr, "NOT_CHECKED", nullptr, nullptr, 0, "not_checked", "not_checked", 0},
      {"every column encrypted", true, Scan(kEncrypted, "critical"), "COMPLIANT", 1.0, "CRITICAL", 0, 0, 0,
       "PASSED", 2, 0, 0, "healthy", "valid", 0},
      {"unencrypted ssn and email", true, Scan(kUnencrypted, "critical"), "NON_COMPLIANT", 1.0 / 3,
       "CRITICAL", 1, 1, 2, "FAILED", 1, 2, 1, "at_risk", "invalid", 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The file is removed before every case, so a state from an earlier case never reaches "no
    // state".
    fs::remove(Work() + "/terraform.tfstate");
    if (tc.state) WriteState(tc.scan);

    // Both command groups must produce identical reports for each case.
    for (const std::string group : {"compliance", "security compliance"}) {
      std::vector<std::string> prefix = {"compliance"};
      if (group != "compliance") prefix = {"security", "compliance"};
      auto args = [&prefix](std::vector<std::string> rest) {
        std::vector<std::string> all = prefix;
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
      };
      const json report = JSON(args({"report", "-o", "json"}));
      EXPECT_EQ(report["overall_compliance"], tc.overall);
      EXPECT_EQ(report["compliance_score"], tc.score);
      EXPECT_EQ(report["risk_assessment"]["overall_risk"], tc.risk);
      // risk_score is null in every case.
      EXPECT_EQ(report["risk_assessment"]["risk_score"], nullptr);
      EXPECT_EQ(report["risk_assessment"]["critical_findings"], tc.critical);
      EXPECT_EQ(report["risk_assessment"]["high_findings"], tc.high);

      const json scan = JSON(args({"scan", "-o", "json"}));
      EXPECT_EQ(scan["total_violations"], tc.total);
      EXPECT_EQ(scan["critical_violations"], tc.critical);

      int exitCode = -1;
      const json validation = JSON(args({"validate", "-o", "json"}), &exitCode);
      EXPECT_EQ(validation["validation_status"], tc.validation);
      EXPECT_EQ(validation["controls_passed"], tc.passed);
      EXPECT_EQ(validation["controls_failed"], tc.failed);
      // validate exits 1 only when the validation fails; every other case exits 0.
      EXPECT_EQ(exitCode, tc.validateExit);
    }

    const json status = JSON({"security", "encryption", "status", "-o", "json"});
    EXPECT_EQ(status["overall_health"], tc.health);
    EXPECT_EQ(status["security_score"], nullptr);
    // security_score is null and the provider list is empty in every case.
    EXPECT_EQ(status["provider_statuses"], json::array());

    const json validate = JSON({"security", "encryption", "validate", "customers", "-o", "json"});
    EXPECT_EQ(validate["asset_name"], "customers");
    // Without a stored scan, the per-table check reports not_checked rather than an error.
    EXPECT_EQ(validate["overall_status"], tc.assetStatus);
    EXPECT_EQ(validate["issues"].size(), tc.issues);
  }
}

// The reports read what `scan pii` itself stored.
TEST_F(SecurityComplianceTest, ReadsTheScanThatScanPIIStored) {
  InitKeys();
  auto column = [](const char* name, std::optional<std::string> encryption) {
    // A column is marked encrypted exactly when an encryption type is given.
    base::Value::Map c = {{"name", name}, {"type", "text"}, {"encrypted", encryption.has_value()}};
    if (encryption) c["encryption_type"] = *encryption;
    return base::Value(std::move(c));
  };
  state::ResourceState table;
  table.Type = "postgres_table";
  table.Name = "customers";
  table.Provider = "postgres";
  table.Mode = "managed";
  table.Instances.emplace_back();
  // id is not PII, ssn is unencrypted and email is encrypted with pgcrypto.
  table.Instances[0].Attributes = base::Value::Map{
      {"columns", base::Value::List{column("id", std::nullopt), column("ssn", std::nullopt),
                                    column("email", "pgcrypto")}}};
  WriteState(std::nullopt, {table});
  // --skip-sampling lets the scan run without any database behind the table; it classifies by name
  // and writes the result into the state.
  auto scan = Quodra({"scan", "pii", "--skip-sampling"});
  ASSERT_EQ(scan.exitCode, 0) << scan.out << scan.err;

  const json violations = JSON({"compliance", "scan", "-o", "json"});
  // Only the unencrypted ssn is a violation.
  EXPECT_EQ(violations["total_violations"], 1);
  EXPECT_EQ(violations["critical_violations"], 1);
  EXPECT_EQ(violations["scan_coverage"]["scanned_assets"], 1);
  const json status = JSON({"security", "encryption", "status", "-o", "json"});
  EXPECT_EQ(status["overall_health"], "at_risk");
  ASSERT_EQ(status["asset_statuses"].size(), 1u);
  // One implementation status for each of the two PII columns.
  EXPECT_EQ(status["asset_statuses"][0]["implementation_statuses"].size(), 2u);
  // 0.5 means one of the two PII columns is encrypted.
  EXPECT_EQ(JSON({"compliance", "report", "-o", "json"})["compliance_score"], 0.5);
}

TEST_F(SecurityComplianceTest, UnencryptedColumnsInDetail) {
  InitKeys();
  WriteState(Scan(kUnencrypted, "critical"));

  const json report = JSON({"compliance", "report", "-o", "json"});
  ASSERT_EQ(report["asset_compliance"].size(), 1u);
  const json& asset = report["asset_compliance"][0];
  EXPECT_EQ(asset["asset_name"], "customers");
  // ssn alone makes all four frameworks required for customers.
  EXPECT_EQ(asset["required_frameworks"], json({"GDPR", "CCPA", "HIPAA", "SOX"}));
  EXPECT_EQ(asset["compliant_frameworks"], json::array());
  EXPECT_EQ(asset["violations"].size(), 2u);
  EXPECT_EQ(asset["encryption_compliance"]["implemented"], false);
  EXPECT_EQ(asset["encryption_compliance"]["key_size"], nullptr);
  EXPECT_EQ(asset["encryption_compliance"]["fips_compliant"], nullptr);
  // One framework result per framework touched: ssn touches all four,
  // email and name only GDPR and CCPA.
  std::map<std::string, std::pair<int, int>> controls;
  for (const auto& f : report["framework_results"]) {
    controls[f["framework"]] = {f["compliant_controls"], f["required_controls"]};
  }
  // GDPR and CCPA see three columns with only first_name compliant, giving 1 of 3. HIPAA and SOX
  // see only the unencrypted ssn, giving 0 of 1.
  EXPECT_EQ(controls, (std::map<std::string, std::pair<int, int>>{
                          {"GDPR", {1, 3}}, {"CCPA", {1, 3}}, {"HIPAA", {0, 1}}, {"SOX", {0, 1}}}));
  EXPECT_EQ(report["recommendations"].size(), 2u);

  const json scan = JSON({"compliance", "scan", "-o", "json"});
  ASSERT_EQ(scan["violations"].size(), 2u);
  // In the stored order of the columns' table; ids numbered in that order.
  std::vector<std::string> seen;
  for (const auto& v : scan["violations"]) {
    seen.push_back(v["violation_id"].get<std::string>() + " " + v["severity"].get<std::string>() + " " +
                   v["framework"].get<std::string>());
    EXPECT_EQ(v["auto_fixable"], false);
  }
  // email's violation comes first as HIGH, and ssn's second as CRITICAL; the text output below
  // names ssn on the PII-002 row.
  EXPECT_EQ(seen, (std::vector<std::string>{"PII-001 HIGH GDPR", "PII-002 CRITICAL GDPR"}));
  EXPECT_EQ(scan["scan_coverage"]["total_assets"], 3);
  // 100 means all three scanned tables are covered.
  EXPECT_EQ(scan["scan_coverage"]["coverage_percentage"], 100);

  // Filters change the list and its total, never the counts.
  struct Filter {
    std::vector<std::string> flags;
    int total;
  };
  // Severity is matched without regard to case, so "critical" and "HIGH" each select one violation
  // and "low" selects none. --fixable selects none because no violation is auto-fixable.
  for (const auto& f : std::vector<Filter>{{{"--severity", "critical"}, 1},
                                           {{"--severity", "HIGH"}, 1},
                                           {{"--severity", "low"}, 0},
                                           {{"--fixable"}, 0}}) {
    std::vector<std::string> args = {"compliance", "scan", "-o", "json"};
    args.insert(args.end(), f.flags.begin(), f.flags.end());
    const json filtered = JSON(args);
    SCOPED_TRACE(f.flags.back());
    EXPECT_EQ(filtered["total_violations"], f.total);
    EXPECT_EQ(filtered["violations"].size(), static_cast<std::size_t>(f.total));
    // The per-severity and fixable counts stay those of the unfiltered scan.
    EXPECT_EQ(filtered["critical_violations"], 1);
    EXPECT_EQ(filtered["high_violations"], 1);
    EXPECT_EQ(filtered["medium_violations"], 0);
    EXPECT_EQ(filtered["fixable_violations"], 0);
  }

  // validate: one control per PII column under the framework; auto-fix
  // applies nothing.
  int exitCode = -1;
  // Under HIPAA only ssn applies, so one control is validated and it fails, giving exit code 1.
  const json hipaa = JSON({"compliance", "validate", "--framework", "HIPAA", "-o", "json"}, &exitCode);
  EXPECT_EQ(hipaa["controls_validated"], 1);
  EXPECT_EQ(exitCode, 1);
  const json fixed = JSON({"compliance", "validate", "--auto-fix", "-o", "json"}, &exitCode);
  // Each of the two violations gets an auto-fix result, and none is applied.
  ASSERT_EQ(fixed["auto_fix_results"].size(), 2u);
  EXPECT_EQ(fixed["auto_fix_results"][0]["fix_applied"], false);
  EXPECT_EQ(fixed["auto_fix_results"][0]["success"], false);
  EXPECT_THAT(fixed["auto_fix_results"][0]["error_message"].get<std::string>(),
              HasSubstr("automatic fixes are not performed"));
  EXPECT_EQ(exitCode, 1);

  // encryption validate --fix: nothing applied; without --dry-run it fails.
  auto fix = Quodra({"security", "encryption", "validate", "customers", "--fix", "-o", "json"});
  EXPECT_EQ(fix.exitCode, 1);
  json fixes = json::parse(testing::WithoutRecords(fix.out))["fixes"];
  ASSERT_EQ(fixes.size(), 2u);
  EXPECT_EQ(fixes[0]["applied"], false);
  EXPECT_EQ(fixes[0]["commands"], json::array());
  EXPECT_THAT(testing::ApplicationError(fix.out), HasSubstr("no fix was applied to customers"));
  // The same fix request as a dry run exits 0.
  EXPECT_EQ(Quodra({"security", "encryption", "validate", "customers", "--fix", "--dry-run"}).exitCode, 0);

  // A table the scan found nothing in is an error naming it.
  auto other = Quodra({"security", "encryption", "validate", "orders"});
  EXPECT_EQ(other.exitCode, 1);
  // The error names the table and points to `quodra scan pii`.
  EXPECT_THAT(testing::ApplicationError(other.out), HasSubstr("table \"orders\""));
  EXPECT_THAT(testing::ApplicationError(other.out), HasSubstr("quodra scan pii"));

  // The text forms: the layouts with computed values only.
  auto text = Quodra({"compliance", "report"});
  // 33.3% is the 1/3 score, and the risk line is marked as not checked.
  EXPECT_THAT(text.out, HasSubstr("Overall Compliance: NON_COMPLIANT (33.3%)\nRisk Level: CRITICAL (not checked)\n"));
  EXPECT_THAT(text.out, HasSubstr("Framework Results:\nFRAMEWORK  STATUS         CONTROLS  SCORE\n"
                                  "GDPR       NON_COMPLIANT  1/3       33.3%\n"));
  auto scanText = Quodra({"compliance", "scan"});
  EXPECT_THAT(scanText.out, HasSubstr("  Critical: 1, High: 1, Medium: 0, Low: 0\nAuto-Fixable: 0\n"
                                      "Coverage: 100.0% (3/3 assets)\n"));
  // Long violation messages are cut with "..." in the text table.
  EXPECT_THAT(scanText.out, HasSubstr("PII-002  GDPR       PII-ENCRYPTION  CRITICAL  "
                                      "Column customers.ssn holds ssn data and is not ...  No\n"));
}

TEST_F(SecurityComplianceTest, ExportFormatsAndInventory) {
  InitKeys();
  auto columns = kUnencrypted;
  // A table name containing a comma checks the CSV quoting below.
  columns.push_back(Column("orders, archived", "card_number", "credit_card", true, "pgcrypto"));
  WriteState(Scan(columns, "critical"));
  WriteGovernance();

  const json data = JSON({"compliance", "export"});
  ASSERT_EQ(data["asset_inventory"].size(), 2u);
  // Asset order follows TablesWithPII, so customers comes first.
  const json& customers = data["asset_inventory"][0];
  EXPECT_EQ(customers["owner"], "crm-team");  // through the implementation record
  EXPECT_EQ(customers["steward"], "");
  EXPECT_EQ(customers["retention_policy"], "7y");
  // Partially encrypted because only first_name is encrypted.
  EXPECT_EQ(customers["encryption_status"], "PARTIALLY_ENCRYPTED");
  EXPECT_EQ(customers["access_controls"], "NOT_CHECKED");
  EXPECT_EQ(customers["last_reviewed"], "2026-01-01");
  // orders has no governance record, so its retention is reported as not checked.
  EXPECT_EQ(data["asset_inventory"][1]["retention_policy"], "NOT_CHECKED");
  EXPECT_EQ(data["asset_inventory"][1]["encryption_status"], "ENCRYPTED");
  EXPECT_EQ(data["compliance_matrix"]["frameworks"], json({"GDPR", "CCPA", "HIPAA", "SOX"}));
  // There is one row per framework and one column per asset, customers then orders. orders is
  // NOT_APPLICABLE under HIPAA because credit_card does not touch HIPAA.
  EXPECT_EQ(data["compliance_matrix"]["compliance_grid"],
            json::array({json::array({"NON_COMPLIANT", "COMPLIANT"}), json::array({"NON_COMPLIANT", "COMPLIANT"}),
                         json::array({"NON_COMPLIANT", "NOT_APPLICABLE"}),
                         json::array({"NON_COMPLIANT", "COMPLIANT"})}));
  EXPECT_FALSE(data.contains("audit_trail"));

  auto csv = Quodra({"compliance", "export", "--format", "csv"});
  EXPECT_EQ(csv.exitCode, 0);
  EXPECT_THAT(testing::WithoutRecords(csv.out),
              HasSubstr("Asset,Classification,Status,Frameworks\n"
                        "customers,PII,PARTIALLY_ENCRYPTED,GDPR;CCPA;HIPAA;SOX\n"
                        "\"orders, archived\",PII,ENCRYPTED,GDPR;CCPA;SOX\n"));

  auto pdf = Quodra({"compliance", "export", "--format", "pdf", "--file", "x"});
  EXPECT_EQ(pdf.exitCode, 1);
  EXPECT_EQ(testing::ApplicationError(pdf.out), "unsupported export format: pdf");
  // An unsupported format fails before any file is written.
  EXPECT_FALSE(fs::exists(Work() + "/x"));

  auto file = Quodra({"compliance", "export", "--file", "out.json"});
  ASSERT_EQ(file.exitCode, 0) << file.out;
  auto written = base::ReadFile(Work() + "/out.json");
  ASSERT_TRUE(written.ok());
  // Unlike the quick-scan export, this file does not end with a newline.
  EXPECT_NE(written->back(), '\n');
  EXPECT_TRUE(json::accept(*written));
  struct stat st;
  ASSERT_EQ(::stat((Work() + "/out.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The reported size is the written file's exact byte length.
  EXPECT_EQ(testing::WithoutRecords(file.out),
            "✅ Compliance data exported to out.json\n   Format: JSON\n   Size: " +
                std::to_string(written->size()) + " bytes\n");
}

TEST_F(SecurityComplianceTest, AuthenticationRules) {
  // Without any key state: the unguarded commands run, the argument count
  // is checked before authentication.
  WriteState(std::nullopt);
  EXPECT_EQ(Quodra({"security", "encryption", "status"}, false).exitCode, 0);
  auto web = Quodra({"security", "emergency", "web"}, false);
  EXPECT_EQ(web.exitCode, 0);
  EXPECT_THAT(web.out, HasSubstr("   Visit: (not configured in this build)\n"));
  auto twoArgs = Quodra({"security", "encryption", "validate", "a", "b"}, false);
  EXPECT_EQ(twoArgs.exitCode, 1);
  // The argument count is checked before authentication, so this fails even without a key.
  EXPECT_EQ(testing::ApplicationError(twoArgs.out), "accepts 1 arg(s), received 2");
  auto noKey = Quodra({"compliance", "report"}, false);
  EXPECT_EQ(noKey.exitCode, 1);
  EXPECT_THAT(testing::ApplicationError(noKey.out), HasSubstr("authentication required for 'compliance.report'"));

  InitKeys();
  struct Case {
    std::vector<std::string> args;
    std::string event;
  };
  // Fixes that would change something are recorded at write level. With --dry-run they drop back
  // to read level.
  const std::vector<Case> cases = {
      {{"security", "encryption", "validate", "customers"}, "encryption.validate read ok"},
      {{"security", "encryption", "validate", "customers", "--fix"}, "encryption.validate write ok"},
      {{"security", "encryption", "validate", "customers", "--fix", "--dry-run"}, "encryption.validate read ok"},
      {{"security", "encryption", "test-derivation"}, "encryption.test-derivation read ok"},
      {{"compliance", "report"}, "compliance.report read ok"},
      {{"security", "compliance", "report"}, "compliance.report read ok"},
      {{"compliance", "scan"}, "compliance.scan read ok"},
      {{"compliance", "validate"}, "compliance.validate read ok"},
      {{"compliance", "validate", "--auto-fix"}, "compliance.validate write ok"},
      {{"security", "compliance", "validate", "--auto-fix", "--dry-run"}, "compliance.validate read ok"},
      {{"compliance", "export"}, "compliance.export read ok"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.event);
    const std::size_t before = AuditEvents().size();
    Quodra(tc.args);
    const auto events = AuditEvents();
    // Each command must append at least one event, and its last event is the one checked.
    ASSERT_GT(events.size(), before);
    EXPECT_EQ(events.back(), tc.event);
  }
  // The unguarded commands record nothing.
  const std::size_t recorded = AuditEvents().size();
  Quodra({"security", "encryption", "status"});
  Quodra({"security", "emergency", "web"});
  EXPECT_EQ(AuditEvents().size(), recorded);
}

TEST_F(SecurityComplianceTest, NoSampleValuesAndTheScanIsNamed) {
  InitKeys();
  struct Command {
    std::vector<std::string> args;
    bool namesScan;  // a text form that says no scan is stored
  };
  const std::vector<Command> commands = {
      {{"compliance", "report"}, true},
      {{"compliance", "report", "-o", "json"}, false},
      {{"compliance", "scan"}, true},
      {{"compliance", "validate"}, true},
      {{"compliance", "export"}, false},
      {{"compliance", "export", "--format", "csv"}, false},
      {{"security", "encryption", "status"}, true},
      {{"security", "encryption", "test-derivation", "-o", "json"}, false},
      {{"security", "encryption", "validate", "customers"}, true},
  };
  for (const bool scanned : {false, true}) {
    // Each command runs both without a scan and with an all-encrypted scan graded high.
    WriteState(scanned ? std::optional(Scan(kEncrypted, "high")) : std::nullopt);
    for (const auto& [args, namesScan] : commands) {
      auto r = Quodra(args);
      const std::string out = testing::WithoutRecords(r.out);
      SCOPED_TRACE(out);
      // None of these fixed strings may appear in any command's output.
      for (const char* sample : {"main-db", "mock_asset", "PCI-001", "0.87", "0.92", "customer_pii",
                                 "AES-256-GCM", "example.com", "RBAC_ENABLED", "FIPS_140_2"}) {
        EXPECT_THAT(out, Not(HasSubstr(sample)));
      }
      // Every listed command exits 0, even without a stored scan.
      EXPECT_EQ(r.exitCode, 0);
      if (!scanned && namesScan) {
        // Text forms that report on the scan must say, when none is stored, to run the PII scan
        // first.
        EXPECT_THAT(out, HasSubstr("run `quodra scan pii` first"));
      }
    }
  }
}

}  // namespace
}  // namespace quodra
