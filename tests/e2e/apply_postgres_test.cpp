// `quodra apply -c main.qd --auto-approve` through the real binary with both
// plug-ins on PATH, against the PostgreSQL test server: each test applies
// the postgres_apply* fixture projects into a database of its own and
// checks the result through the server's catalogs and the stored state.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "postgres/pg_test_support.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/process_table.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::pg::ScratchDatabase;

class ApplyPostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUODRA_REQUIRE_PG_SERVER();
    db_ = std::make_unique<ScratchDatabase>(*testing::pg::TestServer());
    check_ = db_->Connect();
    options_ = testing::PluginSandbox(root_, {"quodra-provider-postgres", "quodra-provider-sqlite"});
  }

  // Makes the fixture project `name` the working directory's main.qd, its
  // provider block pointing at this test's database.
  void UseProject(const std::string& name) {
    auto text = base::ReadFile(testing::SourceDir() + "/tests/fixtures/projects/" + name + "/main.qd");
    ASSERT_TRUE(text.ok()) << text.error().message();
    std::string qd = *text;
    const auto& ep = db_->endpoint();
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"@HOST@", ep.host},
             {"@PORT@", ep.port},
             {"@DATABASE@", db_->name()},
             {"@USER@", ep.user},
             {"@PASSWORD@", ep.password}}) {
      for (auto at = qd.find(from); at != std::string::npos; at = qd.find(from)) {
        qd.replace(at, from.size(), to);
      }
    }
    root_.Write("work/main.qd", qd);
  }

  // Runs quodra in the project; no plug-in process may remain afterwards.
  testing::RunResult Quodra(const std::vector<std::string>& args) {
    auto r = testing::RunQuodra(args, options_);
    EXPECT_TRUE(testing::ProcessesRunning((root_.path() / "path").string()).empty())
        << "a plug-in outlived: quodra " << ::testing::PrintToString(args);
    EXPECT_EQ(r.err.find(db_->endpoint().password), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(db_->endpoint().password), std::string::npos) << r.out;
    return r;
  }
  testing::RunResult Apply() { return Quodra({"apply", "-c", "main.qd", "--auto-approve"}); }

  void ExpectApplied(const testing::RunResult& r) {
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Successfully applied execution plan")) << r.out << r.err;
  }
  // `quodra plan` finds nothing left to do.
  void ExpectPlanEmpty() {
    auto r = Quodra({"plan", "-c", "main.qd"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("No changes")) << r.out;
  }

  // "kind name" of every object in schema public, sorted.
  std::vector<std::string> Objects() {
    std::vector<std::string> names;
    for (const auto& row : check_->Query(
             "SELECT lower(table_type) || ' ' || table_name FROM information_schema.tables "
             "WHERE table_schema = 'public' UNION ALL "
             "SELECT 'index ' || indexname FROM pg_indexes WHERE schemaname = 'public' "
             "AND indexname NOT LIKE '%_pkey' ORDER BY 1")) {
      names.push_back(row[0]);
    }
    return names;
  }
  // "data_type max_length nullable default" of one column of public.TABLE.
  std::string Column(const std::string& table, const std::string& column) {
    auto rows = check_->Query(
        "SELECT data_type || ' ' || coalesce(character_maximum_length::text, '-') || ' ' || "
        "is_nullable || ' ' || coalesce(column_default, '-') FROM information_schema.columns "
        "WHERE table_schema = 'public' AND table_name = $1 AND column_name = $2",
        {table, column});
    return rows.empty() ? "absent" : rows[0][0];
  }

  // "type name" of every resource in the stored state, sorted.
  std::vector<std::string> Recorded() {
    std::vector<std::string> names;
    auto text = base::ReadFile(root_ / "work/.quodra/terraform.tfstate");
    if (!text.ok()) return names;
    const nlohmann::json state = nlohmann::json::parse(*text);
    for (const auto& r : state["resources"]) {
      names.push_back(r["type"].get<std::string>() + " " + r["name"].get<std::string>());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir root_;
  testing::RunOptions options_;
  std::unique_ptr<ScratchDatabase> db_;
  std::unique_ptr<testing::pg::Connection> check_;
};

TEST_F(ApplyPostgresTest, CreatesEvolvesAndDropsSchemaObjects) {
  UseProject("postgres_apply");
  ExpectApplied(Apply());
  EXPECT_THAT(Objects(), ElementsAre("base table customers", "base table orders",
                                     "index orders_customer", "view customer_emails"));
  EXPECT_EQ(Column("customers", "email"), "character varying 50 NO -");
  EXPECT_THAT(Recorded(), ElementsAre("postgres_index orders_customer", "postgres_table customers",
                                      "postgres_table orders", "postgres_view customer_emails"));

  // A second apply changes nothing.
  auto again = Apply();
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr("No changes to apply")) << again.out;
  ExpectPlanEmpty();

  // Widening a column is an ALTER in place: the rows stay.
  check_->Exec("INSERT INTO public.customers VALUES (1, 'a@example.com')");
  UseProject("postgres_apply_widened");
  auto widened = Apply();
  ExpectApplied(widened);
  EXPECT_THAT(widened.out, HasSubstr("ALTER COLUMN")) << widened.out;
  EXPECT_EQ(Column("customers", "email"), "character varying 100 NO -");
  EXPECT_EQ(check_->Value("SELECT count(*) FROM public.customers"), "1");
  ExpectPlanEmpty();

  // A NOT NULL column with a default is added to a table that has rows.
  UseProject("postgres_apply_new_column");
  ExpectApplied(Apply());
  EXPECT_EQ(Column("customers", "status"), "character varying 20 NO 'active'::character varying");
  EXPECT_EQ(check_->Value("SELECT status FROM public.customers"), "active");
  ExpectPlanEmpty();

  // Removing the table and the view over it drops the view first.
  UseProject("postgres_apply_dropped");
  ExpectApplied(Apply());
  EXPECT_THAT(Objects(), ElementsAre("base table orders", "index orders_customer"));
  EXPECT_THAT(Recorded(), ElementsAre("postgres_index orders_customer", "postgres_table orders"));
  ExpectPlanEmpty();
}

TEST_F(ApplyPostgresTest, FailingChangeLeavesEarlierChangesRecorded) {
  UseProject("postgres_apply_failing");
  auto r = Apply();
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("failed to apply infrastructure change customer_emails")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("relation \\\"public.missing_table\\\" does not exist")) << r.out;
  // The tables created before the view stand and are recorded; the view and
  // everything after it are in neither.
  EXPECT_THAT(Objects(), ElementsAre("base table customers", "base table orders"));
  EXPECT_THAT(Recorded(), ElementsAre("postgres_table customers", "postgres_table orders"));

  // Mended, the next apply does only what is left.
  UseProject("postgres_apply");
  auto mended = Apply();
  ExpectApplied(mended);
  EXPECT_THAT(mended.out, HasSubstr("\"total_changes\":2")) << mended.out;
  EXPECT_THAT(Objects(), ElementsAre("base table customers", "base table orders",
                                     "index orders_customer", "view customer_emails"));
}

}  // namespace
}  // namespace quodra

