// `governance lineage` and `governance discovery` through the real binary:
// on a SQLite project applied, scanned for PII and for lineage, and on an
// empty project where nothing is recorded.
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// Two tables, one holding an email and a phone column, and a view joining them.
constexpr char kProject[] = R"(provider "sqlite" "main" {
  database = "shop.db"
}

resource "postgres_table" "customers" {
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
}

resource "postgres_table" "orders" {
  column "id" {
    type        = "INTEGER"
    primary_key = true
  }
  column "customer_id" {
    type = "INTEGER"
  }
}

resource "postgres_view" "customer_orders" {
  definition = "SELECT c.email, o.id FROM customers c JOIN orders o ON o.customer_id = c.id"
}
)";

// The title and its rule line are the exact start of every `governance lineage` output. The
// expectations build on this constant, so changing the banner changes both tests.
constexpr char kLineageTitle[] = "🌐 QUODRA DATA LINEAGE\n═════════════════════\n";
constexpr char kDiscoveryTitle[] = "🔍 QUODRA DISCOVERY ENGINE\n═════════════════════════\n";

// The binary runs in a plug-in sandbox rooted at a temporary directory, and each command starts in
// its `work` subdirectory. A test issues a chain of commands against that one directory, so later
// commands read the state files that earlier ones wrote.
class GovernanceLineageTest : public ::testing::Test {
 protected:
  // `PluginSandbox` builds the run options from the temporary root. The working directory is then
  // set to `work`, so `main.qd`, the state and the generated files all resolve there.
  void SetUp() override {
    options_ = testing::PluginSandbox(root_);
    options_.cwd = Work();
  }
  // This returns a string rather than a path so callers can append "/name" with `+`.
  std::string Work() const { return root_ / "work"; }

  // The application error is taken from the output before `WithoutRecords` rewrites it. `error_`
  // is overwritten on every call, so it always belongs to the most recent command.
  testing::RunResult Quodra(const std::vector<std::string>& args) {
    auto r = testing::RunQuodra(args, options_);
    error_ = testing::ApplicationError(r.out);
    r.out = testing::WithoutRecords(r.out);
    return r;
  }
  // An `ASSERT` inside a helper returns only from the helper. A failed setup step is reported, but
  // the test body keeps running.
  void Succeeds(const std::vector<std::string>& args) {
    auto r = Quodra(args);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err << error_;
  }
  // Everything under the working directory.
  std::set<std::string> Listing() const {
    // This collects the full paths of files and directories alike. Callers filter the result with
    // `is_regular_file`.
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(Work())) names.insert(e.path().string());
    return names;
  }

  testing::TempDir root_;
  testing::RunOptions options_;
  std::string error_;
};

TEST_F(GovernanceLineageTest, AppliedProjectScannedForPIIAndLineage) {
  // The write's result is expected to be false-valued (no error). Otherwise the test stops before
  // any command runs.
  ASSERT_FALSE(base::WriteFileAtomic(Work() + "/main.qd", kProject, 0644));
  // These three commands must run in this order. `apply` records the tables and the view in state,
  // `scan pii` adds column classifications, and `scan lineage` stores the graph that every
  // governance command below reads.
  Succeeds({"apply", "-c", "main.qd", "--auto-approve"});
  Succeeds({"scan", "pii"});
  Succeeds({"scan", "lineage"});

  // One run carries all three analyses, and the sections appear as upstream, downstream, then
  // impact. The view joins both tables, so it has two direct dependencies, while `customers` has
  // one direct consumer and an impact count of 1 view.
  auto r = Quodra({"governance", "lineage", "--upstream", "customer_orders", "--downstream", "customers",
                   "--impact", "customers"});
  EXPECT_EQ(r.exitCode, 0) << error_;
  EXPECT_EQ(r.out, std::string(kLineageTitle) +
                       "⬆️ UPSTREAM DEPENDENCIES: customer_orders\nDirect dependencies:\n"
                       "• sqlite.table.customers → depends on\n• sqlite.table.orders → depends on\n"
                       "\nIndirect dependencies:\nNone in the lineage graph\n"
                       "⬇️ DOWNSTREAM DEPENDENCIES: customers\nDirect consumers:\n"
                       "• sqlite.view.customer_orders → depends on\n\nIndirect consumers:\nNone in the lineage graph\n"
                       "💥 IMPACT ANALYSIS: customers\nDownstream nodes a change would affect: 1\n"
                       "• view: 1 (sqlite.view.customer_orders)\n");

  // The trace shows the stored PII scan for `customers`: both text columns were classified, and
  // neither is encrypted.
  r = Quodra({"governance", "lineage", "--trace", "customers"});
  EXPECT_EQ(r.exitCode, 0) << error_;
  EXPECT_THAT(r.out, HasSubstr("\n🏷️ CLASSIFICATION FLOW\n• customers is classified as: PII\n"
                               "• customers.email: email, ❌ not encrypted\n"
                               "• customers.phone: phone, ❌ not encrypted\n"));

  // The files hold the stored graph.
  const json stored =
      json::parse(*base::ReadFile(Work() + "/.quodra/terraform.tfstate"))["metadata"]["enrichment"]["lineage_graph"];
  // The stored graph has two edges, one for each table the view joins. Every later count of edges,
  // arrows and exported entries is checked against this size.
  ASSERT_EQ(stored["edges"].size(), 2u);
  // `--graph` and `--export` can run together. The graph goes to a fixed name in the working
  // directory, while the export gets a timestamped name that is reported in the output.
  r = Quodra({"governance", "lineage", "--graph", "--format", "graphviz", "--export", "json"});
  EXPECT_EQ(r.exitCode, 0) << error_;
  EXPECT_THAT(r.out, HasSubstr("✅ Graph generated: ./data-lineage-graph.graphviz\n"));
  auto dot = base::ReadFile(Work() + "/data-lineage-graph.graphviz");
  ASSERT_TRUE(dot.ok());
  // Counting `>` characters shows there is no edge beyond the two stored ones. Any other `>` in
  // the file would also be counted.
  EXPECT_EQ(std::count(dot->begin(), dot->end(), '>'), 2);
  for (const auto& e : stored["edges"]) {
    EXPECT_THAT(*dot, HasSubstr("\"" + e["source"].get<std::string>() + "\" -> \"" +
                                e["target"].get<std::string>() + "\" [label=\"depends on\"];\n"));
  }
  std::smatch m;
  // The export name carries an eight-digit and a six-digit timestamp, so the test reads the name
  // from the output instead of predicting it.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("Output: (lineage-export-[0-9]{8}-[0-9]{6}\\.json)\n")));
  auto text = base::ReadFile(Work() + "/" + m[1].str());
  ASSERT_TRUE(text.ok());
  // The export file is written without a trailing newline.
  EXPECT_NE(text->back(), '\n');
  // `ordered_json` keeps keys in file order, so the key check below sees the order as written:
  // `edges`, `nodes`, `timestamp`.
  const auto exported = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : exported.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"edges", "nodes", "timestamp"}));
  // Edges are compared by index. The export must therefore keep the stored order while renaming
  // `source`/`target` to `from`/`to`.
  ASSERT_EQ(exported["edges"].size(), stored["edges"].size());
  for (std::size_t i = 0; i < stored["edges"].size(); ++i) {
    EXPECT_EQ(exported["edges"][i]["from"], stored["edges"][i]["source"]);
    EXPECT_EQ(exported["edges"][i]["to"], stored["edges"][i]["target"]);
    EXPECT_EQ(exported["edges"][i]["type"], stored["edges"][i]["type"]);
  }
  std::map<std::string, std::string> classified;
  // Every node appears with a classification key. It holds an empty string for nodes the PII scan
  // did not flag, such as `orders` and the view.
  for (const auto& n : exported["nodes"]) classified[n["id"]] = n["classification"];
  EXPECT_EQ(classified, (std::map<std::string, std::string>{{"sqlite.table.customers", "PII"},
                                                            {"sqlite.table.orders", ""},
                                                            {"sqlite.view.customer_orders", ""}}));

  // An unknown graph format exits 1 with an error, and no file of that format is left behind.
  r = Quodra({"governance", "lineage", "--graph", "--format", "svg"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(error_, HasSubstr("unsupported graph format: svg"));
  EXPECT_FALSE(fs::exists(Work() + "/data-lineage-graph.svg"));

  // email is found at 0.90, phone at 0.85.
  r = Quodra({"governance", "discovery", "--scan", "all", "--pii", "--confidence", "0.9"});
  EXPECT_EQ(r.exitCode, 0) << error_;
  // The threshold is inclusive. Email at 0.90 passes `>= 0.9`, and phone at 0.85 is dropped, so
  // exactly one line precedes the summary.
  EXPECT_THAT(r.out, HasSubstr("\n🔍 PII DETECTION (confidence >= 0.9)\n"
                               "  • customers.email (90% confidence) - email\n\n📊 DISCOVERY SUMMARY\n"));
  // The two tables hold 3 + 2 = 5 columns, and the view is not counted as a table. Both lineage
  // lines report the two stored edges.
  r = Quodra({"governance", "discovery", "--scan", "sqlite", "--schemas", "--lineage"});
  EXPECT_EQ(r.exitCode, 0) << error_;
  EXPECT_THAT(r.out, HasSubstr("sqlite:\n  • 2 tables, 5 columns\n"));
  EXPECT_THAT(r.out, HasSubstr("• query_dependency: 2 relationships\n"));
  EXPECT_THAT(r.out, HasSubstr("• Data lineage relationships: 2\n"));

  // Enforcement exits 1 when violations exist. Each unencrypted PII column yields one HIGH
  // `pii_encryption_required` line.
  r = Quodra({"governance", "policies", "--enforce"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, HasSubstr("• [HIGH] pii_encryption_required: customers.email\n"
                               "• [HIGH] pii_encryption_required: customers.phone\n"));
  // `--dry-run` evaluates the same policies but exits 0.
  r = Quodra({"governance", "policies", "--enforce", "--dry-run"});
  EXPECT_EQ(r.exitCode, 0) << error_;
}

// This runs in an empty `work` directory with no project and no state. Bad flag values fail before
// any output, report sections name what is missing, and the graph command writes no file.
TEST_F(GovernanceLineageTest, NothingRecordedAndParsing) {
  // Both runs are rejected while their arguments are parsed, so not even the title is printed.
  auto r = Quodra({"governance", "discovery", "--confidence", "high", "--scan", "all"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  r = Quodra({"governance", "lineage", "--depth", "2"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(r.out, "");

  // Without `--scan`, `--pii` prints the title alone and still succeeds.
  r = Quodra({"governance", "discovery", "--pii"});
  EXPECT_EQ(r.exitCode, 0) << error_;
  EXPECT_EQ(r.out, kDiscoveryTitle);

  // With every section requested and nothing recorded, each section names the missing data and the
  // command that would record it, and the run still exits 0.
  r = Quodra({"governance", "discovery", "--scan", "all", "--orms", "--schemas", "--pii", "--lineage", "--classify"});
  EXPECT_EQ(r.exitCode, 0) << error_;
  for (const char* line : {"No ORM models found in the working directory\n", "No tables recorded: run 'quodra apply'\n",
                           "No PII scan stored: run 'quodra scan pii'\n",
                           "No lineage graph stored: run 'quodra scan lineage'\n",
                           "• PII columns identified: not recorded\n"}) {
    EXPECT_THAT(r.out, HasSubstr(line));
  }

  // Unlike discovery, `lineage --graph` exits 1 when no graph is stored, though it prints the same
  // hint line under the title.
  r = Quodra({"governance", "lineage", "--graph"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, std::string(kLineageTitle) + "No lineage graph stored: run 'quodra scan lineage'\n");
  EXPECT_THAT(error_, HasSubstr("no lineage graph: no state is stored"));
  EXPECT_THAT(r.out, Not(HasSubstr("Graph generated")));
  // `Listing` includes directories, so only regular files count as written. An empty directory
  // created by the run would pass this check.
  for (const auto& name : Listing()) EXPECT_FALSE(fs::is_regular_file(name)) << name << " was written";
}

}  // namespace
}  // namespace quodra
