// `quodra scan` and `quodra scan quick` through the real binary, on states
// written where `apply` keeps them.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "state/backend.h"
#include "state/state.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a managed resource with one instance per attribute map, in order. An empty list gives a
// resource without instances.
state::ResourceState Resource(std::string type, std::string name, std::string provider,
                              std::vector<state::ValueMap> instances) {
  state::ResourceState r;
  r.Type = std::move(type);
  r.Name = std::move(name);
  r.Provider = std::move(provider);
  r.Mode = "managed";
  for (auto& attributes : instances) {
    state::ResourceInstance i;
    i.Attributes = std::move(attributes);
    r.Instances.push_back(std::move(i));
  }
  return r;
}

// The scan's own run-log records, without those of the program's start and end.
std::vector<std::string> ScanRecords(const std::string& out) {
  std::vector<std::string> scan;
  for (const auto& m : testing::RecordMessages(out)) {
    // "uick" matches both "Quick" and "quick", so the scan's start and end records are kept while
    // the program's own records are dropped.
    if (m.find("uick") != std::string::npos) scan.push_back(m);
  }
  return scan;
}

class ScanQuickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.path() / "work");
    // Runs from work/, so the state at work/.quodra/terraform.tfstate is the one the binary finds.
    options_.cwd = (root_.path() / "work").string();
  }

  // Stores `s` where `apply` keeps the state of the working directory.
  void Store(state::State s) {
    // Version and lineage are set on every stored state, whatever the caller passed.
    s.Version = 1;
    s.Lineage = "scan-quick";
    auto backend = state::CreateBackend("local");
    ASSERT_TRUE(backend.ok());
    // Configure and Save return an error value that must be empty.
    ASSERT_FALSE((*backend)->Configure(base::Context::Background(),
                                       {{"path", root_ / "work/.quodra/terraform.tfstate"}}));
    ASSERT_FALSE((*backend)->Save(base::Context::Background(), s));
  }

  nlohmann::json QuickJSON(std::vector<std::string> extra = {}) {
    // --format takes no value here and asks for JSON. The whole output must parse once the run-log
    // records are removed.
    std::vector<std::string> args{"scan", "quick", "--format"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = testing::RunQuodra(args, options_);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return nlohmann::json::parse(testing::WithoutRecords(r.out));
  }

  testing::TempDir root_;
  testing::RunOptions options_;
};

TEST_F(ScanQuickTest, ScanAlonePrintsItsHelp) {
  auto r = testing::RunQuodra({"scan"}, options_);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Running "scan" with no subcommand prints its help and exits 0.
  EXPECT_THAT(r.out, HasSubstr("Lightweight scanners that enrich"));
  EXPECT_THAT(r.out, HasSubstr("quick"));
}

TEST_F(ScanQuickTest, WithoutAStateTheScanFailsWithTheLoadError) {
  auto r = testing::RunQuodra({"scan", "quick"}, options_);
  EXPECT_EQ(r.exitCode, 1);
  // Without a stored state the scan fails, and the load error comes wrapped twice.
  EXPECT_EQ(testing::ApplicationError(r.out),
            "failed to load state: failed to load state: state not found")
      << r.out << r.err;
}

TEST_F(ScanQuickTest, AnEmptyStateGivesEmptyListsAndMaps) {
  Store(state::State{});
  nlohmann::json j = QuickJSON();
  EXPECT_EQ(j["resources"], nlohmann::json::array());
  EXPECT_EQ(j["resource_counts"], nlohmann::json::object());
  EXPECT_EQ(j["provider_counts"], nlohmann::json::object());
  EXPECT_EQ(j["total_resources"], 0);
  // Without --include-state the size stays 0 and last_modified is the zero time.
  EXPECT_EQ(j["state_file_size"], 0);
  EXPECT_EQ(j["last_modified"], "0001-01-01T00:00:00Z");

  auto r = testing::RunQuodra({"scan", "quick"}, options_);
  EXPECT_EQ(r.exitCode, 0);
  const std::string report = testing::WithoutRecords(r.out);
  EXPECT_THAT(report, HasSubstr("   Total Resources: 0\n"));
  // Empty sections print their headers back to back with nothing between them.
  EXPECT_THAT(report, HasSubstr("Resource Types:\n\n🔌 Providers:\n\n💡 This lightweight scan"));
  EXPECT_THAT(report, ::testing::Not(HasSubstr("State File Size")));
}

TEST_F(ScanQuickTest, CountsTypesAndProvidersAndReadsOnlyTheFirstInstance) {
  state::State s;
  // Only the first instance is read. The second instance's "type" must never show up in
  // basic_info.
  s.Resources.push_back(Resource("postgres_table", "customers", "postgres",
                                 {{{"status", "available"},
                                   {"engine", std::int64_t{15}},
                                   {"region", "eu-west-1"},
                                   {"version", base::Value(base::Value::List{})}},
                                  {{"type", "second-instance"}}}));
  s.Resources.push_back(Resource("postgres_table", "orders", "postgres", {}));
  s.Resources.push_back(Resource("sqlite_view", "recent", "sqlite", {{{"type", "view"}}}));
  Store(s);

  nlohmann::json j = QuickJSON();
  ASSERT_EQ(j["resources"].size(), 3u);
  // Only the string fields status and region appear; the integer engine and the list version are
  // left out.
  EXPECT_EQ(j["resources"][0]["basic_info"],
            (nlohmann::json{{"status", "available"}, {"region", "eu-west-1"}}));
  // A resource with no instances gets an empty basic_info object.
  EXPECT_EQ(j["resources"][1]["basic_info"], nlohmann::json::object());
  EXPECT_EQ(j["resources"][2],
            (nlohmann::json{{"type", "sqlite_view"}, {"name", "recent"}, {"provider", "sqlite"},
                            {"basic_info", {{"type", "view"}}}}));
  EXPECT_EQ(j["resource_counts"], (nlohmann::json{{"postgres_table", 2}, {"sqlite_view", 1}}));
  EXPECT_EQ(j["provider_counts"], (nlohmann::json{{"postgres", 2}, {"sqlite", 1}}));
  EXPECT_EQ(j["total_resources"], 3);

  auto r = testing::RunQuodra({"scan", "quick"}, options_);
  const std::string report = testing::WithoutRecords(r.out);
  // Counts are printed in a fixed-width column after the type name.
  EXPECT_THAT(report, HasSubstr("   postgres_table            2\n   sqlite_view               1\n"));
  EXPECT_THAT(report, HasSubstr("   postgres                  2 resources\n"));
  EXPECT_THAT(ScanRecords(r.out),
              ElementsAre("Starting quick resource discovery", "Quick scan completed"));
}

TEST_F(ScanQuickTest, IncludeStateReportsTheStateFileApplyKeeps) {
  Store(state::State{});
  // Measured right after Store, so the reported size must equal the file's real size.
  const auto size = std::filesystem::file_size(root_.path() / "work/.quodra/terraform.tfstate");
  nlohmann::json j = QuickJSON({"--include-state"});
  EXPECT_EQ(j["state_file_size"], size);
  // With the flag, the file's modification time replaces the zero time.
  EXPECT_NE(j["last_modified"], "0001-01-01T00:00:00Z");

  auto r = testing::RunQuodra({"scan", "quick", "--include-state"}, options_);
  EXPECT_THAT(r.out, HasSubstr("   State File Size: "));
  EXPECT_THAT(r.out, HasSubstr("   State Modified:  "));
}

TEST_F(ScanQuickTest, OutputWithFormatWritesTheFileAndOnlyConfirms) {
  Store(state::State{});
  auto before = base::ReadFile(root_ / "work/.quodra/terraform.tfstate");
  // --output together with --format writes JSON to the file and prints only a confirmation.
  auto r = testing::RunQuodra({"scan", "quick", "--output", "resources.json", "--format"}, options_);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(testing::WithoutRecords(r.out), "Quick scan results written to resources.json\n");
  EXPECT_THAT(ScanRecords(r.out),
              ElementsAre("Starting quick resource discovery", "Quick scan completed"));
  auto written = base::ReadFile(root_ / "work/resources.json");
  ASSERT_TRUE(written.ok());
  // The written file ends with a newline.
  EXPECT_EQ(written->back(), '\n');
  EXPECT_EQ(nlohmann::json::parse(*written)["total_resources"], 0);
  // Only permission bits are compared; the file must be mode 0644.
  EXPECT_EQ(std::filesystem::status(root_.path() / "work/resources.json").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms(0644));
  // Writing the result must leave the state file unchanged.
  EXPECT_EQ(*base::ReadFile(root_ / "work/.quodra/terraform.tfstate"), *before);
}

}  // namespace
}  // namespace quodra
