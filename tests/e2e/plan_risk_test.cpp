// How `plan` grades column changes and says why, through the real binary
// and the PostgreSQL plug-in: a type change that can lose data is CRITICAL,
// and each change's reason names what changed.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "postgres/pg_test_support.h"
#include "support/process.h"
#include "support/process_table.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

using testing::pg::ScratchDatabase;

// The schema applied first. Every column but id differs from kAfter in one attribute, so each
// graded change comes from exactly one kind of edit.
constexpr char kBefore[] = R"qd(
resource "postgres_table" "items" {
  column "id" {
    type        = "INTEGER"
    primary_key = true
  }
  column "name" {
    type = "VARCHAR(100)"
  }
  column "price" {
    type = "NUMERIC(10,2)"
  }
  column "qty" {
    type = "INTEGER"
  }
  column "note" {
    type = "TEXT"
  }
  column "code" {
    type     = "TEXT"
    nullable = false
  }
  column "status" {
    type    = "TEXT"
    default = "'new'"
  }
}
)qd";

// name shrinks from VARCHAR(100) to VARCHAR(5), price from NUMERIC(10,2) to NUMERIC(4,0), qty
// widens from INTEGER to BIGINT, note gains NOT NULL, code loses it, and status gets a new
// default; id is unchanged and must yield no COLUMN change.
constexpr char kAfter[] = R"qd(
resource "postgres_table" "items" {
  column "id" {
    type        = "INTEGER"
    primary_key = true
  }
  column "name" {
    type = "VARCHAR(5)"
  }
  column "price" {
    type = "NUMERIC(4,0)"
  }
  column "qty" {
    type = "BIGINT"
  }
  column "note" {
    type     = "TEXT"
    nullable = false
  }
  column "code" {
    type = "TEXT"
  }
  column "status" {
    type    = "TEXT"
    default = "'old'"
  }
}
)qd";

class PlanRiskPostgresTest : public ::testing::Test {
 protected:
  // Each test gets a fresh scratch database, so the apply below always starts from an empty
  // schema.
  void SetUp() override {
    QUODRA_REQUIRE_PG_SERVER();
    db_ = std::make_unique<ScratchDatabase>(*testing::pg::TestServer());
    options_ = testing::PluginSandbox(root_, {"quodra-provider-postgres"});
  }

  void Write(const std::string& resources) {
    root_.Write("work/main.qd", testing::pg::ProjectFor(*db_, resources));
  }

  // After every run, a non-empty answer from ProcessesRunning for root_/path fails the test, but
  // the result is still returned so the caller can report it.
  testing::RunResult Quodra(const std::vector<std::string>& args) {
    auto r = testing::RunQuodra(args, options_);
    EXPECT_TRUE(testing::ProcessesRunning((root_.path() / "path").string()).empty());
    return r;
  }

  testing::TempDir root_;
  testing::RunOptions options_;
  std::unique_ptr<ScratchDatabase> db_;
};

TEST_F(PlanRiskPostgresTest, NarrowingIsCriticalAndReasonsNameWhatChanged) {
  Write(kBefore);
  // The before schema must be applied so that the plan compares kAfter against stored state and a
  // real table rather than planning creations.
  auto applied = Quodra({"apply", "-c", "main.qd", "--auto-approve"});
  ASSERT_EQ(applied.exitCode, 0) << applied.out << applied.err;

  Write(kAfter);
  auto planned = Quodra({"plan", "-c", "main.qd", "--format", "json", "--out", "plan.json"});
  ASSERT_EQ(planned.exitCode, 0) << planned.out << planned.err;
  auto text = base::ReadFile(root_ / "work/plan.json");
  ASSERT_TRUE(text.ok()) << text.error().message();
  const auto plan = nlohmann::json::parse(*text);

  struct Graded {
    std::string risk, reason;
    std::vector<std::string> warnings;
  };
  std::map<std::string, Graded> byColumn;
  // Only COLUMN changes are kept, keyed by column name. A change without validation.warnings gets
  // an empty list, so the LOW grades compare equal to the empty warnings expected below.
  for (const auto& change : plan.at("changes")) {
    if (change.at("resource").at("type") != "COLUMN") continue;
    Graded g{change.at("risk"), change.at("reason"), {}};
    for (const auto& w : change.at("validation").value("warnings", nlohmann::json::array())) {
      g.warnings.push_back(w.get<std::string>());
    }
    byColumn[change.at("resource").at("name")] = g;
  }
  const std::string narrowing = "Data type narrowing may result in data truncation";
  const std::map<std::string, Graded> want = {
      {"name", {"CRITICAL", "Column data type has changed", {narrowing}}},
      {"price", {"CRITICAL", "Column data type has changed", {narrowing}}},
      {"qty", {"HIGH", "Column data type has changed", {"Data type conversion may fail or lose precision"}}},
      {"note", {"HIGH", "Column no longer accepts NULL", {"Adding NOT NULL constraint may fail if NULL values exist"}}},
      {"code", {"LOW", "Column now accepts NULL", {}}},
      {"status", {"LOW", "Column default has changed", {}}},
  };
  // Checking the count first catches an extra change (say, one for id) or a missing one; the
  // lookups below use operator[], which would otherwise insert empty entries and report them as
  // wrong values.
  ASSERT_EQ(byColumn.size(), want.size()) << *text;
  for (const auto& [column, g] : want) {
    const Graded& got = byColumn[column];
    EXPECT_EQ(got.risk, g.risk) << column;
    EXPECT_EQ(got.reason, g.reason) << column;
    EXPECT_EQ(got.warnings, g.warnings) << column;
  }
}

}  // namespace
}  // namespace quodra
