// The governance report subcommands through the real binary in temporary
// project directories: flag parsing before any output, an empty project,
// a recorded governance document, the refused action flags leaving the
// directory as it was, and the template file.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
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

// Each test gets its own temporary root with `home` and `work` directories. Every run starts in
// `work` with `HOME` pointed at `home`, so nothing outside the root is read or written through
// those paths.
class GovernanceReportsTest : public ::testing::Test {
 public:
  // Both directories exist before the first run. Nothing else is created until a test writes it.
  GovernanceReportsTest() {
    fs::create_directories(root_.path() / "home");
    fs::create_directories(root_.path() / "work");
  }
  std::string Work() const { return root_ / "work"; }

  // `args` is taken by value so "governance" can be prepended, which means callers pass only the
  // subcommand and its flags. The method is const but records the error, hence the mutable
  // `error_`.
  testing::RunResult Quodra(std::vector<std::string> args) const {
    testing::RunOptions o;
    o.cwd = Work();
    o.env = {{"HOME", root_ / "home"}};
    args.insert(args.begin(), "governance");
    auto r = testing::RunQuodra(args, o);
    // The error is taken from the raw output before `WithoutRecords` strips it. Each call
    // overwrites it.
    error_ = testing::ApplicationError(r.out);
    r.out = testing::WithoutRecords(r.out);
    return r;
  }

  // The error the last run reported.
  const std::string& Error() const { return error_; }

  // This serves as a before/after snapshot of full paths, files and directories alike. It shows
  // that refused actions change nothing under `work`.
  std::set<std::string> Listing() const {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(Work())) names.insert(e.path().string());
    return names;
  }

  // Two data objects, their classifications, permissions, roles and an
  // encryption policy, kept beside the project's state file.
  void WriteGovernance() const {
    // `order` carries RESTRICTED, which has no entry under `classifications`, and FINANCIAL is
    // used by no object; the tests rely on both. Only `customer` has an implementation, which
    // names `postgres` as its provider.
    const char* doc = R"({
  "version": "1.0",
  "data_objects": {
    "customer": {"name": "customer", "classification": "PII",
                 "columns": [{"name": "id", "type": "BIGINT"}, {"name": "email", "type": "TEXT"}]},
    "order": {"name": "order", "classification": "RESTRICTED", "columns": [{"name": "total", "type": "NUMERIC"}]}
  },
  "implementations": {
    "customer_pg": {"name": "customer_pg", "data_object": "customer", "target_provider": "postgres",
                    "resource_name": "customers"}
  },
  "encryption_policies": {
    "gdpr": {"name": "gdpr", "regulation": "GDPR", "applies_to": ["PII"]}
  },
  "classifications": {
    "PII": {"name": "PII", "requirements": {"encryption": true}},
    "FINANCIAL": {"name": "FINANCIAL", "requirements": {"encryption": false}}
  },
  "permissions": {
    "read_pii": {"name": "read_pii", "actions": {"select": true, "insert": false},
                 "applies_to_classifications": ["PII"], "transformations": {"masking": "email"}}
  },
  "roles": {
    "analyst": {"name": "analyst", "permissions": ["read_pii"], "capabilities": {"export_data": false}}
  }
})";
    // The `.quodra` directory must exist before the atomic write into it.
    fs::create_directories(Work() + "/.quodra");
    ASSERT_FALSE(base::WriteFileAtomic(Work() + "/.quodra/quodra_governance_state.json", doc, 0644));
  }

 private:
  testing::TempDir root_;
  // This is mutable so the const `Quodra` can record the last run's error.
  mutable std::string error_;
};

TEST_F(GovernanceReportsTest, ParsingFailsBeforeAnyOutputAndSectionsKeepTheirOrder) {
  // The objects command rejects this flag while parsing, so the run fails and not even the title
  // is printed.
  auto r = Quodra({"objects", "--classification", "x"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(r.out, "");

  // A bare word selects no section. Only the title is printed, and the run succeeds.
  r = Quodra({"objects", "list"});
  EXPECT_EQ(r.exitCode, 0) << Error();
  EXPECT_EQ(r.out, "📦 QUODRA DATA OBJECTS\n════════════════════\n");

  // Sections print in a fixed order, listing before validation, whatever the flag order.
  // Validating an unknown object still prints its heading, then exits 1.
  r = Quodra({"objects", "--validate", "a", "--list"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "📦 QUODRA DATA OBJECTS\n════════════════════\n📋 DATA OBJECTS\n"
            "No data objects recorded: the governance document holds none\n✅ VALIDATING DATA OBJECT: a\n");
  EXPECT_THAT(Error(), HasSubstr("data object 'a' is not recorded"));
}

TEST_F(GovernanceReportsTest, EmptyProjectRecordsNothingAndRefusesEveryAction) {
  // On an empty project each `--list` prints its "No … recorded" line and exits 0.
  for (const auto& [cmd, kind] : std::vector<std::pair<std::string, std::string>>{
           {"objects", "data objects"}, {"classifications", "classifications"},
           {"permissions", "permissions"}, {"roles", "roles"}}) {
    auto r = Quodra({cmd, "--list"});
    EXPECT_EQ(r.exitCode, 0) << cmd << Error();
    EXPECT_THAT(r.out, HasSubstr("No " + kind + " recorded")) << cmd;
  }
  // The snapshot is taken after the list runs, so anything they created is part of the baseline.
  const auto before = Listing();
  // Every action flag of every subcommand is refused with the same wording and status 1, whatever
  // its value.
  for (const auto& [cmd, flag] : std::vector<std::pair<std::string, std::string>>{
           {"objects", "create"}, {"objects", "update"}, {"objects", "delete"}, {"objects", "import"},
           {"classifications", "create"}, {"classifications", "update"}, {"classifications", "delete"},
           {"permissions", "create"}, {"permissions", "grant"}, {"permissions", "revoke"},
           {"roles", "create"}, {"roles", "assign"}, {"roles", "unassign"},
           {"identity", "configure"}, {"identity", "test"}, {"service-accounts", "create"},
           {"service-accounts", "delete"}, {"service-accounts", "rotate"}, {"service-accounts", "roles"},
           {"policies", "create"}, {"policies", "test"}}) {
    auto r = Quodra({cmd, "--" + flag, "x"});
    EXPECT_EQ(r.exitCode, 1) << cmd << flag;
    EXPECT_THAT(Error(), HasSubstr("governance " + cmd + " --" + flag +
                                 " is not supported: this command only reports; nothing was changed"));
    // A refused action prints exactly two newlines, as many as a title and its rule line.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  }
  // The tree is compared path for path: no refused action created or removed a file or directory.
  EXPECT_EQ(Listing(), before);
}

TEST_F(GovernanceReportsTest, RecordedDocumentIsReported) {
  WriteGovernance();
  // `customer` has 2 columns and a postgres implementation. `order` has 1 column and no
  // implementation, hence "Providers: not recorded".
  auto r = Quodra({"objects", "--list", "--validate", "customer"});
  EXPECT_EQ(r.exitCode, 0) << Error();
  EXPECT_THAT(r.out, HasSubstr("• customer (2 columns)\n  Classifications: PII\n  Providers: postgres\n"
                               "• order (1 columns)\n  Classifications: RESTRICTED\n  Providers: not recorded\n"));
  // `customer`'s PII classification has an entry under `classifications`, so the reference check
  // passes.
  EXPECT_THAT(r.out, HasSubstr("• Classification references: ✅ PASS\n"));
  EXPECT_THAT(r.out, HasSubstr("Data object 'customer' is valid\n"));

  // The failing reference check alone makes the run exit 1.
  r = Quodra({"objects", "--validate", "order"});  // its classification is not recorded
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, HasSubstr("• Classification references: ❌ FAIL\n"));

  // `--frameworks` may repeat and take comma lists. Column counts come from the data objects
  // carrying each classification: none for FINANCIAL and `customer`'s 2 for PII. GDPR is shown for
  // PII through the encryption policy that applies to it.
  r = Quodra({"classifications", "--list", "--frameworks", "GDPR,CCPA", "--frameworks", "SOX"});
  EXPECT_EQ(r.exitCode, 0) << Error();
  EXPECT_THAT(r.out, HasSubstr("• FINANCIAL (0 columns) - ❌ No encryption\n"
                               "• PII (2 columns) - 🔐 Encrypted\n  Frameworks: GDPR\n"));

  // Only actions set to true are listed, so `insert` is absent, and the transformation is shown by
  // its key. A user with no recorded assignments is reported, not treated as an error.
  r = Quodra({"permissions", "--list", "--check", "alice"});
  EXPECT_EQ(r.exitCode, 0) << Error();
  EXPECT_THAT(r.out, HasSubstr("• read_pii\n  Classification: PII | Actions: select\n  Transformation: masking\n"));
  EXPECT_THAT(r.out, HasSubstr("🔍 CHECKING PERMISSIONS: alice\nNo user assignments are recorded"));

  // `--describe` comes before `--list` here, yet the list still prints first. The role has one
  // permission and no recorded users, and its capability prints with its boolean value.
  r = Quodra({"roles", "--describe", "analyst", "--list"});
  EXPECT_EQ(r.exitCode, 0) << Error();
  EXPECT_THAT(r.out, HasSubstr("• analyst (users not recorded, 1 permissions)\n📖 ROLE DETAILS: analyst\n"
                               "\n🔐 PERMISSIONS\n• read_pii\n\n⚙️ CAPABILITIES\n• export_data: false\n"));
}

TEST_F(GovernanceReportsTest, EnforceReportsTheStoredScanAndFailsUnlessDryRun) {
  // With no stored state there is no PII scan, and enforcement still exits 1.
  auto r = Quodra({"policies", "--enforce"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, HasSubstr("No PII scan is stored"));

  // This builds a state whose enrichment holds a PII scan of two `customers` columns, email
  // unencrypted and phone encrypted. It is written as `terraform.tfstate` at the root of `work`.
  state::State s;
  s.Version = 1;
  s.Lineage = "fixture";
  // A fixed time keeps the encoded state independent of when the test runs.
  s.CreatedAt = s.UpdatedAt = base::Time::FromUnix(1767225600);
  state::PIIScanResult scan;
  scan.TablesWithPII = {"customers"};
  for (auto [column, encrypted] : {std::pair{"email", false}, std::pair{"phone", true}}) {
    state::PIIClassification c;
    c.TableName = "customers";
    c.ColumnName = column;
    c.PIIType = column;
    c.IsEncrypted = encrypted;
    // Keys have the form "table.column", the same form the violation lines print.
    scan.ColumnClassifications[std::string("customers.") + column] = c;
  }
  state::StateEnrichment e;
  // `emplace` creates the optional `ScanResults` before the PII scan is assigned through it.
  e.ScanResults.emplace();
  e.ScanResults->PII = scan;
  s.SetEnrichment(std::move(e));
  ASSERT_FALSE(base::WriteFileAtomic(Work() + "/terraform.tfstate", state::EncodeState(s, 2), 0644));

  r = Quodra({"policies", "--enforce"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, HasSubstr("🚨 POLICY VIOLATIONS FOUND\n• [HIGH] pii_encryption_required: customers.email\n\n"));
  // Only unencrypted PII columns are violations, so the encrypted phone column appears nowhere in
  // the output.
  EXPECT_THAT(r.out, Not(HasSubstr("customers.phone")));
  r = Quodra({"policies", "--enforce", "--dry-run"});
  EXPECT_EQ(r.exitCode, 0) << Error();
  EXPECT_THAT(r.out, HasSubstr("🚀 DRY RUN - Testing GOVERNANCE POLICIES\n"));
}

TEST_F(GovernanceReportsTest, TemplateIsWrittenAndReplaced) {
  // Running twice checks that an existing template is replaced, with the same success line each
  // time.
  for (int run = 0; run < 2; ++run) {
    auto r = Quodra({"objects", "--template", "customer"});
    EXPECT_EQ(r.exitCode, 0) << Error();
    EXPECT_THAT(r.out, HasSubstr("✅ Template saved: ./templates/customer.hcl\n"));
  }
  auto text = base::ReadFile(Work() + "/templates/customer.hcl");
  ASSERT_TRUE(text.ok());
  // Exactly 22 newlines shows the second run replaced the file rather than appending to it. The
  // first line opens the data object block named after the argument.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 22);
  EXPECT_EQ(text->substr(0, text->find('\n')), "create \"quodra_data_object\" \"customer\" {");
}

}  // namespace
}  // namespace quodra
