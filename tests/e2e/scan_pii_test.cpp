// `quodra scan pii` through the real binary on projects applied with
// `quodra apply`: PostgreSQL (the test server) and SQLite, with samples
// read from the seeded tables, a target that is down, the enrichment block
// of other scanners, and an apply holding the state lock.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "platform/sql/sql.h"
#include "platform/sql_services.h"
#include "postgres/pg_test_support.h"
#include "support/git_server.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Path of the state file relative to the temporary root; the projects are written to and run from
// work/, so apply keeps its state under work/.quodra.
constexpr char kStateFile[] = "work/.quodra/terraform.tfstate";

// Both applied projects declare this table. Five text columns are expected to be flagged, while id
// and score are never counted, which is why every successful scan reports five PII columns.
constexpr char kPeopleTable[] = R"(
resource "postgres_table" "people" {
  column "id" {
    type        = "INTEGER"
    primary_key = true
  }
  column "email" {
    type = "TEXT"
  }
  column "phone" {
    type = "TEXT"
  }
  column "ssn" {
    type = "TEXT"
  }
  column "first_name" {
    type = "TEXT"
  }
  column "email_note" {
    type = "TEXT"
  }
  column "score" {
    type = "INTEGER"
  }
}
)";

// The seeded rows: id, email, phone, ssn, first_name, email_note; a null
// email in the last row.
const std::vector<std::vector<const char*>> kRows = {
    {"1", "ann.lee@example.com", "+1 (555) 010-1234", "123-45-6789", "Annabelle",
     "called back on monday"},
    {"2", "bob.stone@example.org", "555-010-5678 ext", "987654321", "Roberto", "prefers letters"},
    {"3", "carla.mendes@example.net", "5550109999", "000-12-3456", "Carla", "no contact after 6pm"},
    {"4", nullptr, "+44 20 7946 0958", "12-345", "Dmitri", "vip customer, call first"},
};

// The confidences the formula gives for the rows above, and the name-only
// ones.
const std::map<std::string, double> kSampledConfidence = {
    {"email", 0.7 * 0.90 + 0.3 * 1.0},   {"phone", 0.7 * 0.85 + 0.3 * 0.75},
    {"ssn", 0.7 * 0.95 + 0.3 * 0.75},    {"first_name", 0.7 * 0.70},
    {"email_note", 0.7 * 0.90 + 0.3 * 0.0}};
// With --skip-sampling, or when sampling fails, each column keeps only its name score. For
// example, email_note stays at 0.90 here but drops to 0.7×0.90+0.3×0.0=0.63 when sampled. Email
// rises to 0.7×0.90+0.3×1.0=0.93.
const std::map<std::string, double> kNameOnlyConfidence = {
    {"email", 0.90}, {"phone", 0.85}, {"ssn", 0.95}, {"first_name", 0.70}, {"email_note", 0.90}};

// Builds an INSERT over the six seeded columns with one placeholder per row entry. A '$' gives
// PostgreSQL's numbered $1 to $6, and any other character gives '?' markers. A row must have
// exactly six entries to match the fixed column list.
std::string InsertSQL(const std::vector<const char*>& row, char placeholder) {
  std::string sql = "INSERT INTO people (id, email, phone, ssn, first_name, email_note) VALUES (";
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += placeholder == '$' ? "$" + std::to_string(i + 1) : std::string("?");
  }
  return sql + ")";
}

// A null entry, such as row 4's email, becomes a default base::Value instead of a string, so the
// drivers that take typed parameters see no text for it.
platform::sql::Params RowParams(const std::vector<const char*>& row) {
  platform::sql::Params params;
  for (const char* v : row) params.push_back(v ? base::Value(std::string(v)) : base::Value());
  return params;
}

class ScanPIITest : public ::testing::Test {
 protected:
  // Runs the built binary with options_, which each fixture's SetUp fills with its sandbox and
  // environment.
  testing::RunResult Quodra(const std::vector<std::string>& args) {
    return testing::RunQuodra(args, options_);
  }

  // A missing or unreadable state file fails the current test and returns a null JSON instead of
  // throwing from parse.
  nlohmann::json State() {
    auto text = base::ReadFile(root_ / kStateFile);
    EXPECT_TRUE(text.ok());
    return text.ok() ? nlohmann::json::parse(*text) : nlohmann::json();
  }

  // Every stored-result check reads from metadata.enrichment.scan_results.pii in the state
  // document.
  const nlohmann::json& PII(const nlohmann::json& state) {
    return state["metadata"]["enrichment"]["scan_results"]["pii"];
  }

  // The stored findings' confidences by column.
  std::map<std::string, double> Confidences(const nlohmann::json& state) {
    std::map<std::string, double> out;
    // Findings are keyed "table.column". Each key must match its own column_name, and the result
    // is re-keyed by bare column name so it can be compared with the expectation maps.
    for (const auto& [key, c] : PII(state)["column_classifications"].items()) {
      EXPECT_EQ(key, "people." + c["column_name"].get<std::string>());
      out[c["column_name"]] = c["confidence"];
    }
    return out;
  }

  // Sizes are compared first, so an extra or missing finding stops here. Otherwise got[column]
  // would silently insert 0 for an absent column. The 1e-9 tolerance absorbs the double arithmetic
  // of the expected values.
  void ExpectConfidences(const nlohmann::json& state, const std::map<std::string, double>& want) {
    auto got = Confidences(state);
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [column, confidence] : want) {
      EXPECT_NEAR(got[column], confidence, 1e-9) << column;
    }
  }

  // A successful `scan pii` with `extra` flags; no seeded value shows on
  // its output or in the state file.
  testing::RunResult ScanPII(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"scan", "pii"};
    args.insert(args.end(), extra.begin(), extra.end());
    // Extra flags such as --skip-sampling go after "scan pii".
    auto r = Quodra(args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // Run-log records are stripped so the two summary lines can be matched as one contiguous
    // string.
    EXPECT_THAT(testing::WithoutRecords(r.out),
                HasSubstr("PII scan results stored in state file\nTables scanned: "));
    // Five columns and critical risk hold for sampled and name-only runs alike. Only the
    // confidences and samples differ between them.
    EXPECT_THAT(r.out, HasSubstr("PII columns found: 5, Risk level: critical\n"));
    // No raw seeded string may appear on stdout, on stderr or anywhere in the state file. Only
    // masked samples may be stored.
    ExpectNoSeededValue(r.out + r.err + *base::ReadFile(root_ / kStateFile));
    return r;
  }

  static void ExpectNoSeededValue(const std::string& text) {
    for (const auto& row : kRows) {
      // Index 0 is skipped because the ids are single digits that would match unrelated text. Null
      // entries have nothing to look for.
      for (std::size_t i = 1; i < row.size(); ++i) {
        if (row[i] == nullptr) continue;
        EXPECT_EQ(text.find(row[i]), std::string::npos) << row[i];
      }
    }
  }

  // The checks common to both databases, on the state after a sampled scan.
  void ExpectSampled(const nlohmann::json& state) {
    // Shared by the PostgreSQL, MySQL and SQLite fixtures, so all three drivers must give the same
    // confidences and masked samples.
    ExpectConfidences(state, kSampledConfidence);
    const auto& found = PII(state)["column_classifications"];
    EXPECT_THAT(found["people.email"]["sample_values"],
                UnorderedElementsAre("an****om", "bo****rg", "ca****et"));
    // Carla and Dmitri come back entirely as ****, while Annabelle and Roberto keep two characters
    // at each end.
    EXPECT_THAT(found["people.first_name"]["sample_values"],
                UnorderedElementsAre("An****le", "Ro****to", "****", "****"));
    // All four ssn values are sampled; only their count is checked.
    EXPECT_EQ(found["people.ssn"]["sample_values"].size(), 4u);
    EXPECT_EQ(PII(state)["risk_level"], "critical");
    // With ssn among the findings, all four compliance flags are expected to be true.
    EXPECT_EQ(PII(state)["compliance_impact"],
              (nlohmann::json{{"ccpa", true}, {"gdpr", true}, {"hipaa", true}, {"sox", true}}));
  }

  void ExpectNameOnly(const nlohmann::json& state) {
    ExpectConfidences(state, kNameOnlyConfidence);
    // A name-only finding must carry no sample_values key at all, not merely an empty list.
    for (const auto& [key, c] : PII(state)["column_classifications"].items()) {
      EXPECT_FALSE(c.contains("sample_values")) << key;
    }
  }

  // Each test gets its own temporary root, so states and databases never leak between tests.
  testing::TempDir root_;
  testing::RunOptions options_;
};

class ScanPIIPostgresTest : public ScanPIITest {
 protected:
  void SetUp() override {
    // Skips the test when no PostgreSQL test server is configured.
    QUODRA_REQUIRE_PG_SERVER();
    db_ = std::make_unique<testing::pg::ScratchDatabase>(*testing::pg::TestServer());
    // The sandbox exposes the PostgreSQL provider plug-in to the binary.
    options_ = testing::PluginSandbox(root_, {"quodra-provider-postgres"});
    // The login for sampling comes from the client's environment.
    options_.env["PGUSER"] = db_->endpoint().user;
    // The password also comes from the environment rather than from the project or state.
    options_.env["PGPASSWORD"] = db_->endpoint().password;
    root_.Write("work/main.qd", testing::pg::ProjectFor(*db_, kPeopleTable));
    // Apply creates the people table, and the rows are inserted only after it succeeds.
    auto applied = Quodra({"apply", "-c", "main.qd", "--auto-approve"});
    ASSERT_EQ(applied.exitCode, 0) << applied.out << applied.err;
    auto check = db_->Connect();
    for (const auto& row : kRows) {
      std::vector<std::string> params;
      // Query takes strings, so row 4's null email goes in as "". The UPDATE after the loop sets
      // it back to NULL.
      for (const char* v : row) params.push_back(v ? v : "");
      check->Query(InsertSQL(row, '$'), params);
    }
    check->Exec("UPDATE people SET email = NULL WHERE id = 4");
  }

  std::unique_ptr<testing::pg::ScratchDatabase> db_;
};

// Sampling first, then a name-only rescan over the same state, which must replace the sampled
// findings.
TEST_F(ScanPIIPostgresTest, SamplesRaiseAndLowerConfidencesAndAreStoredMasked) {
  ScanPII();
  nlohmann::json state = State();
  ExpectSampled(state);
  EXPECT_EQ(PII(state)["tables_with_pii"], nlohmann::json::array({"people"}));
  EXPECT_EQ(PII(state)["covered_providers"], nlohmann::json::array({"postgres"}));

  ScanPII({"--skip-sampling"});
  ExpectNameOnly(State());
}

TEST_F(ScanPIIPostgresTest, ATargetThatIsDownGivesWarningsAndNameOnlyFindings) {
  nlohmann::json state = State();
  // Points the recorded target at a loopback port with no listener, so every sampling connection
  // fails while the scan itself still exits 0.
  state["metadata"]["target"]["port"] = testing::FreeLoopbackPort();
  root_.Write(kStateFile, state.dump(2));

  auto r = ScanPII();
  auto messages = testing::RecordMessages(r.out);
  // Five warnings are expected, one per PII column whose samples could not be read.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Failed to get sample values"), 5);
  ExpectNameOnly(State());

  // Without sampling nothing is tried, so nothing fails.
  r = ScanPII({"--skip-sampling"});
  // The rerun reuses r, so only the name-only run's records are checked.
  EXPECT_THAT(testing::RecordMessages(r.out), Not(Contains("Failed to get sample values")));
}

class ScanPIISQLiteTest : public ScanPIITest {
 protected:
  void SetUp() override {
    // No extra plug-in is listed; the SQLite provider is used for this project.
    options_ = testing::PluginSandbox(root_);
    // The database path is relative to work/, which is where the fixture later opens work/app.db.
    root_.Write("work/main.qd", std::string("provider \"sqlite\" \"main\" {\n  database = \"app.db\"\n}\n") +
                                    kPeopleTable);
    auto applied = Quodra({"apply", "-c", "main.qd", "--auto-approve"});
    ASSERT_EQ(applied.exitCode, 0) << applied.out << applied.err;
    auto db = platform::sql::OpenSQLite({root_ / "work/app.db"});
    for (const auto& row : kRows) {
      // With '?' placeholders and typed parameters, row 4's null email is inserted as NULL
      // directly, so no follow-up UPDATE is needed.
      auto inserted = db->Exec(base::Context::Background(), InsertSQL(row, '?'), RowParams(row));
      ASSERT_TRUE(inserted.ok()) << inserted.error().message();
    }
  }
};

// No plug-in applies a MySQL project, so the state is seeded as apply
// records a table (columns keyed by name with "data_type" and "position")
// with the MariaDB test server as its target; the login is the recorded user
// and the client's MYSQL_PWD.
class ScanPIIMySQLTest : public ScanPIITest {
 protected:
  void SetUp() override {
    auto server = testing::sqlsvc::MySQL();
    QUODRA_REQUIRE_SQL_SERVER(server, "MySQL");
    db_ = std::make_unique<testing::sqlsvc::ScratchDatabase>(
        testing::sqlsvc::ScratchDatabase::Kind::MySQL, *server);
    auto db = db_->Open();
    // The table is created by hand with the same seven columns as kPeopleTable, since nothing
    // applies it.
    auto created = db->Exec(base::Context::Background(),
                            "CREATE TABLE people (id INTEGER PRIMARY KEY, email TEXT, phone TEXT, "
                            "ssn TEXT, first_name TEXT, email_note TEXT, score INTEGER)");
    ASSERT_TRUE(created.ok()) << created.error().message();
    for (const auto& row : kRows) {
      auto inserted = db->Exec(base::Context::Background(), InsertSQL(row, '?'), RowParams(row));
      ASSERT_TRUE(inserted.ok()) << inserted.error().message();
    }
    // Columns are numbered 1 to 7 in declaration order; only id and score are INTEGER.
    nlohmann::json columns = nlohmann::json::object();
    int position = 0;
    for (const char* name : {"id", "email", "phone", "ssn", "first_name", "email_note", "score"}) {
      const bool number = std::string(name) == "id" || std::string(name) == "score";
      columns[name] = {{"name", name}, {"data_type", number ? "INTEGER" : "TEXT"},
                       {"nullable", true}, {"position", ++position}};
    }
    // Serial 3 is checked later to prove the scan leaves it alone. The target names the server's
    // host, port and user plus the scratch database's name.
    nlohmann::json state = {
        {"version", 1},
        {"serial", 3},
        {"lineage", "mysql-seeded"},
        {"quodra_version", "0.1.0"},
        {"resources",
         {{{"type", "mysql_table"},
           {"name", "people"},
           {"provider", "mysql"},
           {"mode", "managed"},
           {"instances",
            {{{"schema_version", 0},
              {"attributes",
               {{"name", "people"}, {"schema", db_->name()}, {"columns", columns},
                {"constraints", nlohmann::json::object()}, {"indexes", nlohmann::json::object()}}},
              {"status", "created"},
              {"created_at", "2026-01-01T00:00:00Z"},
              {"updated_at", "2026-01-01T00:00:00Z"}}}}}}},
        {"backend", {{"type", "local"}, {"config", nlohmann::json::object()}}},
        {"created_at", "2026-01-01T00:00:00Z"},
        {"updated_at", "2026-01-01T00:00:00Z"},
        {"metadata",
         {{"target",
           {{"provider_type", "mysql"}, {"host", server->host}, {"port", std::stoi(server->port)},
            {"database", db_->name()}, {"user", server->user}, {"sslmode", ""}}}}}};
    options_ = testing::PluginSandbox(root_, {});
    // The password is not in the state; sampling must take it from MYSQL_PWD.
    options_.env["MYSQL_PWD"] = server->password;
    // No apply ran, so the .quodra directory must be created before the state file can be written.
    fs::create_directories(root_.path() / "work/.quodra");
    root_.Write(kStateFile, state.dump(2));
  }

  std::unique_ptr<testing::sqlsvc::ScratchDatabase> db_;
};

TEST_F(ScanPIIMySQLTest, SamplesRaiseAndLowerConfidencesAndAreStoredMasked) {
  ScanPII();
  nlohmann::json state = State();
  ExpectSampled(state);
  EXPECT_EQ(PII(state)["covered_providers"], nlohmann::json::array({"mysql"}));
  // Storing the scan result does not bump the serial.
  EXPECT_EQ(state["serial"], 3);
  ScanPII({"--skip-sampling"});
  ExpectNameOnly(State());
}

TEST_F(ScanPIISQLiteTest, SamplesRaiseAndLowerConfidencesAndAreStoredMasked) {
  ScanPII();
  ExpectSampled(State());
  ScanPII({"--skip-sampling"});
  ExpectNameOnly(State());
}

TEST_F(ScanPIISQLiteTest, OtherScannersBlocksTheSerialResourcesAndTargetAreKept) {
  nlohmann::json state = State();
  // Replaces the enrichment with another scanner's block, its flag and timestamp. This shows the
  // PII scan merges into existing enrichment rather than overwriting it.
  state["metadata"]["enrichment"] = {
      {"cost_analysis",
       {{"total_monthly_cost", 42.5},
        {"cost_by_provider", nlohmann::json::object()},
        {"cost_by_resource_type", nlohmann::json::object()},
        {"analyzed_at", "2026-01-02T03:04:05Z"}}},
      {"last_enriched_at", "2026-01-02T03:04:05Z"},
      {"enrichment_flags", {"costs_analyzed"}}};
  root_.Write(kStateFile, state.dump(2));

  ScanPII();
  // A second scan must not add pii_scanned twice to the flag list.
  ScanPII();
  nlohmann::json after = State();
  EXPECT_EQ(after["serial"], state["serial"]);
  EXPECT_EQ(after["resources"], state["resources"]);
  EXPECT_EQ(after["metadata"]["target"], state["metadata"]["target"]);
  const auto& e = after["metadata"]["enrichment"];
  EXPECT_EQ(e["enrichment_flags"], nlohmann::json::array({"costs_analyzed", "pii_scanned"}));
  EXPECT_EQ(e["cost_analysis"]["total_monthly_cost"], 42.5);
  ExpectSampled(after);
}

TEST_F(ScanPIISQLiteTest, OutputWritesTheResultAndLeavesTheStateAsItWas) {
  auto before = base::ReadFile(root_ / kStateFile);
  // With --output the result goes to a file and the state is not written.
  auto r = Quodra({"scan", "pii", "--output", "pii.json"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(testing::WithoutRecords(r.out), "PII scan results written to pii.json\n");
  // The state file must be byte-for-byte unchanged.
  EXPECT_EQ(*base::ReadFile(root_ / kStateFile), *before);
  // The output path resolves against the working directory, work/.
  auto written = base::ReadFile(root_ / "work/pii.json");
  ASSERT_TRUE(written.ok());
  ExpectNoSeededValue(*written);
  auto j = nlohmann::json::parse(*written);
  EXPECT_EQ(j["total_pii_columns"], 5);
  ASSERT_EQ(j["column_classifications"].size(), 5u);
  // Findings in the file are a list in the table's column declaration order, with email first.
  EXPECT_EQ(j["column_classifications"][0]["column_name"], "email");  // declaration order
  EXPECT_EQ(j["column_classifications"][0]["data_type"], "TEXT");
}

TEST_F(ScanPIISQLiteTest, ARefusedSampleSizeAndAMissingStateFailClearly) {
  // Zero is rejected while a state is present; the state is removed only for the second check.
  auto r = Quodra({"scan", "pii", "--sample-size", "0"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(testing::ApplicationError(r.out), "invalid --sample-size 0: must be at least 1");
  fs::remove(root_ / kStateFile);
  r = Quodra({"scan", "pii"});
  EXPECT_EQ(r.exitCode, 1);
  // The load error comes wrapped twice in the same prefix.
  EXPECT_EQ(testing::ApplicationError(r.out),
            "failed to load state: failed to load state: state not found");
}

TEST_F(ScanPIISQLiteTest, AnApplyHoldingTheLockMakesTheScanFailAtOnce) {
  // Adds an orders table so the apply has a change to confirm.
  root_.Write("work/main.qd", std::string("provider \"sqlite\" \"main\" {\n  database = \"app.db\"\n}\n") +
                                  kPeopleTable +
                                  "resource \"postgres_table\" \"orders\" {\n  column \"id\" {\n"
                                  "    type = \"INTEGER\"\n  }\n}\n");
  testing::RunOptions o = options_;
  o.keepStdinOpen = true;
  // Without --auto-approve the apply stops at its confirmation prompt. keepStdinOpen keeps it
  // waiting there, holding the state lock, until the test answers.
  testing::Child apply(testing::BuiltProgram("quodra"), {"apply", "-c", "main.qd"}, o);
  // Allows up to 60 seconds for the plan to reach the prompt.
  ASSERT_TRUE(apply.WaitForOutput("Enter a value: ", std::chrono::seconds(60)));
  auto before = base::ReadFile(root_ / kStateFile);

  auto r = Quodra({"scan", "pii"});
  EXPECT_EQ(r.exitCode, 1);
  const std::string err = testing::ApplicationError(r.out);
  // The scan reads the state but fails when saving it, and the error names the holder's operation,
  // "apply".
  EXPECT_THAT(err, ::testing::StartsWith(
                       "failed to save enriched state: failed to acquire state lock: state is locked"));
  EXPECT_THAT(err, HasSubstr("\"apply\""));
  // The failed scan must not have touched the state file.
  EXPECT_EQ(*base::ReadFile(root_ / kStateFile), *before);

  // Confirms the waiting apply; once it exits the lock is free and the next scan must succeed.
  apply.WriteStdin("yes\n");
  auto applied = apply.Wait();
  ASSERT_EQ(applied.exitCode, 0) << applied.out << applied.err;
  ScanPII();
  nlohmann::json state = State();
  std::vector<std::string> names;
  for (const auto& resource : state["resources"]) names.push_back(resource["name"]);
  EXPECT_THAT(names, ::testing::IsSupersetOf({"people", "orders"}));
  // The samples still come from people after orders was added.
  ExpectSampled(state);
}

}  // namespace
}  // namespace quodra
