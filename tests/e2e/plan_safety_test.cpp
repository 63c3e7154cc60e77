// What `plan` and `apply` refuse, through the real binary with the SQLite
// plug-in on PATH: SQL smuggled through identifiers and fragments, resource
// types the planner does not read, plan files written over project files,
// and changes SQLite cannot run. Every refused run leaves the database and
// the stored state exactly as they were. The SQL fragments are also tried
// against the PostgreSQL test server, whose quoting differs.
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "postgres/pg_test_support.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/process_table.h"
#include "support/sqlite_db.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;

// The file's content, or `absent` when it cannot be read.
std::string FileText(const std::string& path, const std::string& absent) {
  auto text = base::ReadFile(path);
  return text.ok() ? *text : absent;
}
using ::testing::HasSubstr;
using ::testing::Not;
using testing::pg::ScratchDatabase;
using testing::pg::ScratchDatabase;

// Write puts this block ahead of every project, so all postgres_* resources below are planned and
// applied through the SQLite plug-in against work/app.db.
constexpr char kProvider[] = R"qd(
provider "sqlite" "main" {
  database = "app.db"
}
)qd";

// Two tables with rows, an index and a view: what the attacks below aim at.
constexpr char kShop[] = R"qd(
resource "postgres_table" "customers" {
  column "id" {
    type        = "INTEGER"
    primary_key = true
  }
  column "email" {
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
  column "note" {
    type = "TEXT"
  }
}
resource "postgres_index" "orders_customer" {
  table   = "orders"
  columns = ["customer_id"]
}
resource "postgres_view" "customer_emails" {
  definition = "SELECT email FROM customers"
}
)qd";

// The error of the run's "application error" record.
std::string ApplicationError(const std::string& out) {
  // stdout holds one JSON record per line. Parsing with exceptions off turns a non-JSON line into
  // a discarded value, which fails is_object and is skipped. If several records match, the last
  // one's error wins; with none, the result is empty.
  std::istringstream lines(out);
  std::string line;
  std::string error;
  while (std::getline(lines, line)) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object() && record.value("msg", "") == "application error") {
      error = record.value("error", "");
    }
  }
  return error;
}

// Only the first occurrence is replaced. A missing `from` records a test failure but returns the
// text unchanged, so a loop of cases goes on to the next one.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class PlanSafetyTest : public ::testing::Test {
 protected:
  // The plug-in sandbox is built per test, so runs in different tests share no files or state.
  PlanSafetyTest() {
    options_ = testing::PluginSandbox(root_, {"quodra-provider-sqlite"});
  }

  // work/ is the runs' directory, so app.db and .quodra/ land there.
  std::string In(const std::string& name) const { return root_ / ("work/" + name); }

  // The provider block always comes first, followed by the resources given.
  void Write(const std::string& resources) { root_.Write("work/main.qd", kProvider + resources); }

  testing::RunResult Quodra(const std::vector<std::string>& args) {
    auto r = testing::RunQuodra(args, options_);
    EXPECT_TRUE(testing::ProcessesRunning(root_.path().string()).empty())
        << "a plug-in outlived: quodra " << ::testing::PrintToString(args);
    return r;
  }
  testing::RunResult Apply() { return Quodra({"apply", "-c", "main.qd", "--auto-approve"}); }
  testing::RunResult Plan() { return Quodra({"plan", "-c", "main.qd"}); }

  // Applies the shop and puts a row in each table.
  void ApplyShop() {
    // The rows are inserted straight through SQLite, not through quodra, so that a refused run
    // that dropped a table or deleted rows shows up as a changed Snapshot.
    Write(kShop);
    auto r = Apply();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(In("app.db").c_str(), &db), SQLITE_OK);
    const int rc = sqlite3_exec(db,
                                "INSERT INTO customers VALUES (1, 'a@example.com'); "
                                "INSERT INTO orders VALUES (1, 1, 'first');",
                                nullptr, nullptr, nullptr);
    // The handle is closed before the result is asserted, so a failed insert still releases the
    // database file before the next run opens it.
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK);
  }

  // The database's schema and rows and the stored state's text, to compare
  // before and after a refused run.
  struct Snapshot {
    std::vector<std::string> schema;
    std::vector<std::string> rows;
    std::string state;
    bool operator==(const Snapshot&) const = default;
  };
  // Without app.db, schema and rows stay empty, and a missing state file reads as "", so "nothing
  // existed" compares equal before and after. sqlite_master is ordered by name to keep the
  // comparison stable; the row query tags customers with 'c' and orders with 'o'.
  Snapshot Take() const {
    Snapshot s;
    if (fs::exists(In("app.db"))) {
      s.schema = testing::SQLiteRows(In("app.db"),
                                     "SELECT type, name, sql FROM sqlite_master ORDER BY name");
      s.rows = testing::SQLiteRows(
          In("app.db"), "SELECT 'c', id, email FROM customers UNION ALL SELECT 'o', id, note "
                        "FROM orders");
    }
    s.state = FileText(In(".quodra/terraform.tfstate"), "");
    return s;
  }

  // Runs `args` (default: apply), which must fail with an error holding
  // `message` and change nothing; returns the error.
  std::string ExpectRefused(const std::string& message, std::vector<std::string> args = {}) {
    // An empty argument list stands for apply with auto-approve, so the callers' plan checks pass
    // their own arguments.
    if (args.empty()) args = {"apply", "-c", "main.qd", "--auto-approve"};
    const Snapshot before = Take();
    auto r = Quodra(args);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    // Only the "application error" record is matched, not the whole output, so the message has to
    // come from the run's final error.
    const std::string error = ApplicationError(r.out);
    EXPECT_THAT(error, HasSubstr(message)) << r.out << r.err;
    // The database and state are read again after the run; any difference in schema, rows or state
    // text fails here.
    EXPECT_TRUE(Take() == before) << "the refused run changed the database or the state";
    return error;
  }

  testing::TempDir root_;
  testing::RunOptions options_;
};

// A column entry that closes the index's column list would run its own
// statements; names are quoted and everything else must be one expression.
TEST_F(PlanSafetyTest, IndexColumnEntriesCannotEndTheStatement) {
  ApplyShop();
  // Four shapes: closing the bracket and starting a new statement, closing and reopening a bracket
  // so the brackets still balance, two names packed into one entry, and a quoted name followed by
  // a bracket. Each is tried with apply and with plan.
  for (const std::string entry :
       {"customer_id) ; DROP TABLE customers; --", "customer_id); DELETE FROM orders; SELECT (1",
        "note, customer_id", "\\\"note\\\"); DROP TABLE customers; --"}) {
    Write(std::string(kShop) + "resource \"postgres_index\" \"i2\" {\n  table = \"orders\"\n" +
          "  columns = [\"" + entry + "\"]\n}\n");
    // The apply check includes the "(read as sqlite SQL)" dialect tag; the plan check matches only
    // the part naming the resource and attribute.
    ExpectRefused("invalid columns entry of postgres_index i2 (read as sqlite SQL): ");
    ExpectRefused("invalid columns entry of postgres_index i2", {"plan", "-c", "main.qd"});
  }
}

// Plain names are identifiers: a reserved word works as a column of an
// index, and expressions and orderings stay the user's SQL.
TEST_F(PlanSafetyTest, IndexColumnsNamedLikeKeyWordsAndExpressions) {
  // "order" is a reserved word. It is used both as a table column with an inline index and, in the
  // separate index, as an already-quoted identifier beside an expression and an ordering.
  Write(R"qd(
resource "postgres_table" "events" {
  column "order" {
    type = "INTEGER"
  }
  column "email" {
    type = "TEXT"
  }
  index "events_order" {
    columns = ["order"]
  }
}
resource "postgres_index" "events_email" {
  table   = "events"
  columns = ["lower(email)", "email DESC", "\"order\""]
}
)qd");
  auto r = Apply();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // rtrim with char(10) strips trailing newlines from the stored SQL. The expected text shows the
  // plain name quoted, while lower(email), email DESC and the user's "order" pass through as
  // written.
  EXPECT_THAT(testing::SQLiteRows(In("app.db"),
                                  "SELECT rtrim(sql, char(10)) FROM sqlite_master WHERE type = 'index' "
                                  "ORDER BY name"),
              ::testing::ElementsAre(
                  "CREATE INDEX events_email ON events (lower(email), email DESC, \"order\")",
                  "CREATE INDEX events_order ON events (\"order\")"));
  // A second plan reporting no changes shows that the indexes read back from the database match
  // their declarations.
  EXPECT_THAT(Plan().out, HasSubstr("Plan: 0 to create, 0 to update, 0 to destroy"));
}

// Every attribute that is SQL by design is checked as one piece of its
// statement; the error names the resource and the attribute.
TEST_F(PlanSafetyTest, SQLFragmentsCannotSmuggleStatements) {
  ApplyShop();
  struct Case {
    std::string from, to, message;
  };
  const Case cases[] = {
      {"definition = \"SELECT email FROM customers\"",
       "definition = \"SELECT 1 AS x; DROP TABLE customers\"",
       "invalid definition of postgres_view customer_emails (read as sqlite SQL): ';' at "
       "offset 13 would end the statement"},
      {"definition = \"SELECT email FROM customers\"",
       "definition = \"DELETE FROM orders RETURNING id\"",
       "a view definition must begin with SELECT, WITH or VALUES"},
      {"definition = \"SELECT email FROM customers\"",
       "definition = \"SELECT email FROM customers) ; DROP TABLE orders; SELECT (1\"",
       "closes a bracket the fragment did not open"},
      {"    type = \"TEXT\"\n  }\n}\nresource \"postgres_table\" \"orders\"",
       "    type = \"TEXT\"\n    default = \"'x'; DROP TABLE orders; --\"\n  }\n}\nresource "
       "\"postgres_table\" \"orders\"",
       "invalid default of column \"email\" of postgres_table customers"},
      {"type = \"TEXT\"\n  }\n}\nresource \"postgres_index\"",
       "type = \"TEXT, evil TEXT\"\n  }\n}\nresource \"postgres_index\"",
       "invalid type of column \"note\" of postgres_table orders (read as sqlite SQL): ',' at "
       "offset 4 stands outside brackets"},
      {"columns = [\"customer_id\"]", "columns = [\"customer_id\"]\n  where = \"1 = 1 /* open\"",
       "invalid where of postgres_index orders_customer (read as sqlite SQL): block comment at "
       "offset 6 is not closed"},
      {"columns = [\"customer_id\"]", "columns = [\"customer_id\"]\n  where = \"note = 'it''s' --\"",
       "line comment at offset 15 runs to the end of the fragment"},
  };
  // The anchors for the default and type cases include the text that follows: the TEXT column
  // before the orders resource is customers.email, and the one before the index resource is
  // orders.note.
  for (const Case& c : cases) {
    Write(Replace(kShop, c.from, c.to));
    ExpectRefused(c.message);
  }

  // A view definition may end in one ";".
  Write(Replace(kShop, "SELECT email FROM customers", "SELECT email FROM customers;  "));
  auto r = Plan();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Plan: 0 to create, 0 to update, 0 to destroy"));
}

// A misspelt or foreign type would leave the object it declares unread, so
// the plan would drop it.
TEST_F(PlanSafetyTest, UnknownResourceTypesFailThePlan) {
  ApplyShop();
  // Near-misses of postgres_table carry a "did you mean" hint; postgres_sequence and sqlite_table
  // get none. EndsWith checks that nothing follows each expected message, so a hint for those two
  // would fail.
  const std::pair<std::string, std::string> cases[] = {
      {"postgres_tabel", "unknown resource type \"postgres_tabel\" (did you mean "
                         "\"postgres_table\"?)"},
      {"postgre_table", "unknown resource type \"postgre_table\" (did you mean "
                        "\"postgres_table\"?)"},
      {"postgres_tables", "(did you mean \"postgres_table\"?)"},
      {"postgres_sequence", "unknown resource type \"postgres_sequence\""},
      {"sqlite_table", "unknown resource type \"sqlite_table\""},
  };
  for (const auto& [type, message] : cases) {
    Write(Replace(kShop, "resource \"postgres_table\" \"customers\"",
                  "resource \"" + type + "\" \"customers\""));
    // Both plan and apply are refused, and each leaves the snapshot unchanged.
    EXPECT_THAT(ExpectRefused(message, {"plan", "-c", "main.qd"}), ::testing::EndsWith(message));
    EXPECT_THAT(ExpectRefused(message), ::testing::EndsWith(message));
  }

  // Another provider's resources are left out, and named.
  Write(std::string(kShop) + R"qd(
resource "kafka_topic" "events" {
  partitions = 3
}
create "mysql_table" "legacy" {
}
)qd");
  auto r = Plan();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Plan: 0 to create, 0 to update, 0 to destroy"));
  std::smatch warning;
  // [^\n]* keeps the match inside one log line, so the WARN level and the "other providers" text
  // must sit in the same record.
  ASSERT_TRUE(std::regex_search(r.out, warning, std::regex(R"(\{[^\n]*"level":"WARN"[^\n]*other providers[^\n]*)")))
      << r.out;
  EXPECT_THAT(warning.str(), HasSubstr(R"("resources":["kafka_topic.events","mysql_table.legacy"])"));
}

TEST_F(PlanSafetyTest, PlanOutWritesOnlyPlanFiles) {
  ApplyShop();
  // These files and links exist before the cases run: a variables file, a user's notes file, and
  // two symlinks into .quodra, one to the directory and one to the state file.
  root_.Write("work/quodra.qdvars.json", "{\"region\": \"eu\"}\n");
  root_.Write("work/notes.txt", "my notes\n");
  fs::create_symlink(".quodra", In("state-dir"));
  fs::create_symlink(".quodra/terraform.tfstate", In("state-link"));
  struct Case {
    std::string out, message;
  };
  // Configuration names are refused whether or not they exist (other.hcl never does). Existing
  // files that are not plans are refused by name. Paths into .quodra are refused both directly and
  // through either symlink.
  const Case cases[] = {
      {"main.qd", "refusing to write the plan over a configuration file: main.qd"},
      {"other.hcl", "refusing to write the plan over a configuration file"},
      {"quodra.qdvars.json", "refusing to write the plan over a configuration file"},
      {"app.db", "refusing to overwrite app.db: it exists and is not a plan file"},
      {"notes.txt", "refusing to overwrite notes.txt"},
      {".quodra/terraform.tfstate", "refusing to write the plan inside .quodra/"},
      {".quodra/new-plan.json", "refusing to write the plan inside .quodra/"},
      {"state-dir/plan.json", "refusing to write the plan inside .quodra/"},
      {"state-link", "refusing to write the plan inside .quodra/"},
  };
  for (const Case& c : cases) {
    for (const char* format : {"json", "text"}) {
      // "<absent>" stands for a missing file, so the check also catches a refused run that created
      // the file.
      const auto before = FileText(In(c.out), "<absent>");
      ExpectRefused(c.message, {"plan", "-c", "main.qd", "--format", format, "--out", c.out});
      EXPECT_EQ(FileText(In(c.out), "<absent>"), before) << c.out;
    }
  }
  // The refused runs created neither of these files.
  EXPECT_FALSE(fs::exists(In("other.hcl")));
  EXPECT_FALSE(fs::exists(In(".quodra/new-plan.json")));

  // Plans this tool wrote are written again, in either format.
  for (const char* format : {"text", "table", "json", "text"}) {
    for (const char* out : {"my-plan.tfplan", "p.json"}) {
      auto r = Quodra({"plan", "-c", "main.qd", "--format", format, "--out", out});
      EXPECT_EQ(r.exitCode, 0) << format << " " << out << r.out << r.err;
    }
  }
  EXPECT_THAT(FileText(In("my-plan.tfplan"), ""),
              ::testing::StartsWith("Plan: 0 to create, 0 to update, 0 to destroy\n"));
}

// SQLite has no ALTER COLUMN and restricts ADD and DROP COLUMN; such a
// change is refused when planned, before anything runs.
TEST_F(PlanSafetyTest, ChangesSQLiteCannotRunAreRefused) {
  ApplyShop();
  // The orders.note block, used as an anchor to insert new columns right after it.
  const std::string noteColumn = "  column \"note\" {\n    type = \"TEXT\"\n  }\n";
  // In order: note's type becomes INTEGER, note gains a default, then columns are added after note
  // that are NOT NULL without a default, UNIQUE, or defaulting to CURRENT_TIMESTAMP, and finally
  // customer_id is removed while orders_customer still indexes it.
  const std::pair<std::string, std::string> cases[] = {
      {Replace(kShop, "type = \"TEXT\"\n  }\n}\nresource \"postgres_index\"",
               "type = \"INTEGER\"\n  }\n}\nresource \"postgres_index\""),
       "cannot run on sqlite: SQLite has no ALTER COLUMN"},
      {Replace(kShop, "type = \"TEXT\"\n  }\n}\nresource \"postgres_index\"",
               "type = \"TEXT\"\n    default = \"'-'\"\n  }\n}\nresource \"postgres_index\""),
       "SQLite has no ALTER COLUMN"},
      {Replace(kShop, noteColumn,
               noteColumn + "  column \"code\" {\n    type = \"TEXT\"\n    nullable = false\n  }\n"),
       "SQLite cannot add a NOT NULL column without a default other than NULL"},
      {Replace(kShop, noteColumn,
               noteColumn + "  column \"code\" {\n    type = \"TEXT\"\n    unique = true\n  }\n"),
       "SQLite cannot add a UNIQUE column"},
      {Replace(kShop, noteColumn,
               noteColumn + "  column \"at\" {\n    type = \"TEXT\"\n    default = "
                            "\"CURRENT_TIMESTAMP\"\n  }\n"),
       "SQLite can add a column only with a constant default (a number, a string, NULL, TRUE or "
       "FALSE), not CURRENT_TIMESTAMP"},
      {Replace(kShop, "  column \"customer_id\" {\n    type = \"INTEGER\"\n  }\n", ""),
       "SQLite cannot drop a column that an index uses (index orders_customer)"},
  };
  for (const auto& [project, message] : cases) {
    Write(project);
    ExpectRefused(message, {"plan", "-c", "main.qd"});
    ExpectRefused(message);
  }

  // What SQLite can run is planned and applied: a nullable column with a
  // constant default, and a dropped column once its index goes too.
  Write(Replace(Replace(kShop, noteColumn,
                        noteColumn + "  column \"qty\" {\n    type = \"INTEGER\"\n    nullable = "
                                     "false\n    default = \"-1\"\n  }\n"),
                "resource \"postgres_index\" \"orders_customer\" {\n  table   = \"orders\"\n  "
                "columns = [\"customer_id\"]\n}\n",
                ""));
  auto r = Apply();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(testing::SQLiteRows(In("app.db"), "SELECT id, qty FROM orders"),
              ::testing::ElementsAre("1|-1"));
}

// A plan file holding a change SQLite cannot run (written by hand, or by
// another version) is refused by apply before any change runs.
TEST_F(PlanSafetyTest, ApplyRefusesAPlanFileSQLiteCannotRun) {
  ApplyShop();
  // An added table gives the plan a real change. changes[0] serves as a template, so the hand-made
  // change below keeps every field a loaded plan carries and only its identity, type, SQL and
  // desired column are replaced.
  Write(Replace(kShop, "resource \"postgres_view\"",
                "resource \"postgres_table\" \"extra\" {\n  column \"id\" {\n    type = "
                "\"INTEGER\"\n  }\n}\nresource \"postgres_view\""));
  auto saved = Quodra({"plan", "-c", "main.qd", "--format", "json", "--out", "p.json"});
  ASSERT_EQ(saved.exitCode, 0) << saved.out << saved.err;
  // value() throws if the file cannot be read, which ends the test.
  nlohmann::json plan = nlohmann::json::parse(base::ReadFile(In("p.json")).value());
  nlohmann::json alter = plan["changes"][0];
  alter["id"] = "alter-note";
  alter["type"] = "UPDATE";
  alter["resource"] = {{"type", "COLUMN"}, {"name", "note"}, {"identifier", ".orders.note"},
                       {"managed", true}};
  alter["action"] = "Alter column note";
  alter["sql"] = {"ALTER TABLE orders ALTER COLUMN note TYPE INTEGER"};
  alter["validation"]["metadata"]["desired"] = {
      {"table", "orders"},
      {"schema", ""},
      {"column", {{"name", "note"}, {"data_type", "INTEGER"}, {"nullable", true}}}};
  plan["changes"].push_back(alter);
  root_.Write("work/p.json", plan.dump(2));
  // The plan file is applied without -c, so the refusal comes from checking the plan's own
  // changes.
  ExpectRefused("change alter-note (Alter column note) cannot run on sqlite: SQLite has no ALTER "
                "COLUMN",
                {"apply", "--plan", "p.json", "--auto-approve"});
}

// An index cannot outlive its table: declared on a table the plan drops or
// on one that exists nowhere, it fails the plan; dropped with its table, it
// leaves the database and the state together.
TEST_F(PlanSafetyTest, DeclaredIndexesNeedTheirTable) {
  ApplyShop();
  const std::string shop = kShop;
  // ordersTable runs from the orders resource up to the index resource, i.e. the whole orders
  // block.
  const auto ordersAt = shop.find("resource \"postgres_table\" \"orders\"");
  const std::string ordersTable =
      shop.substr(ordersAt, shop.find("resource \"postgres_index\"") - ordersAt);
  // The orders table is in the state, so leaving it out makes the plan drop it while
  // orders_customer still points at it.
  Write(Replace(kShop, ordersTable, ""));
  ExpectRefused("index \"orders_customer\" is declared on table \"orders\", which this plan drops",
                {"plan", "-c", "main.qd"});
  ExpectRefused("index \"orders_customer\" is declared on table \"orders\", which this plan drops");

  // A misspelt table that neither the project nor the state holds is refused even though nothing
  // is being dropped.
  Write(Replace(kShop, "table   = \"orders\"", "table   = \"ordres\""));
  ExpectRefused("index \"orders_customer\" is declared on table \"ordres\", which the project "
                "does not declare and the state does not hold");

  // Table and index removed together: both leave the database and the state.
  Write(Replace(Replace(kShop, ordersTable, ""),
                "resource \"postgres_index\" \"orders_customer\" {\n  table   = \"orders\"\n  "
                "columns = [\"customer_id\"]\n}\n",
                ""));
  // With both removed, only customers and the view remain, and the state no longer mentions orders
  // or its index.
  auto r = Apply();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(testing::SQLiteObjects(In("app.db")),
            (std::vector<std::string>{"table customers", "view customer_emails"}));
  const std::string state = FileText(In(".quodra/terraform.tfstate"), "");
  EXPECT_THAT(state, Not(HasSubstr("orders")));
}

// ---- PostgreSQL ----

constexpr char kPgShop[] = R"qd(
resource "postgres_table" "customers" {
  schema = "public"
  column "id" {
    type        = "INTEGER"
    primary_key = true
  }
  column "email" {
    type = "TEXT"
  }
}
resource "postgres_table" "orders" {
  schema = "public"
  column "id" {
    type        = "INTEGER"
    primary_key = true
  }
  column "order" {
    type = "INTEGER"
  }
  column "note" {
    type    = "TEXT"
    default = "$q$it's; fine$q$"
  }
}
resource "postgres_index" "orders_order" {
  schema  = "public"
  table   = "orders"
  columns = ["order", "lower(note)"]
}
resource "postgres_view" "customer_emails" {
  schema     = "public"
  definition = "SELECT email, E'a\\';b' AS tag FROM customers;"
}
)qd";

// check_ is a second connection of the test's own, used to read the catalog and rows independently
// of quodra's runs.
class PlanSafetyPostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUODRA_REQUIRE_PG_SERVER();
    db_ = std::make_unique<ScratchDatabase>(*testing::pg::TestServer());
    check_ = db_->Connect();
    options_ = testing::PluginSandbox(root_, {"quodra-provider-postgres"});
  }

  void Write(const std::string& resources) {
    root_.Write("work/main.qd", testing::pg::ProjectFor(*db_, resources));
  }

  testing::RunResult Quodra(const std::vector<std::string>& args) {
    auto r = testing::RunQuodra(args, options_);
    EXPECT_TRUE(testing::ProcessesRunning((root_.path() / "path").string()).empty());
    return r;
  }
  testing::RunResult Apply() { return Quodra({"apply", "-c", "main.qd", "--auto-approve"}); }

  // The catalog's objects, definitions and rows, and the stored state.
  std::vector<std::string> Snapshot() {
    std::vector<std::string> out;
    // Each row is relkind, name, and for views and indexes their definition, ordered by the whole
    // string, so a changed view or index definition counts as a difference, not only a dropped
    // object.
    for (const auto& row : check_->Query(
             "SELECT c.relkind::text || ' ' || c.relname || ' ' || CASE c.relkind WHEN 'v' THEN "
             "pg_get_viewdef(c.oid) WHEN 'i' THEN pg_get_indexdef(c.oid) ELSE '' END "
             "FROM pg_class c JOIN pg_namespace n ON "
             "n.oid = c.relnamespace WHERE n.nspname = 'public' ORDER BY 1")) {
      out.push_back(row[0]);
    }
    // The customers row count is kept because most cases try to drop that table.
    out.push_back(check_->Value("SELECT count(*) FROM public.customers"));
    out.push_back(FileText(root_ / "work/.quodra/terraform.tfstate", ""));
    return out;
  }

  testing::TempDir root_;
  testing::RunOptions options_;
  std::unique_ptr<ScratchDatabase> db_;
  std::unique_ptr<testing::pg::Connection> check_;
};

TEST_F(PlanSafetyPostgresTest, FragmentsAreOnePieceOfTheirStatement) {
  Write(kPgShop);
  auto applied = Apply();
  ASSERT_EQ(applied.exitCode, 0) << applied.out << applied.err;
  // The reserved word comes back quoted and the expression unchanged in PostgreSQL's own index
  // definition.
  EXPECT_EQ(check_->Value("SELECT indexdef FROM pg_indexes WHERE indexname = 'orders_order'"),
            "CREATE INDEX orders_order ON public.orders USING btree (\"order\", lower(note))");
  check_->Exec("INSERT INTO public.customers (id, email) VALUES (1, 'a@example.com')");
  // The order row omits note, so it gets the dollar-quoted default; the read-back shows the ';'
  // and the quote inside it were stored as text.
  check_->Exec("INSERT INTO public.orders (id) VALUES (1)");
  EXPECT_EQ(check_->Value("SELECT note FROM public.orders"), "it's; fine");
  // The E-string's escaped quote yields a';b, showing the view's fragment is parsed the way
  // PostgreSQL parses it.
  EXPECT_EQ(check_->Value("SELECT tag FROM public.customer_emails"), "a';b");

  struct Case {
    std::string from, to, message;
  };
  // Offsets traced: "note) ;…" puts ')' at 4; in "SELECT 'a\'; …" the string closes at the quote
  // after the backslash, leaving ';' at 11; in "'x', DROP…" the ',' is at 3; in "$q$x$q$; …" the
  // dollar string closes at 6, so ';' is at 7.
  const Case cases[] = {
      {"columns = [\"order\", \"lower(note)\"]",
       "columns = [\"note) ; DROP TABLE public.customers; --\"]",
       "invalid columns entry of postgres_index orders_order (read as postgres SQL): ')' at "
       "offset 4 closes a bracket the fragment did not open"},
      {"SELECT email, E'a\\\\';b' AS tag FROM customers;",
       "SELECT 1 AS x; DROP TABLE public.customers",
       "invalid definition of postgres_view customer_emails (read as postgres SQL): ';' at "
       "offset 13 would end the statement"},
      // A plain string ends at the backslash-quote in PostgreSQL.
      {"SELECT email, E'a\\\\';b' AS tag FROM customers;",
       "SELECT 'a\\\\'; DROP TABLE public.customers; SELECT '' AS x",
       "';' at offset 11 would end the statement"},
      {"$q$it's; fine$q$", "'x', DROP COLUMN email",
       "invalid default of column \"note\" of postgres_table orders (read as postgres SQL): ',' "
       "at offset 3 stands outside brackets"},
      {"$q$it's; fine$q$", "$q$x$q$; DROP TABLE public.customers; SELECT $q$$q$",
       "';' at offset 7 would end the statement"},
  };
  for (const Case& c : cases) {
    // The replacement is inlined with ASSERT_NE, so a missing anchor stops the test instead of
    // applying the unmodified project.
    std::string project = kPgShop;
    const auto at = project.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    project.replace(at, c.from.size(), c.to);
    Write(project);
    const auto before = Snapshot();
    auto r = Apply();
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_THAT(ApplicationError(r.out), HasSubstr(c.message)) << r.out;
    // The comparison covers objects, definitions, customer rows and the state text together.
    EXPECT_EQ(Snapshot(), before) << c.to;
  }
}

}  // namespace
}  // namespace quodra
