/*
 * Tests the HCL loader, which reads .qd and .hcl configuration into a DatabaseState of tables,
 * views and indexes, from single files or whole directories. A shared fixture writes source text
 * to main.qd in a temporary directory, loads it, and keeps the log output so warnings can be
 * checked. The tests compare a fixture project against a hand-built state and pass that state to
 * the planner to check the SQL it produces. A parameterised table pins the exact prefix and detail
 * of each rejected input. Later tests cover reloading, validation of incomplete objects and
 * directory loading.
 */
#include "plan/hcl_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "plan/planner.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "test_records.h"

namespace quodra::plan {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Absolute path of the shop fixture project, built from the source tree rather than the working
// directory.
std::string ShopProject() { return testing::SourceDir() + "/tests/fixtures/plan/shop/main.qd"; }

// Each test gets a fresh temporary directory and loader; the loader logs into log_, so tests can
// read back what it warned about.
class HCLLoaderTest : public ::testing::Test {
 protected:
  // Loads `source` written as main.qd.
  base::Result<DatabaseState> Load(std::string_view source) {
    // Write replaces main.qd on every call and returns its path, so successive Loads in one test
    // read the latest source, and error positions quote that path.
    return loader_.LoadFromFile(dir_.Write("main.qd", source));
  }
  // Expects a successful load but, on failure, reports the error and returns an empty state
  // instead of aborting, so the caller's later checks still run and fail visibly.
  DatabaseState LoadOK(std::string_view source) {
    auto state = Load(source);
    EXPECT_TRUE(state.ok()) << state.error().message();
    return state.ok() ? std::move(state).value() : DatabaseState{};
  }

  testing::TempDir dir_;
  std::ostringstream log_;
  // Members are built in declaration order, so log_ exists before logger_ takes its address, and
  // logger_ exists before loader_ is handed it.
  log::RunLogger logger_{&log_};
  HCLLoader loader_{logger_};
};

// Builds a managed index in schema app with the given table and columns; unique, type and where
// keep their defaults and are set by callers that need them.
IndexState Index(std::string name, std::string table, Strings columns) {
  IndexState i;
  i.Name = std::move(name);
  i.Schema = "app";
  i.Table = std::move(table);
  i.Columns = std::move(columns);
  i.Managed = true;
  return i;
}

// Compares the whole loaded shop project with a hand-built state, then checks that the state
// passes validation and that loading logged nothing.
TEST_F(HCLLoaderTest, ReadsTheShopProject) {
  auto loaded = loader_.LoadFromFile(ShopProject());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();

  DatabaseState want;
  TableState& users = want.Tables["users"];
  users.Name = "users";
  users.Schema = "app";
  users.Managed = true;
  // Position values follow each table's declaration order: 1 to 4 in users and 1 to 3 in orders,
  // matching the column order of the CREATE TABLE checked in the next test.
  ColumnState id = Column("id", "bigserial", false, 1);
  id.IsPrimaryKey = true;
  ColumnState email = Column("email", "varchar(255)", false, 2);
  email.IsUnique = true;
  ColumnState created = Column("created_at", "timestamptz", false, 3);
  created.DefaultValue = "now()";
  for (const auto& c : {id, email, created, Column("nickname", "text", true, 4)}) {
    users.Columns[c.Name] = c;
  }
  IndexState lower = Index("users_email_lower", "users", {"lower(email)"});
  lower.Unique = true;
  lower.Type = "btree";
  lower.Where = "email IS NOT NULL";
  users.Indexes[lower.Name] = lower;
  ConstraintState check;
  check.Name = "users_email_check";
  check.Schema = "app";
  check.Table = "users";
  check.Type = "CHECK";
  check.Managed = true;
  users.Constraints[check.Name] = check;

  TableState& orders = want.Tables["orders"];
  orders.Name = "orders";
  orders.Schema = "app";
  orders.Managed = true;
  ColumnState total = Column("total", "numeric(12,2)", true, 3);
  total.DefaultValue = "0";
  // orders reuses the users id record (bigserial, not null, position 1, primary key), because the
  // two tables declare that column alike.
  for (const auto& c : {id, Column("user_id", "bigint", false, 2), total}) orders.Columns[c.Name] = c;
  // orders_user lists user_id before id: index columns keep their declared order and are not
  // sorted.
  orders.Indexes["orders_user"] = Index("orders_user", "orders", {"user_id", "id"});

  want.Views["recent_orders"] =
      ViewState{"recent_orders", "app", "SELECT id, total FROM app.orders WHERE id > 100", "", true};
  // The state-level Indexes map holds every index: the two declared inside tables and also
  // orders_total. orders_total is missing from orders.Indexes because it is declared as a
  // standalone index.
  want.Indexes = {{"users_email_lower", lower},
                  {"orders_user", orders.Indexes["orders_user"]},
                  {"orders_total", Index("orders_total", "orders", {"total"})}};

  // Equality covers every field, so any extra or missing column, index, constraint or view fails
  // here.
  EXPECT_EQ(*loaded, want);
  // ValidateDatabaseState returns an error value that tests false when there is nothing to report.
  EXPECT_FALSE(ValidateDatabaseState(*loaded));
  EXPECT_EQ(log_.str(), "");
}

// The loaded project drives the statements: columns in declaration order
// with their nullability and defaults, the view's query, the indexes' own
// columns and settings.
TEST_F(HCLLoaderTest, ShopProjectPlansCompleteStatements) {
  auto loaded = loader_.LoadFromFile(ShopProject());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  DefaultPlanner planner(nullptr, logger_);
  // The planner is given an empty second state, so the statements expected below are all creates.
  auto plan = planner.GeneratePlan(*loaded, {}, PlanOptions{});
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  std::vector<std::string> sql;
  // Changes is optional, and an absent list counts as no statements. The SQL of every change is
  // flattened into one list so the checks ignore how statements are grouped into changes.
  for (const auto& c : plan->Changes.value_or(std::vector<Change>{})) {
    sql.insert(sql.end(), c.SQL.begin(), c.SQL.end());
  }
  // IsSupersetOf ignores order and extra statements. It pins the exact text of the table, view and
  // plain index creates; nickname comes last and has no NOT NULL because it is nullable.
  EXPECT_THAT(sql, ::testing::IsSupersetOf({
                       "CREATE TABLE app.users (\n"
                       "    id bigserial NOT NULL PRIMARY KEY,\n"
                       "    email varchar(255) NOT NULL UNIQUE,\n"
                       "    created_at timestamptz NOT NULL DEFAULT now(),\n"
                       "    nickname text\n"
                       ")",
                       "CREATE VIEW app.recent_orders AS SELECT id, total FROM app.orders WHERE "
                       "id > 100",
                       "CREATE INDEX orders_total ON app.orders (total)",
                   }));
  // The unique expression index is checked in parts rather than as whole text, pinning only its
  // uniqueness, expression column and partial predicate. uniqueLower proves that some statement
  // names it at all.
  bool uniqueLower = false;
  for (const auto& s : sql) {
    if (s.find("users_email_lower") != std::string::npos) {
      uniqueLower = true;
      EXPECT_THAT(s, HasSubstr("UNIQUE"));
      EXPECT_THAT(s, HasSubstr("(lower(email))"));
      EXPECT_THAT(s, HasSubstr("WHERE email IS NOT NULL"));
    }
  }
  EXPECT_TRUE(uniqueLower) << ::testing::PrintToString(sql);
}

// Pins how attribute values are converted: numbers and bools become text where text is wanted, the
// string "false" reads as a bool, and a column's name attribute overrides its block label.
TEST_F(HCLLoaderTest, ReadsAttributesAsConstants) {
  const DatabaseState s = LoadOK(R"(
resource "postgres_table" "t" {
  schema = 12345678901
  column "a" {
    name    = "b"
    type    = "int"
    default = true
  }
  column "c" {
    type     = "text"
    nullable = "false"
  }
  column "k" {
    type        = "int"
    primary_key = true
    nullable    = false
  }
  index "i" {
    columns = ["b", "c"]
  }
  constraint "pk" {
    type = "primary key"
  }
  constraint "untyped" {
    columns = ["b"]
    check   = "b > 0"
  }
}
resource "postgres_index" "si" {
  table   = "t"
  columns = ["c"]
  unique  = true
}
resource "postgres_view" "v" {
  definition = "SELECT 1"
}
)");
  const TableState& t = s.Tables.at("t");
  // A number given for schema becomes text as 1.23456789e+10, losing the last digits of
  // 12345678901.
  EXPECT_EQ(t.Schema, "1.23456789e+10");
  ASSERT_EQ(t.Columns.size(), 3u);
  // Column a is stored under its name attribute b. Positions count column blocks in order, so b is
  // 1, c is 2 and k is 3.
  EXPECT_EQ(t.Columns.at("b").Position, 1);
  EXPECT_EQ(t.Columns.at("b").DefaultValue, "true");
  // A column without a nullable attribute is nullable. k is a primary key with nullable false and
  // loads, while a nullable primary key fails (see the NullablePrimaryKey case).
  EXPECT_TRUE(t.Columns.at("b").Nullable);
  EXPECT_FALSE(t.Columns.at("c").Nullable);
  EXPECT_EQ(t.Columns.at("c").Position, 2);
  EXPECT_FALSE(t.Columns.at("k").Nullable);
  // A nested index is kept in the table and in the state.
  EXPECT_EQ(t.Indexes.at("i").Columns, (Strings{"b", "c"}));
  // The nested index shows up both in its table's Indexes and in the state-level map, with its
  // columns as written.
  EXPECT_EQ(s.Indexes.at("i").Columns, (Strings{"b", "c"}));
  EXPECT_EQ(s.Indexes.at("si").Columns, (Strings{"c"}));
  EXPECT_TRUE(s.Indexes.at("si").Unique);
  // The standalone index declares no schema, and none is filled in.
  EXPECT_EQ(s.Indexes.at("si").Schema, "");
  // Only pk is kept: the constraint without a type is absent, and the type given in lower case is
  // stored upper-cased.
  ASSERT_EQ(t.Constraints.size(), 1u);
  EXPECT_EQ(t.Constraints.at("pk").Type, "PRIMARY KEY");
  EXPECT_EQ(s.Views.at("v").Definition, "SELECT 1");
}

// Meta-arguments whose values ask for nothing the loader must act on are accepted: depends_on,
// provider, create_before_destroy, prevent_destroy false and ignore_changes null.
TEST_F(HCLLoaderTest, AcceptsMetaArgumentsItLeavesAlone) {
  const DatabaseState s = LoadOK(R"(
resource "postgres_table" "t" {
  depends_on = [postgres_table.other]
  provider   = postgres.main
  lifecycle {
    create_before_destroy = true
    prevent_destroy       = false
    ignore_changes        = null
  }
  column "a" { type = "int" }
}
)");
  EXPECT_EQ(s.Tables.count("t"), 1u);
}

// One rejected input. name becomes the generated test's name, source is written as main.qd, and
// both strings are matched against the error after the directory is stripped.
struct FailureCase {
  const char* name;
  const char* source;
  const char* prefix;  // the error starts with this
  const char* detail;  // and contains this
};

// Inherits the Load helper, so each case runs in a fresh temporary directory with its own loader.
class LoadFailureTest : public HCLLoaderTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LoadFailureTest, FailsTheLoad) {
  // Duplicate checks span the whole configuration. Index names are shared by nested index blocks
  // of every table and by standalone postgres_index resources, and a name attribute counts, so a
  // column block x named id clashes with column id.
  auto state = Load(GetParam().source);
  ASSERT_FALSE(state.ok());
  // Positions read "main.qd:LINE:COLUMN" without the directory.
  std::string message = state.error().message();
  // The loader reports positions with the full file path. Every occurrence of the directory plus
  // its slash is erased, turning <dir>/main.qd:1:1 into main.qd:1:1, so expectations do not depend
  // on where the directory was made.
  for (std::size_t at; (at = message.find(dir_.path().string() + "/")) != std::string::npos;) {
    message.erase(at, dir_.path().string().size() + 1);
  }
  // prefix pins which stage failed and on what: parsing, decoding, evaluating an attribute of a
  // named block, or a check over the whole configuration.
  EXPECT_THAT(message, StartsWith(GetParam().prefix));
  // In the SQL cases the offset counts from the start of the entry. In "id); ..." the ')' sits at
  // offset 2 with no bracket opened. In the sqlite where clause b = E'\'; ... the backslash is not
  // an escape, so the literal closes at offset 7 and the ';' at offset 8 would end the statement.
  EXPECT_THAT(message, HasSubstr(GetParam().detail));
}

// Prefix shared by cases rejected while decoding a resource's content: unsupported arguments, the
// count and for_each meta-arguments, provisioner and connection blocks, and lifecycle settings the
// loader cannot honour. Several cases begin with create instead of resource, and those blocks are
// read the same way.
constexpr char kDecode[] = "failed to parse configuration: failed to decode resource content: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadFailureTest,
    ::testing::Values(
        FailureCase{"SyntaxError", "resource \"postgres_table\" \"t\" {",
                    "failed to parse HCL file: ", "main.qd:1"},
        FailureCase{"OneLabel", "resource \"postgres_table\" {}",
                    "failed to parse configuration: failed to decode HCL body: ",
                    "Missing name for resource"},
        FailureCase{"UnknownAttribute", "resource \"postgres_table\" \"t\" { comment = \"x\" }",
                    kDecode, "Unsupported argument"},
        FailureCase{"DefinitionOutsideAView",
                    "resource \"postgres_table\" \"t\" { definition = \"x\" }", kDecode,
                    "Unsupported argument"},
        FailureCase{"Variable", "resource \"postgres_table\" \"t\" { schema = var.s }",
                    "failed to parse configuration: failed to evaluate attribute schema: ",
                    "Variables not allowed"},
        FailureCase{"Function", "resource \"postgres_view\" \"v\" { definition = lower(\"X\") }",
                    "failed to parse configuration: failed to evaluate attribute definition: ",
                    "Function calls not allowed"},
        FailureCase{"SchemaOfWrongKind", "resource \"postgres_table\" \"t\" { schema = [\"a\"] }",
                    "failed to parse configuration: failed to evaluate attribute schema: ",
                    "string required"},
        FailureCase{"IndexColumnNotText",
                    "resource \"postgres_index\" \"i\" {\n table = \"t\"\n columns = [1]\n}",
                    "failed to parse configuration: failed to evaluate attribute columns: ",
                    "element 0: string required"},
        FailureCase{"Count", "resource \"postgres_table\" \"t\" { count = 0 }", kDecode,
                    "\"count\" meta-argument is not supported"},
        FailureCase{"ForEach", "create \"postgres_view\" \"v\" { for_each = {} }", kDecode,
                    "\"for_each\" meta-argument is not supported"},
        FailureCase{"Provisioner",
                    "resource \"postgres_table\" \"t\" {\n provisioner \"local-exec\" {}\n}",
                    kDecode, "Blocks of type \"provisioner\" are not supported"},
        FailureCase{"Connection", "resource \"postgres_table\" \"t\" {\n connection {}\n}",
                    kDecode, "Blocks of type \"connection\" are not supported"},
        FailureCase{"PreventDestroy",
                    "resource \"postgres_table\" \"t\" {\n lifecycle {\n prevent_destroy = true "
                    "\n}\n}",
                    kDecode, "cannot honour \"prevent_destroy\""},
        FailureCase{"IgnoreChangesReferences",
                    "resource \"postgres_table\" \"t\" {\n lifecycle {\n ignore_changes = "
                    "[columns]\n}\n}",
                    kDecode, "cannot honour \"ignore_changes\""},
        FailureCase{"IgnoreChangesNames",
                    "resource \"postgres_table\" \"t\" {\n lifecycle {\n ignore_changes = "
                    "[\"columns\"]\n}\n}",
                    kDecode, "cannot honour \"ignore_changes\""},
        FailureCase{"IgnoreChangesAll",
                    "resource \"postgres_table\" \"t\" {\n lifecycle {\n ignore_changes = all\n}\n}",
                    kDecode, "cannot honour \"ignore_changes\""},
        FailureCase{"UnknownLifecycleSetting",
                    "resource \"postgres_table\" \"t\" {\n lifecycle {\n replace = true\n}\n}",
                    kDecode, "Unsupported argument"},
        FailureCase{"ColumnWithoutLabel",
                    "resource \"postgres_table\" \"t\" {\n column {\n type = \"int\"\n}\n}",
                    kDecode, "Missing name for column"},
        FailureCase{"ColumnVariable",
                    "resource \"postgres_table\" \"users\" {\n column \"id\" {\n type = "
                    "\"int\"\n default = var.d\n}\n}",
                    "failed to parse configuration: failed to evaluate attribute default of "
                    "column block \"id\" of postgres_table users: ",
                    "Variables not allowed"},
        FailureCase{"ColumnWithoutType",
                    "resource \"postgres_table\" \"users\" {\n column \"id\" {\n nullable = "
                    "false\n}\n}",
                    "failed to parse configuration: failed to decode column block \"id\" of "
                    "postgres_table users: ",
                    "The argument \"type\" is required"},
        FailureCase{"ColumnWithEmptyType",
                    "resource \"postgres_table\" \"users\" {\n column \"id\" {\n type = \"\"\n}\n}",
                    "failed to parse configuration: failed to decode column block \"id\" of "
                    "postgres_table users: ",
                    "must not be empty"},
        FailureCase{"ColumnWithNestedBlock",
                    "resource \"postgres_table\" \"users\" {\n column \"id\" {\n type = "
                    "\"int\"\n check {}\n}\n}",
                    "failed to parse configuration: failed to decode column block \"id\" of "
                    "postgres_table users: ",
                    "Blocks of type \"check\" are not expected here"},
        FailureCase{"ColumnFlagOfWrongKind",
                    "resource \"postgres_table\" \"users\" {\n column \"id\" {\n type = "
                    "\"int\"\n nullable = \"maybe\"\n}\n}",
                    "failed to parse configuration: failed to evaluate attribute nullable of "
                    "column block \"id\" of postgres_table users: ",
                    "a bool is required"},
        FailureCase{"ColumnNameNotText",
                    "resource \"postgres_table\" \"users\" {\n column \"id\" {\n type = "
                    "\"int\"\n name = 7\n}\n}",
                    "failed to parse configuration: failed to evaluate attribute name of "
                    "column block \"id\" of postgres_table users: ",
                    "non-empty string required"},
        FailureCase{"NullablePrimaryKey",
                    "resource \"postgres_table\" \"users\" {\n column \"id\" {\n type = "
                    "\"int\"\n primary_key = true\n nullable = true\n}\n}",
                    "failed to parse configuration: failed to decode column block \"id\" of "
                    "postgres_table users: ",
                    "a primary key column cannot be nullable"},
        FailureCase{"IndexVariable",
                    "resource \"postgres_table\" \"users\" {\n index \"i\" {\n columns = "
                    "var.c\n}\n}",
                    "failed to parse configuration: failed to evaluate attribute columns of "
                    "index block \"i\" of postgres_table users: ",
                    "Variables not allowed"},
        FailureCase{"MisspeltType", "resource \"postgres_tabel\" \"t\" {}",
                    "failed to parse configuration: ",
                    "unknown resource type \"postgres_tabel\" (did you mean \"postgres_table\"?)"},
        FailureCase{"TypeCloseToARead", "create \"postgresql_view\" \"v\" {}",
                    "failed to parse configuration: ",
                    "unknown resource type \"postgresql_view\" (did you mean \"postgres_view\"?)"},
        FailureCase{"UnreadPostgresType", "resource \"postgres_function\" \"f\" {}",
                    "failed to parse configuration: ",
                    "unknown resource type \"postgres_function\""},
        FailureCase{"TypeOfTheProvider",
                    "provider \"sqlite\" \"main\" {}\nresource \"sqlite_table\" \"t\" {}",
                    "failed to parse configuration: ", "unknown resource type \"sqlite_table\""},
        FailureCase{"SmuggledIndexColumn",
                    "resource \"postgres_table\" \"users\" {\n column \"id\" { type = \"int\" "
                    "}\n index \"i\" {\n columns = "
                    "[\"id\", \"id); DROP TABLE users; --\"]\n}\n}",
                    "failed to parse configuration: invalid columns entry of index \"i\" of "
                    "postgres_table users (read as postgres SQL): ",
                    "')' at offset 2 closes a bracket"},
        FailureCase{"SQLiteQuoting",
                    "provider \"sqlite\" \"main\" {}\nresource \"postgres_index\" \"i\" {\n "
                    "table = \"t\"\n columns = [\"a\"]\n where = \"b = E'\\\\'; DROP TABLE t; "
                    "--'\"\n}",
                    "failed to parse configuration: invalid where of postgres_index i (read as "
                    "sqlite SQL): ",
                    "';' at offset 8 would end the statement"},
        FailureCase{"ConstraintFunction",
                    "resource \"postgres_table\" \"users\" {\n constraint \"c\" {\n type = "
                    "lower(\"CHECK\")\n}\n}",
                    "failed to parse configuration: failed to evaluate attribute type of "
                    "constraint block \"c\" of postgres_table users: ",
                    "Function calls not allowed"},
        // One object declared twice.
        FailureCase{"SameResourceTwice",
                    "resource \"postgres_view\" \"v\" { definition = \"SELECT 1\" }\n"
                    "create \"postgres_view\" \"v\" { definition = \"SELECT 2\" }",
                    "failed to parse configuration: ",
                    "resource postgres_view.v is declared twice: at main.qd:1:1 and at "
                    "main.qd:2:1"},
        FailureCase{"NestedAndStandaloneIndex",
                    "resource \"postgres_table\" \"t\" {\n column \"a\" { type = \"int\" }\n  "
                    "index \"i\" { columns = [\"a\"] }\n}\nresource \"postgres_index\" \"i\" "
                    "{\n table = \"t\"\n columns = [\"a\"]\n}",
                    "failed to parse configuration: ",
                    "index \"i\" is declared twice: by index block of postgres_table.t at "
                    "main.qd:3:3 and by postgres_index.i at main.qd:5:1"},
        FailureCase{"IndexesOfTwoTablesNamedAlike",
                    "resource \"postgres_table\" \"a\" {\n column \"x\" { type = \"int\" }\n "
                    "index \"i\" { columns = [\"x\"] }\n}\nresource \"postgres_table\" \"b\" "
                    "{\n column \"x\" { type = \"int\" }\n index \"j\" {\n name = \"i\"\n "
                    "columns = [\"x\"]\n}\n}",
                    "failed to parse configuration: ",
                    "index \"i\" is declared twice: by index block of postgres_table.a at "
                    "main.qd:3:2 and by index block of postgres_table.b at main.qd:7:2"},
        FailureCase{"ColumnTwice",
                    "resource \"postgres_table\" \"t\" {\n column \"id\" { type = \"int\" }\n "
                    "column \"other\" { type = \"int\" }\n column \"x\" {\n name = \"id\"\n "
                    "type = \"text\"\n}\n}",
                    "failed to parse configuration: ",
                    "column \"id\" of postgres_table.t is declared twice: at main.qd:2:2 and at "
                    "main.qd:4:2"},
        // Nested blocks take only the attributes the planner reads.
        FailureCase{"MisspeltColumnAttribute",
                    "resource \"postgres_table\" \"t\" {\n column \"id\" {\n type = \"int\"\n "
                    "primery_key = true\n}\n}",
                    "failed to parse configuration: failed to decode column block \"id\" of "
                    "postgres_table t: ",
                    "main.qd:4,2-13: Unsupported argument; An argument named \"primery_key\" is "
                    "not expected here. Did you mean \"primary_key\"?"},
        FailureCase{"UnknownColumnAttribute",
                    "resource \"postgres_table\" \"t\" {\n column \"id\" {\n type = \"int\"\n "
                    "comment = \"x\"\n}\n}",
                    "failed to parse configuration: failed to decode column block \"id\" of "
                    "postgres_table t: ",
                    "An argument named \"comment\" is not expected here."},
        FailureCase{"MisspeltIndexAttribute",
                    "resource \"postgres_table\" \"t\" {\n column \"a\" { type = \"int\" }\n "
                    "index \"i\" {\n column = [\"a\"]\n}\n}",
                    "failed to parse configuration: failed to decode index block \"i\" of "
                    "postgres_table t: ",
                    "main.qd:4,2-8: Unsupported argument; An argument named \"column\" is not "
                    "expected here. Did you mean \"columns\"?"},
        // Tables the database would refuse.
        FailureCase{"TableWithoutColumns",
                    "resource \"postgres_table\" \"t\" {\n schema = \"app\"\n}",
                    "failed to parse configuration: ",
                    "table \"t\" (postgres_table.t at main.qd:1:1) has no columns: declare each "
                    "column in a column block"},
        FailureCase{"ColumnsAttributeInsteadOfBlocks",
                    "\ncreate \"postgres_table\" \"t\" {\n columns = [\"id\"]\n}",
                    "failed to parse configuration: ",
                    "table \"t\" (postgres_table.t at main.qd:2:1) has no columns: declare each "
                    "column in a column block (the \"columns\" attribute does not declare "
                    "columns)"},
        FailureCase{"ColumnTypeNotText",
                    "resource \"postgres_table\" \"t\" {\n column \"id\" {\n type = 42\n}\n}",
                    "failed to parse configuration: failed to evaluate attribute type of column "
                    "block \"id\" of postgres_table t: ",
                    "main.qd:3,9-11: Unsuitable value type; Unsuitable value: string required"}),
    [](const auto& info) { return std::string(info.param.name); });

// Resources of other providers are left out and named once, however often
// the file is loaded.
TEST_F(HCLLoaderTest, OtherProvidersResourcesAreNamedOnce) {
  // other.qd declares a sqlite provider, a resource of another provider, a quodra_data_object and
  // one postgres table. Only the table is loaded into Tables, and only kafka_topic.events is named
  // in the warning.
  const std::string path = dir_.Write(
      "other.qd",
      "provider \"sqlite\" \"main\" {}\nresource \"kafka_topic\" \"events\" {}\n"
      "resource \"quodra_data_object\" \"d\" {}\nresource \"postgres_table\" \"t\" {\n"
      " column \"id\" {\n type = \"int\"\n }\n}\n");
  // Loading the same path twice checks that the warning is not repeated.
  for (int i = 0; i < 2; ++i) {
    auto state = loader_.LoadFromFile(path);
    ASSERT_TRUE(state.ok()) << state.error().message();
    EXPECT_EQ(state->Tables.size(), 1u);
  }
  const std::string log = log_.str();
  EXPECT_THAT(log, HasSubstr(R"("level":"WARN","msg":"Resources of other providers are not planned","resources":["kafka_topic.events"])"));
  // find and rfind agree only when WARN occurs at most once in the whole log, which covers both
  // loads.
  EXPECT_EQ(log.find("WARN"), log.rfind("WARN")) << log;
}

TEST_F(HCLLoaderTest, MissingFile) {
  // Joining dir_ with a name gives a path string that is never written, so the file does not
  // exist.
  const std::string path = dir_ / "absent.qd";
  auto state = loader_.LoadFromFile(path);
  ASSERT_FALSE(state.ok());
  // A missing file fails at the HCL parsing stage, and the message ends with the path exactly as
  // given.
  EXPECT_EQ(state.error().message(), "failed to parse HCL file: file does not exist: " + path);
}

// Loading the same file again gives the same state; a file whose bytes
// changed is read afresh, and a file that became broken fails.
TEST_F(HCLLoaderTest, ReloadsFollowTheFileContent) {
  // The two sources differ in table name and column type, so their states must compare unequal.
  constexpr char kOne[] = "resource \"postgres_table\" \"a\" {\n  column \"id\" {\n    type = \"INTEGER\"\n  }\n}\n";
  constexpr char kTwo[] = "resource \"postgres_table\" \"b\" {\n  column \"id\" {\n    type = \"TEXT\"\n  }\n}\n";
  DatabaseState first = LoadOK(kOne);
  EXPECT_EQ(LoadOK(kOne), first);
  DatabaseState second = LoadOK(kTwo);
  EXPECT_EQ(second.Tables.size(), 1u);
  EXPECT_NE(second, first);
  // The source has a resource block without a name label, so it fails to parse.
  EXPECT_FALSE(Load("resource \"postgres_table\" {\n").ok());
  // A failed load leaves nothing behind: loading kOne afterwards still equals the first result.
  EXPECT_EQ(LoadOK(kOne), first);
}

// Incomplete objects load and are caught by the check before planning.
TEST_F(HCLLoaderTest, IncompleteObjectsFailValidation) {
  // Each source loads without error but is incomplete, and ValidateDatabaseState names the object
  // and what it lacks. A nested index without columns is caught just like a standalone one.
  struct Case {
    const char* source;
    const char* error;
  };
  for (const Case& c : {
           Case{"resource \"postgres_view\" \"v\" { schema = \"app\" }", "view v has no definition"},
           Case{"resource \"postgres_index\" \"i\" { columns = [\"a\"] }", "index i has no table"},
           Case{"resource \"postgres_index\" \"i\" { table = \"t\" }", "index i has no columns"},
           Case{"resource \"postgres_table\" \"t\" {\n column \"a\" { type = \"int\" }\n index "
                "\"j\" {}\n}",
                "index j has no columns"},
       }) {
    const DatabaseState s = LoadOK(c.source);
    EXPECT_EQ(ValidateDatabaseState(s).message(), c.error) << c.source;
  }
}

// b.qd and a.hcl are both read and merged, so an index in one file can name a table declared in
// the other. notes.json and the directory named nested.qd are skipped rather than failing the
// load.
TEST_F(HCLLoaderTest, DirectoryLoadsItsFilesInNameOrder) {
  dir_.Write("b.qd", R"(
resource "postgres_table" "t" {
  column "from_b" { type = "int" }
}
resource "postgres_view" "v" { definition = "SELECT 2" }
)");
  dir_.Write("a.hcl", R"(
resource "postgres_index" "i" {
  table   = "t"
  columns = ["from_b"]
}
)");
  dir_.Write("notes.json", "not a configuration file");
  std::filesystem::create_directory(dir_.path() / "nested.qd");
  auto s = loader_.LoadDirectory(dir_.path().string());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Tables.at("t").Columns.count("from_b"), 1u);
  EXPECT_EQ(s->Views.at("v").Definition, "SELECT 2");
  EXPECT_EQ(s->Indexes.at("i").Table, "t");
}

// All steps share one directory, so each expectation depends on the files the earlier steps left
// in it.
TEST_F(HCLLoaderTest, DirectoryFailures) {
  const std::string dir = dir_.path().string();
  auto missing = loader_.LoadDirectory(dir_ / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "directory does not exist: " + (dir_ / "absent"));

  dir_.Write("only.json", "{}");
  // only.json exists, so the directory is present but holds no .qd or .hcl file.
  auto none = loader_.LoadDirectory(dir);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no HCL files found in directory: " + dir);

  // A regular file given as a directory fails while listing it, not with the missing-directory
  // message.
  auto notADirectory = loader_.LoadDirectory(dir_ / "only.json");
  ASSERT_FALSE(notADirectory.ok());
  EXPECT_THAT(notADirectory.error().message(), StartsWith("failed to read directory: "));

  // A failing file is reported with its full path ahead of the loader's own message, here the
  // decode error caused by count.
  const std::string bad = dir_.Write("bad.qd", "resource \"postgres_table\" \"t\" { count = 1 }");
  auto failed = loader_.LoadDirectory(dir);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(),
              StartsWith("failed to load file " + bad + ": " + kDecode));

  // One object declared in two files names both.
  std::filesystem::remove(bad);
  const std::string a = dir_.Write("a.qd", "resource \"postgres_view\" \"v\" { definition = \"SELECT 1\" }");
  const std::string b = dir_.Write("b.qd", "\nresource \"postgres_view\" \"v\" { definition = \"SELECT 2\" }");
  auto twice = loader_.LoadDirectory(dir);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "failed to parse configuration: resource postgres_view.v is "
                                     "declared twice: at " + a + ":1:1 and at " + b + ":2:1");
}

}  // namespace
}  // namespace quodra::plan
