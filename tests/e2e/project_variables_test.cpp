// Provider and resource blocks reading the project's variables, locals and
// functions, through the real binary and SQLite plug-in in a temporary
// working directory.
#include <algorithm>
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
#include "support/run_log_output.h"
#include "support/sqlite_db.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::WithoutRecords;

// Runs plan and apply as child processes in a sandbox holding one plug-in, over projects built
// from kProject or variations of it. It checks the printed plan, the databases created and the
// plan and state files. The fixture writes main.qd into work/ under a fresh temporary root; every
// fixture run then checks that no plug-in process under that root is left running. ExpectRefused
// compares a listing of work/ before and after, showing a refused command adds or removes nothing.
// Tests change options_.env between runs, so each run sees the variables set at that moment. In
// kProject, env=prod gives prod.db and the table users_prod, and lower("'NEW'") gives the column
// default 'new'.
constexpr char kProject[] = R"(
provider "sqlite" {
  database = "${var.env}.db"
}
variable "env" {
  type    = string
  default = "dev"
  validation {
    condition     = contains(["dev", "stage", "prod"], var.env)
    error_message = "env must be one of dev, stage, prod"
  }
}
locals = {
  status_type = "TEXT"
}
create "postgres_table" "users" {
  name = "users_${var.env}"
  column "id" {
    type        = "INTEGER"
    primary_key = true
  }
  column "status" {
    type    = local.status_type
    default = lower("'NEW'")
  }
}
)";

// Each test gets its own root, sandbox options and main.qd from the constructor, so a test may
// rewrite main.qd or options_ without affecting another.
class ProjectVariablesTest : public ::testing::Test {
 protected:
  ProjectVariablesTest() {
    // The sandbox holds only the named plug-in; the returned options are what every fixture run
    // uses.
    options_ = testing::PluginSandbox(root_, {"quodra-provider-sqlite"});
    root_.Write("work/main.qd", kProject);
  }

  // Maps a name in the working directory to its full path, e.g. work("prod.db") is
  // root/work/prod.db.
  std::string work(const std::string& name) const { return root_ / ("work/" + name); }

  // After each run, looks for processes tied to the temporary root; any found means a plug-in was
  // left running by this command.
  testing::RunResult Quodra(const std::vector<std::string>& args) {
    auto r = testing::RunQuodra(args, options_);
    EXPECT_TRUE(testing::ProcessesRunning(root_.path().string()).empty())
        << "a plug-in outlived: quodra " << ::testing::PrintToString(args);
    return r;
  }

  // Runs a command that must fail with `message` and leave the working
  // directory as it was.
  void ExpectRefused(const std::vector<std::string>& args, const std::vector<std::string>& messages) {
    std::vector<std::string> before = Listing();
    auto r = Quodra(args);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    // The error is reported in a run-log record, where quotes are escaped.
    std::string said = r.out + r.err;
    // Drops the backslash of each escaped quote so callers can pass plain messages; at is not
    // advanced because the erase moves the quote to it, and the next search starts from that
    // quote.
    for (std::size_t at = 0; (at = said.find("\\\"", at)) != std::string::npos;) said.erase(at, 1);
    for (const auto& message : messages) {
      EXPECT_THAT(said, HasSubstr(message)) << ::testing::PrintToString(args);
    }
    // Only names are compared, so this shows nothing was created or removed; a file rewritten in
    // place would pass.
    EXPECT_EQ(Listing(), before) << ::testing::PrintToString(args);
  }

  // Paths relative to work/, files and directories alike; sorted because directory iteration order
  // is unspecified.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "work")) {
      names.push_back(e.path().lexically_relative(root_ / "work").string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir root_;
  testing::RunOptions options_;
};

TEST_F(ProjectVariablesTest, BlocksReadVariablesFromEverySource) {
  // With no value given, env takes its default, so the table is users_dev.
  auto plain = Quodra({"plan", "-c", "main.qd"});
  ASSERT_EQ(plain.exitCode, 0) << plain.out << plain.err;
  EXPECT_THAT(WithoutRecords(plain.out), HasSubstr("+ TABLE.users_dev (CREATE"));
  EXPECT_THAT(WithoutRecords(plain.out), HasSubstr("status TEXT DEFAULT 'new'"));

  auto flag = Quodra({"plan", "-c", "main.qd", "--var", "env=prod"});
  ASSERT_EQ(flag.exitCode, 0) << flag.out << flag.err;
  EXPECT_THAT(WithoutRecords(flag.out), HasSubstr("+ TABLE.users_prod (CREATE"));

  // The environment variable gives the same result as the flag.
  options_.env["QUODRA_VAR_env"] = "prod";
  auto env = Quodra({"plan", "-c", "main.qd"});
  ASSERT_EQ(env.exitCode, 0) << env.out << env.err;
  EXPECT_THAT(WithoutRecords(env.out), HasSubstr("+ TABLE.users_prod (CREATE"));
  // Planning does not create the database file.
  EXPECT_FALSE(fs::exists(work("prod.db")));

  // QUODRA_VAR_env is still set, so apply targets prod.db.
  auto applied = Quodra({"apply", "-c", "main.qd", "--auto-approve"});
  ASSERT_EQ(applied.exitCode, 0) << applied.out << applied.err;
  EXPECT_THAT(testing::SQLiteObjects(work("prod.db")), ElementsAre("table users_prod"));
  EXPECT_THAT(testing::SQLiteRows(work("prod.db"),
                                  "SELECT dflt_value FROM pragma_table_info('users_prod') "
                                  "WHERE name = 'status'"),
              ElementsAre("'new'"));
  EXPECT_FALSE(fs::exists(work("dev.db")));
  auto state = base::ReadFile(work(".quodra/terraform.tfstate"));
  ASSERT_TRUE(state.ok());
  EXPECT_THAT(*state, HasSubstr("\"name\": \"users_prod\""));
  // The state records the evaluated table name, not the block label.
  EXPECT_THAT(*state, Not(HasSubstr("\"users\"")));

  // The state is bound to prod.db: planning for stage is refused.
  options_.env.erase("QUODRA_VAR_env");
  ExpectRefused({"plan", "-c", "main.qd", "--var", "env=stage"},
                {"the state belongs to another database", "database \"prod.db\"",
                 "database \"stage.db\""});
}

TEST_F(ProjectVariablesTest, FailedVariableLoadFailsTheRun) {
  // A value the validation rejects is reported at the provider's database attribute, the first
  // place that reads var.env.
  ExpectRefused({"plan", "-c", "main.qd", "--var", "env=nope"},
                {"attribute database of provider \"sqlite\" at main.qd:3,3-",
                 "env must be one of dev, stage, prod"});
  ExpectRefused({"apply", "-c", "main.qd", "--auto-approve", "--var", "env=nope"},
                {"env must be one of dev, stage, prod"});
  // Neither the refused plan nor the refused apply creates the file named by the rejected value.
  EXPECT_FALSE(fs::exists(work("nope.db")));
}

// A variable file that does not parse, and a value its variable's declared
// type refuses, from an automatic file, a named file or the environment,
// fail plan and apply naming the file or variable; values for names no
// block declares are passed over.
TEST_F(ProjectVariablesTest, RefusedVariableFilesAndValuesFailTheRun) {
  // Adds a number variable for the environment case, whose value cannot be converted to a number.
  root_.Write("work/main.qd", std::string(kProject) + "variable \"replicas\" {\n  type    = number\n  default = 1\n}\n");
  struct Case {
    std::string file, content;            // written to the work directory
    std::vector<std::string> args;        // after the command's own
    std::pair<std::string, std::string> env;
    std::string message;
  };
  // One case each for an automatic file that does not parse, an automatic JSON file, a named file
  // and the environment; each must fail both plan and apply.
  const Case cases[] = {
      {"x.auto.qdvars", "env = \n", {}, {},
       "failed to load automatic variable files: failed to parse HCL .qdvars file x.auto.qdvars: "
       "x.auto.qdvars:1,"},
      {"quodra.qdvars.json", R"({"env": ["a", "b"]})", {}, {},
       "failed to set variable env from quodra.qdvars.json: variable value validation failed: value "
       "[\"a\",\"b\"] is not compatible with type string"},
      {"prod.qdvars", "env = [\"a\"]\n", {"--var-file", "prod.qdvars"}, {},
       "failed to set variable env from prod.qdvars: variable value validation failed: value [\"a\"] "
       "is not compatible with type string"},
      {"", "", {}, {"QUODRA_VAR_replicas", "three"},
       "failed to set variable replicas from environment variable QUODRA_VAR_replicas: variable value "
       "validation failed: the environment's value of variable replicas is not compatible with type "
       "number"},
  };
  for (const auto& c : cases) {
    if (!c.file.empty()) root_.Write("work/" + c.file, c.content);
    if (!c.env.first.empty()) options_.env[c.env.first] = c.env.second;
    // Plan and apply run with the same extra arguments, appended after each command's own.
    for (std::vector<std::string> args : {std::vector<std::string>{"plan", "-c", "main.qd"},
                                          std::vector<std::string>{"apply", "-c", "main.qd", "--auto-approve"}}) {
      args.insert(args.end(), c.args.begin(), c.args.end());
      ExpectRefused(args, {c.message});
    }
    // Each case's file and variable are removed afterwards, so later cases and the check below do
    // not see them.
    if (!c.file.empty()) fs::remove(work(c.file));
    if (!c.env.first.empty()) options_.env.erase(c.env.first);
  }
  EXPECT_FALSE(fs::exists(work("dev.db")));

  // Names that nothing declares stay ignored, wherever they are set.
  root_.Write("work/x.auto.qdvars", "undeclared = [1]\nenv = \"stage\"\n");
  root_.Write("work/prod.qdvars", "other = {}\n");
  options_.env["QUODRA_VAR_undeclared_too"] = "[1]";
  auto plan = Quodra({"plan", "-c", "main.qd", "--var-file", "prod.qdvars"});
  ASSERT_EQ(plan.exitCode, 0) << plan.out << plan.err;
  EXPECT_THAT(WithoutRecords(plan.out), HasSubstr("+ TABLE.users_stage (CREATE"));
}

TEST_F(ProjectVariablesTest, ReferencesUnknownBeforeApplyFailNamingTheAttribute) {
  struct Case {
    std::string from, to, message;
  };
  // Each case swaps one attribute's text for a reference with no known value before apply: an
  // undeclared variable, a resource attribute or a data source.
  for (const Case& c : {
           Case{"database = \"${var.env}.db\"", "database = \"${var.missing}.db\"",
                "attribute database of provider \"sqlite\" does not evaluate: main.qd:3,"},
           Case{"type    = local.status_type", "type    = postgres_table.other.name",
                "failed to evaluate attribute type of column block \"status\" of postgres_table "
                "users: main.qd:"},
           Case{"name = \"users_${var.env}\"", "name = data.sqlite_tables.all.name",
                "failed to evaluate attribute name: main.qd:"},
       }) {
    std::string text = kProject;
    // Each `from` must occur in kProject, or replace throws std::out_of_range.
    text.replace(text.find(c.from), c.from.size(), c.to);
    root_.Write("work/main.qd", text);
    ExpectRefused({"plan", "-c", "main.qd"}, {c.message});
  }
}

TEST_F(ProjectVariablesTest, ProviderBlockLabels) {
  struct Case {
    std::string header, message;
  };
  for (const Case& c : {
           // A second label is accepted and the plan is unchanged; a missing type or a third label
           // is refused.
           Case{"provider \"sqlite\" \"main\"", ""},
           Case{"provider", "Missing type for provider"},
           Case{"provider \"sqlite\" \"main\" \"extra\"", "Extraneous label for provider"},
       }) {
    std::string text = kProject;
    // 17 is the length of `provider "sqlite"`, so only the block header is replaced.
    text.replace(text.find("provider \"sqlite\""), 17, c.header);
    root_.Write("work/main.qd", text);
    if (c.message.empty()) {
      auto r = Quodra({"plan", "-c", "main.qd"});
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_THAT(WithoutRecords(r.out), HasSubstr("+ TABLE.users_dev (CREATE"));
    } else {
      ExpectRefused({"plan", "-c", "main.qd"}, {c.message});
    }
  }
}

TEST_F(ProjectVariablesTest, DirectoryIsOneProject) {
  fs::remove(work("main.qd"));
  root_.Write("work/providers.qd", "provider \"sqlite\" {\n  database = \"${var.env}.db\"\n}\n");
  root_.Write("work/variables.qd", "variable \"env\" {\n  default = \"dev\"\n}\n");
  root_.Write("work/main.qd",
              "create \"postgres_table\" \"users\" {\n  name = \"users_${var.env}\"\n"
              "  column \"id\" {\n    type = \"INTEGER\"\n  }\n}\n");
  // With "." every .qd file in the directory is one project, so the variable declared in one file
  // feeds the provider and resource in others.
  auto r = Quodra({"plan", "-c", ".", "--var", "env=stage"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(WithoutRecords(r.out), HasSubstr("+ TABLE.users_stage (CREATE"));

  // A second declaration of the same variable in another file refuses the plan and names both
  // files.
  root_.Write("work/more.qd", "variable \"env\" {\n  default = \"prod\"\n}\n");
  ExpectRefused({"plan", "-c", "."},
                {"variable \"env\" is declared in both ./more.qd and ./variables.qd"});
}

// A setting read from a sensitive variable, directly or through locals, is
// never shown or stored: the plan text and JSON, the plan file and the
// state record it as "(sensitive)". Applying such a plan reads the setting
// from the provider block with the variables given.
TEST_F(ProjectVariablesTest, SettingFromASensitiveVariableIsRecordedAsSensitive) {
  // The database setting reaches the provider directly, through one local, or through a local that
  // reads another local.
  for (const std::string database : {"var.file", "local.file", "local.path"}) {
    SCOPED_TRACE(database);
    // The working directory is recreated for each way, so no state or plan from the last iteration
    // remains.
    fs::remove_all(root_ / "work");
    fs::create_directories(root_ / "work");
    root_.Write("work/main.qd", R"(
provider "sqlite" {
  database = )" + database + R"(
}
variable "file" {
  type      = string
  sensitive = true
}
locals = {
  file = "${var.file}.db"
  path = "./${local.file}"
}
create "postgres_table" "t" {
  column "id" {
    type = "INTEGER"
  }
}
)");
    options_.env["QUODRA_VAR_file"] = "hidden-name";
    std::vector<testing::RunResult> runs;
    runs.push_back(Quodra({"plan", "-c", "main.qd"}));
    // Saves the JSON plan to p.json, one of the files checked below.
    runs.push_back(Quodra({"plan", "-c", "main.qd", "--format", "json", "--out", "p.json"}));
    runs.push_back(Quodra({"apply", "-c", "main.qd", "--auto-approve"}));
    for (const auto& r : runs) {
      ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_EQ((r.out + r.err).find("hidden-name"), std::string::npos) << r.out << r.err;
    }
    // var.file gives the name with no suffix; both locals add .db, and the ./ prefix of local.path
    // names the same file.
    const std::string file = database == "var.file" ? "hidden-name" : "hidden-name.db";
    EXPECT_THAT(testing::SQLiteObjects(work(file)), ElementsAre("table t"));
    for (const char* written : {"p.json", ".quodra/terraform.tfstate"}) {
      auto text = base::ReadFile(work(written));
      ASSERT_TRUE(text.ok());
      // Both the saved plan and the state put the marker in place of the database.
      EXPECT_EQ(nlohmann::json::parse(*text)["metadata"]["target"]["database"], "(sensitive)")
          << written;
      EXPECT_EQ(text->find("hidden-name"), std::string::npos) << written;
    }
  }

  // The saved plan's database comes from the provider block: without the
  // variable it cannot be read, and with it the plan reaches its database.
  fs::remove_all(work(".quodra"));
  fs::remove(work("hidden-name.db"));
  options_.env.erase("QUODRA_VAR_file");
  // Without the variable, the provider block cannot be evaluated and the run is refused, leaving
  // the listing unchanged.
  ExpectRefused({"apply", "--plan", "p.json", "--auto-approve"},
                {"the plan records database as sensitive, to be read from the provider block, "
                 "but the configuration does not load"});
  options_.env["QUODRA_VAR_file"] = "hidden-name";
  auto applied = Quodra({"apply", "--plan", "p.json", "--auto-approve"});
  ASSERT_EQ(applied.exitCode, 0) << applied.out << applied.err;
  EXPECT_EQ((applied.out + applied.err).find("hidden-name"), std::string::npos);
  EXPECT_THAT(testing::SQLiteObjects(work("hidden-name.db")), ElementsAre("table t"));

  // An error that quotes the setting shows "(sensitive)" in its place, in
  // the run log, the diagnostics and the plug-in's own lines.
  fs::remove_all(work(".quodra"));
  // A path into a missing directory makes the database open fail, so the error quotes the setting.
  options_.env["QUODRA_VAR_file"] = "no-such-dir/hidden-name";
  auto failed = Quodra({"apply", "-c", "main.qd", "--auto-approve"});
  EXPECT_EQ(failed.exitCode, 1) << failed.out << failed.err;
  EXPECT_THAT(failed.out, HasSubstr("(sensitive)"));
  EXPECT_EQ((failed.out + failed.err).find("hidden-name"), std::string::npos)
      << failed.out << failed.err;
}

// A saved plan holds its objects and its target: applying it needs no
// variables, connects to the database it was made for, and is refused where
// the state is bound to another one.
TEST_F(ProjectVariablesTest, SavedPlanIsAppliedToItsRecordedTarget) {
  // A separate directory with its own state, so the plan made there starts unbound.
  fs::create_directories(root_ / "fresh");
  root_.Write("fresh/main.qd", kProject);
  testing::RunOptions fresh = options_;
  fresh.cwd = root_ / "fresh";
  auto planned = testing::RunQuodra(
      {"plan", "-c", "main.qd", "--format", "json", "--out", "p.json", "--var", "env=stage"}, fresh);
  ASSERT_EQ(planned.exitCode, 0) << planned.out << planned.err;
  const std::string planText = base::ReadFile(root_ / "fresh/p.json").value();
  const auto target = nlohmann::json::parse(planText)["metadata"]["target"];
  EXPECT_EQ(target["provider_type"], "sqlite");
  // The target records the evaluated database name, here from env=stage.
  EXPECT_EQ(target["database"], "stage.db");

  // No --var is given; the plan's recorded target alone names stage.db.
  auto applied = testing::RunQuodra({"apply", "--plan", "p.json", "--auto-approve"}, fresh);
  ASSERT_EQ(applied.exitCode, 0) << applied.out << applied.err;
  EXPECT_THAT(testing::SQLiteObjects(root_ / "fresh/stage.db"), ElementsAre("table users_stage"));
  EXPECT_FALSE(fs::exists(root_ / "fresh/dev.db"));
  const auto bound = nlohmann::json::parse(
      base::ReadFile(root_ / "fresh/.quodra/terraform.tfstate").value())["metadata"]["target"];
  EXPECT_EQ(bound["database"], "stage.db");

  // The working directory's state is bound to prod.db.
  auto prod = Quodra({"apply", "-c", "main.qd", "--auto-approve", "--var", "env=prod"});
  ASSERT_EQ(prod.exitCode, 0) << prod.out << prod.err;
  const std::string state = base::ReadFile(work(".quodra/terraform.tfstate")).value();
  root_.Write("work/p.json", planText);
  ExpectRefused({"apply", "--plan", "p.json", "--auto-approve"},
                {"failed to execute plan: the state belongs to another database: it records "
                 "provider \"sqlite\", host \"\", port 0, database \"prod.db\", but the plan "
                 "names provider \"sqlite\", host \"\", port 0, database \"stage.db\""});
  // The refused apply leaves the state byte for byte as it was, and prod.db keeps only its table.
  EXPECT_EQ(base::ReadFile(work(".quodra/terraform.tfstate")).value(), state);
  EXPECT_THAT(testing::SQLiteObjects(work("prod.db")), ElementsAre("table users_prod"));
  // A plan for stage is refused as well, and stage.db is never created.
  ExpectRefused({"plan", "-c", "main.qd", "--var", "env=stage"},
                {"the state belongs to another database", "database \"stage.db\""});
  EXPECT_FALSE(fs::exists(work("stage.db")));
}

// A plan made in one project and applied in another, which has no state
// yet, creates its tables in the database it was made for; a plan that
// records no target is applied to the applying project's database, as
// plans were before they recorded one.
TEST_F(ProjectVariablesTest, PlanFromAnotherProjectKeepsItsDatabase) {
  fs::create_directories(root_ / "a");
  // An absolute path, so the plan made in a/ still names a/a.db when it is applied from work/.
  const std::string aDb = root_ / "a/a.db";
  root_.Write("a/main.qd", "provider \"sqlite\" {\n  database = \"" + aDb +
                               "\"\n}\ncreate \"postgres_table\" \"orders\" {\n"
                               "  column \"id\" {\n    type = \"INTEGER\"\n  }\n}\n");
  // The applying project has a provider only, with b.db relative to work/.
  root_.Write("work/main.qd", "provider \"sqlite\" {\n  database = \"b.db\"\n}\n");
  testing::RunOptions a = options_;
  a.cwd = root_ / "a";
  auto planned =
      testing::RunQuodra({"plan", "-c", "main.qd", "--format", "json", "--out", "p.json"}, a);
  ASSERT_EQ(planned.exitCode, 0) << planned.out << planned.err;
  auto plan = nlohmann::json::parse(base::ReadFile(root_ / "a/p.json").value());

  root_.Write("work/p.json", plan.dump(2));
  auto applied = Quodra({"apply", "--plan", "p.json", "--auto-approve"});
  ASSERT_EQ(applied.exitCode, 0) << applied.out << applied.err;
  EXPECT_THAT(testing::SQLiteObjects(aDb), ElementsAre("table orders"));
  EXPECT_FALSE(fs::exists(work("b.db")));

  // The state from the first apply is removed, or its binding to a.db would refuse the untargeted
  // plan.
  fs::remove_all(work(".quodra"));
  // Without a target the plan goes to the applying project's database, b.db.
  plan["metadata"].erase("target");
  root_.Write("work/p.json", plan.dump(2));
  auto untargeted = Quodra({"apply", "--plan", "p.json", "--auto-approve"});
  ASSERT_EQ(untargeted.exitCode, 0) << untargeted.out << untargeted.err;
  EXPECT_THAT(testing::SQLiteObjects(work("b.db")), ElementsAre("table orders"));
}

// A PostgreSQL project whose password is a sensitive variable without a
// default, given through the environment, and whose port is a local read
// from a sensitive variable: plan, a saved plan's apply and an apply at its
// prompt succeed, and the password is in no stream and no file the runs
// leave, the state lock's file included.
TEST(ProjectVariablesPostgresTest, SensitivePasswordFromTheEnvironmentIsNeverWritten) {
  QUODRA_REQUIRE_PG_SERVER();
  testing::pg::ScratchDatabase db(*testing::pg::TestServer());
  testing::TempDir root;
  testing::RunOptions options = testing::PluginSandbox(root, {"quodra-provider-postgres"});
  const auto& ep = db.endpoint();
  ASSERT_FALSE(ep.password.empty());
  // The port comes from local.port, itself read from a sensitive variable with no default.
  const std::string provider = "provider \"postgres\" {\n  host = \"" + ep.host +
                               "\"\n  port = local.port\n  database = \"" + db.name() +
                               "\"\n  username = \"" + ep.user +
                               "\"\n  password = var.db_password\n}\n";
  const std::string project = provider + R"(
variable "db_password" {
  type      = string
  sensitive = true
}
variable "db_port" {
  type      = number
  sensitive = true
}
locals = {
  port = var.db_port
}
create "postgres_table" "users" {
  name = "users_${lower("A")}"
  column "id" {
    type        = "INTEGER"
    primary_key = true
  }
}
)";
  root.Write("work/main.qd", project);
  // The port is set through the environment; the password is not set yet.
  options.env["QUODRA_VAR_db_port"] = ep.port;

  // Without the password the run fails, naming the attribute that reads it.
  auto missing = testing::RunQuodra({"plan", "-c", "main.qd"}, options);
  EXPECT_EQ(missing.exitCode, 1) << missing.out << missing.err;
  EXPECT_THAT(missing.out, HasSubstr("attribute password of provider"));

  options.env["QUODRA_VAR_db_password"] = ep.password;
  std::vector<testing::RunResult> runs;
  // Saves a plan file, prints a plan as JSON, then applies the saved plan; each result is checked
  // below.
  runs.push_back(
      testing::RunQuodra({"plan", "-c", "main.qd", "--format", "json", "--out", "p.json"}, options));
  runs.push_back(testing::RunQuodra({"plan", "-c", "main.qd", "--format", "json"}, options));
  runs.push_back(testing::RunQuodra({"apply", "--plan", "p.json", "--auto-approve"}, options));

  // The next change is applied at the prompt, while the lock file exists.
  root.Write("work/main.qd", project + R"(
create "postgres_table" "orders" {
  column "id" {
    type = "INTEGER"
  }
}
)");
  testing::RunOptions prompted = options;
  // Stdin stays open, so the apply stops at its confirmation prompt instead of seeing end of
  // input.
  prompted.keepStdinOpen = true;
  testing::Child apply(testing::BuiltProgram("quodra"), {"apply", "-c", "main.qd"}, prompted);
  ASSERT_TRUE(apply.WaitForOutput("Enter a value: ", std::chrono::seconds(60)));
  // Read while the prompted run holds the lock, so the lock file exists at this point.
  auto lock = base::ReadFile(root / "work/.quodra/terraform.tfstate.lock");
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(lock->find(ep.password), std::string::npos);
  // Answering yes lets the apply go on; Wait then collects its result with the others.
  apply.WriteStdin("yes\n");
  runs.push_back(apply.Wait());

  for (const auto& r : runs) {
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find(ep.password), std::string::npos);
    EXPECT_EQ(r.err.find(ep.password), std::string::npos);
  }
  EXPECT_THAT(runs.back().out, HasSubstr("Successfully applied execution plan"));
  auto check = db.Connect();
  EXPECT_EQ(check->Value("SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables "
                         "WHERE tablename IN ('users_a', 'orders')"),
            "orders,users_a");
  // Every regular file left under work/ is searched; at least three must exist, so the walk cannot
  // pass by finding none.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root / "work")) {
    if (!e.is_regular_file()) continue;
    auto text = base::ReadFile(e.path().string());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->find(ep.password), std::string::npos) << e.path();
    ++files;
  }
  EXPECT_GE(files, 3u);
  for (const char* written : {"p.json", ".quodra/terraform.tfstate"}) {
    auto text = base::ReadFile(root / (std::string("work/") + written));
    ASSERT_TRUE(text.ok()) << written;
    const auto target = nlohmann::json::parse(*text)["metadata"]["target"];
    // The port is recorded as "(sensitive)" because it comes from a sensitive variable; database
    // and user are kept as written.
    EXPECT_EQ(target["port"], "(sensitive)") << written;
    EXPECT_EQ(target["database"], db.name()) << written;
    EXPECT_EQ(target["user"], ep.user) << written;
  }
}

// A saved plan takes the password from the PG* environment when the
// project's variables are not given.
TEST(ProjectVariablesPostgresTest, SavedPlanTakesThePasswordFromTheEnvironment) {
  QUODRA_REQUIRE_PG_SERVER();
  testing::pg::ScratchDatabase db(*testing::pg::TestServer());
  testing::TempDir root;
  testing::RunOptions options = testing::PluginSandbox(root, {"quodra-provider-postgres"});
  const auto& ep = db.endpoint();
  root.Write("work/main.qd", "provider \"postgres\" {\n  host = \"" + ep.host + "\"\n  port = " +
                                 ep.port + "\n  database = \"" + db.name() + "\"\n  username = \"" +
                                 ep.user + "\"\n  password = var.db_password\n}\n" + R"(
variable "db_password" {
  type      = string
  sensitive = true
}
create "postgres_table" "t" {
  column "id" {
    type = "INTEGER"
  }
}
)");
  // Cleared for the plan, so the password reaches it only through the project variable.
  options.unsetEnv = {"PGPASSWORD", "PGPASSFILE"};
  options.env["QUODRA_VAR_db_password"] = ep.password;
  auto planned = testing::RunQuodra(
      {"plan", "-c", "main.qd", "--format", "json", "--out", "p.json"}, options);
  ASSERT_EQ(planned.exitCode, 0) << planned.out << planned.err;

  options.env.erase("QUODRA_VAR_db_password");
  // For the apply the variable is removed both from the options and from the inherited
  // environment, so the password can come only from PGPASSWORD.
  options.unsetEnv = {"QUODRA_VAR_db_password", "PGPASSFILE"};
  options.env["PGPASSWORD"] = ep.password;
  auto applied = testing::RunQuodra({"apply", "--plan", "p.json", "--auto-approve"}, options);
  ASSERT_EQ(applied.exitCode, 0) << applied.out << applied.err;
  EXPECT_EQ((applied.out + applied.err).find(ep.password), std::string::npos);
  // The table exists, so the apply connected with the password taken from PGPASSWORD.
  EXPECT_EQ(db.Connect()->Value("SELECT count(*) FROM pg_tables WHERE tablename = 't'"), "1");
}

}  // namespace
}  // namespace quodra
