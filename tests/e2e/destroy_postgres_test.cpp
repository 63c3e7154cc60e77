// `quodra destroy` through the real binary against the PostgreSQL test
// server: the postgres_apply fixture is applied into a database of its own,
// then destroyed; the server's catalogs and the stored state are read back.
#include <ctime>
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
#include "support/process_table.h"
#include "support/run_log_output.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::pg::ScratchDatabase;

class DestroyPostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUODRA_REQUIRE_PG_SERVER();
    db_ = std::make_unique<ScratchDatabase>(*testing::pg::TestServer());
    // A second connection of the test's own reads the server's catalogs and changes the database
    // behind quodra's back (the outside view, rows, clashing tables).
    check_ = db_->Connect();
    // Only the PostgreSQL plug-in is placed in the sandbox, so every run here goes through that
    // provider.
    options_ = testing::PluginSandbox(root_, {"quodra-provider-postgres"});
    options_.cwd = root_ / "work";
    auto text = base::ReadFile(testing::SourceDir() + "/tests/fixtures/projects/postgres_apply/main.qd");
    ASSERT_TRUE(text.ok());
    std::string qd = *text;
    const auto& ep = db_->endpoint();
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"@HOST@", ep.host}, {"@PORT@", ep.port}, {"@DATABASE@", db_->name()},
             {"@USER@", ep.user}, {"@PASSWORD@", ep.password}}) {
      // Each placeholder is replaced at every occurrence, searching again from the start after
      // each replacement; two @PORT@ in the fixture give two replacements.
      for (auto at = qd.find(from); at != std::string::npos; at = qd.find(from)) qd.replace(at, from.size(), to);
    }
    // The project lands in work/, the directory options_.cwd points every run at.
    root_.Write("work/main.qd", qd);
  }

  // Each run is checked twice: no process started from the sandbox's path directory may remain,
  // and the server password must appear in neither stdout nor stderr.
  testing::RunResult Quodra(const std::vector<std::string>& args) {
    auto r = testing::RunQuodra(args, options_);
    EXPECT_TRUE(testing::ProcessesRunning((root_.path() / "path").string()).empty())
        << "a plug-in outlived: quodra " << ::testing::PrintToString(args);
    EXPECT_EQ(r.out.find(db_->endpoint().password), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(db_->endpoint().password), std::string::npos) << r.err;
    return r;
  }
  // ASSERT_EQ in a void helper ends only Apply, not the test that calls it.
  void Apply() {
    auto r = Quodra({"apply", "-c", "main.qd", "--auto-approve"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  // "kind name" of every object in schema public, sorted.
  std::vector<std::string> Objects() {
    std::vector<std::string> names;
    // Primary-key indexes are left out because they exist and go with their tables; lower() turns
    // the catalog's "BASE TABLE" and "VIEW" into "base table" and "view", and ORDER BY 1 sorts the
    // two halves of the union together.
    for (const auto& row : check_->Query(
             "SELECT lower(table_type) || ' ' || table_name FROM information_schema.tables "
             "WHERE table_schema = 'public' UNION ALL "
             "SELECT 'index ' || indexname FROM pg_indexes WHERE schemaname = 'public' "
             "AND indexname NOT LIKE '%_pkey' ORDER BY 1")) {
      names.push_back(row[0]);
    }
    return names;
  }
  // "type.name" of every stored resource, sorted.
  std::vector<std::string> Recorded() {
    std::vector<std::string> names;
    auto text = base::ReadFile(root_ / "work/.quodra/terraform.tfstate");
    // A missing state file gives an empty list.
    if (!text.ok()) return names;
    const nlohmann::json state = nlohmann::json::parse(*text);
    for (const auto& r : state["resources"]) {
      names.push_back(r["type"].get<std::string>() + "." + r["name"].get<std::string>());
    }
    // Sorted, so the expectations do not depend on the order the state stores resources in.
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir root_;
  testing::RunOptions options_;
  std::unique_ptr<ScratchDatabase> db_;
  std::unique_ptr<testing::pg::Connection> check_;
};

// Without --config the run connects to the target the state records, the
// password coming from the plug-in's environment.
TEST_F(DestroyPostgresTest, DropTheDatabaseRefusesStopsTheWalkWithEarlierDropsRecorded) {
  Apply();
  // A view quodra does not manage now reads orders, so the server refuses to drop that table.
  check_->Exec("CREATE VIEW public.outside AS SELECT customer_id FROM public.orders");
  // The password reaches the plug-in through PGPASSWORD because no configuration file is given.
  options_.env["PGPASSWORD"] = db_->endpoint().password;

  auto r = Quodra({"destroy", "--auto-approve"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  const std::string error = testing::ApplicationError(r.out);
  EXPECT_THAT(error, HasSubstr("destroy failed for postgres_table.orders: "));
  EXPECT_THAT(error, HasSubstr("depend")) << error;
  // The index and the view went first; the refused table and the one after
  // it stand, in the database and in the state.
  EXPECT_THAT(Objects(), ElementsAre("base table customers", "base table orders", "view outside"));
  EXPECT_THAT(Recorded(), ElementsAre("postgres_table.customers", "postgres_table.orders"));

  // Once the outside view is gone the rest goes too.
  check_->Exec("DROP VIEW public.outside");
  // The same command again walks only what the state still records.
  auto again = Quodra({"destroy", "--auto-approve"});
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_THAT(Objects(), ElementsAre());
  EXPECT_THAT(Recorded(), ElementsAre());
}

TEST_F(DestroyPostgresTest, BackupFirstCopiesTheRowsAndAFailedCopyDropsNothing) {
  Apply();
  check_->Exec("INSERT INTO public.customers VALUES (1, 'a@example.com'), (2, 'b@example.com')");
  // The order row points at customer 1, so the backup copy of orders must keep that value.
  check_->Exec("INSERT INTO public.orders VALUES (10, 1)");

  auto r = Quodra({"destroy", "-c", "main.qd", "--backup-first", "--auto-approve"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(testing::WithoutRecords(r.out), HasSubstr("✅ Backups created successfully\n"));
  // The backslashes make the underscores in LIKE literal, so only quodra_backup_ names match.
  auto backups = check_->Query(
      "SELECT table_name FROM information_schema.tables WHERE table_name LIKE 'quodra\\_backup\\_%' "
      "ORDER BY table_name");
  ASSERT_EQ(backups.size(), 2u);
  // ORDER BY table_name puts the customers copy first, which the EndsWith check confirms.
  const std::string customers = backups[0][0], orders = backups[1][0];
  EXPECT_THAT(customers, ::testing::EndsWith("_customers"));
  EXPECT_EQ(check_->Value("SELECT count(*) FROM public." + customers), "2");
  EXPECT_EQ(check_->Value("SELECT customer_id FROM public." + orders), "1");
  EXPECT_THAT(Recorded(), ElementsAre());

  // Every backup name the next minute can give is taken: the copy fails and
  // nothing is dropped.
  check_->Exec("DROP TABLE public." + customers + ", public." + orders);
  Apply();
  const std::time_t now = std::time(nullptr);
  // Sixty tables cover each second from now to now + 59; with now = 1000 they are
  // quodra_backup_1000_orders up to quodra_backup_1059_orders.
  for (std::time_t t = now; t < now + 60; ++t) {
    check_->Exec("CREATE TABLE public.quodra_backup_" + std::to_string(t) + "_orders (x int)");
  }
  auto failed = Quodra({"destroy", "-c", "main.qd", "--backup-first", "--auto-approve"});
  EXPECT_EQ(failed.exitCode, 1) << failed.out << failed.err;
  EXPECT_THAT(testing::ApplicationError(failed.out),
              HasSubstr("failed to create backups: failed to back up postgres_table.orders: "));
  // The failed copy leaves all four resources in the state, and the two checks below find the
  // index and view still on the server.
  EXPECT_THAT(Recorded(), ElementsAre("postgres_index.orders_customer", "postgres_table.customers",
                                      "postgres_table.orders", "postgres_view.customer_emails"));
  EXPECT_EQ(check_->Value("SELECT count(*) FROM pg_indexes WHERE indexname = 'orders_customer'"), "1");
  EXPECT_EQ(check_->Value("SELECT count(*) FROM information_schema.views WHERE table_name = "
                          "'customer_emails'"), "1");
}

}  // namespace
}  // namespace quodra
