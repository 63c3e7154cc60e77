// The `state` commands through the real binary in temporary working
// directories, over the state `apply` writes with the SQLite plug-in.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::WithoutRecords;

constexpr char kStateFile[] = ".quodra/terraform.tfstate";

class StateCommandsTest : public ::testing::Test {
 protected:
  StateCommandsTest() : options_(testing::PluginSandbox(root_)) {
    fs::copy_file(fs::path(testing::SourceDir()) / "tests/fixtures/projects/apply/main.qd",
                  In("main.qd"));
  }

  std::string In(const std::string& name) const { return root_ / ("work/" + name); }

  testing::RunResult Run(const std::vector<std::string>& args, const std::string& stdinText = "") {
    testing::RunOptions o = options_;
    o.stdinText = stdinText;
    return testing::RunQuodra(args, o);
  }
  void ExpectSuccess(const testing::RunResult& r) const { EXPECT_EQ(r.exitCode, 0) << r.out << r.err; }
  void ExpectFailure(const testing::RunResult& r, const std::string& message) const {
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_THAT(testing::ApplicationError(r.out), HasSubstr(message)) << r.out;
  }

  void Apply() { ExpectSuccess(Run({"apply", "-c", "main.qd", "--auto-approve"})); }

  nlohmann::json State() const {
    auto text = base::ReadFile(In(kStateFile));
    if (!text.ok()) return nullptr;
    return nlohmann::json::parse(*text);
  }
  std::vector<std::string> Addresses() const {
    std::vector<std::string> out;
    const auto state = State();
    for (const auto& r : state["resources"]) {
      out.push_back(r["type"].get<std::string>() + "." + r["name"].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> Backups() const {
    std::vector<std::string> out;
    if (!fs::exists(In(".quodra/backups"))) return out;
    for (const auto& e : fs::directory_iterator(In(".quodra/backups"))) {
      out.push_back(e.path().stem().string());
    }
    return out;
  }

  testing::TempDir root_;
  testing::RunOptions options_;
};

TEST_F(StateCommandsTest, NoStoredStateIsReportedAndNothingIsCreated) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"state", "list"}, {"state", "show"}, {"state", "show", "a.b"}}) {
    auto r = Run(args);
    ExpectSuccess(r);
    EXPECT_EQ(WithoutRecords(r.out), "No state file found. Run 'quodra init' to create one.\n");
  }
  EXPECT_FALSE(fs::exists(In(".quodra/state.json")));
  EXPECT_FALSE(fs::exists(In(kStateFile)));
}

TEST_F(StateCommandsTest, ListAndShowReadTheStateApplyWrote) {
  Apply();
  auto text = Run({"state", "list"});
  ExpectSuccess(text);
  EXPECT_THAT(WithoutRecords(text.out), HasSubstr("State file version: 1 (serial: 1)\n"
                                                  "Quodra version: 0.1.0\n"));
  EXPECT_THAT(WithoutRecords(text.out),
              HasSubstr("\nResources:\n  postgres_table.customers (sqlite) - created\n"));
  EXPECT_EQ(WithoutRecords(Run({"state", "list", "--format", "table"}).out), WithoutRecords(text.out));
  EXPECT_EQ(WithoutRecords(Run({"state", "list", "--format", "JSON"}).out), WithoutRecords(text.out));

  EXPECT_EQ(WithoutRecords(Run({"state", "list", "--format", "yaml"}).out),
            "postgres_table.customers\npostgres_table.orders\npostgres_view.open_orders\n"
            "postgres_index.customers_email\npostgres_index.orders_customer\n");

  auto json = Run({"state", "list", "--format", "json", "--explain"});
  ExpectSuccess(json);
  auto envelope = nlohmann::json::parse(WithoutRecords(json.out));
  EXPECT_EQ(envelope["command"]["name"], "state list");
  EXPECT_EQ(envelope["data"]["resources"].size(), 5u);
  EXPECT_EQ(envelope["data"]["resources"][2]["address"], "postgres_view.open_orders");
  EXPECT_EQ(envelope["metadata"]["resource_count"], 5);
  EXPECT_EQ(envelope["explanations"][0]["description"], "Your state contains 5 managed resources");
  EXPECT_EQ(envelope["schema_version"], "v0.1");

  auto one = Run({"state", "show", "postgres_index.orders_customer"});
  ExpectSuccess(one);
  auto resource = nlohmann::json::parse(WithoutRecords(one.out));
  EXPECT_EQ(resource["type"], "postgres_index");
  EXPECT_EQ(resource["name"], "orders_customer");
  // The whole document; the local backend reads its update time from the
  // file's modification time.
  auto whole = nlohmann::json::parse(WithoutRecords(Run({"state", "show"}).out));
  auto stored = State();
  whole.erase("updated_at");
  stored.erase("updated_at");
  EXPECT_EQ(whole, stored);

  ExpectFailure(Run({"state", "show", "x.y"}), "resource x.y not found in state");
  ExpectFailure(Run({"state", "show", "POSTGRES_VIEW.open_orders"}),
                "resource POSTGRES_VIEW.open_orders not found in state");
}

}  // namespace
}  // namespace quodra
