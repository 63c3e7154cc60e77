// Provider and resource blocks reading the project's variables, locals and
// functions, through the real binary and SQLite plug-in in a temporary
// working directory.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

class ProjectVariablesTest : public ::testing::Test {
 protected:
  ProjectVariablesTest() {
    options_ = testing::PluginSandbox(root_, {"quodra-provider-sqlite"});
    root_.Write("work/main.qd", kProject);
  }

  std::string work(const std::string& name) const { return root_ / ("work/" + name); }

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
    for (std::size_t at = 0; (at = said.find("\\\"", at)) != std::string::npos;) said.erase(at, 1);
    for (const auto& message : messages) {
      EXPECT_THAT(said, HasSubstr(message)) << ::testing::PrintToString(args);
    }
    EXPECT_EQ(Listing(), before) << ::testing::PrintToString(args);
  }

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
  auto plain = Quodra({"plan", "-c", "main.qd"});
  ASSERT_EQ(plain.exitCode, 0) << plain.out << plain.err;
  EXPECT_THAT(WithoutRecords(plain.out), HasSubstr("+ TABLE.users_dev (CREATE"));
  EXPECT_THAT(WithoutRecords(plain.out), HasSubstr("status TEXT DEFAULT 'new'"));

  auto flag = Quodra({"plan", "-c", "main.qd", "--var", "env=prod"});
  ASSERT_EQ(flag.exitCode, 0) << flag.out << flag.err;
  EXPECT_THAT(WithoutRecords(flag.out), HasSubstr("+ TABLE.users_prod (CREATE"));

  options_.env["QUODRA_VAR_env"] = "prod";
  auto env = Quodra({"plan", "-c", "main.qd"});
  ASSERT_EQ(env.exitCode, 0) << env.out << env.err;
  EXPECT_THAT(WithoutRecords(env.out), HasSubstr("+ TABLE.users_prod (CREATE"));
  EXPECT_FALSE(fs::exists(work("prod.db")));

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
  EXPECT_THAT(*state, Not(HasSubstr("\"users\"")));

  // The state is bound to prod.db: planning for stage is refused.
  options_.env.erase("QUODRA_VAR_env");
  ExpectRefused({"plan", "-c", "main.qd", "--var", "env=stage"},
                {"the state belongs to another database", "database \"prod.db\"",
                 "database \"stage.db\""});
}

TEST_F(ProjectVariablesTest, FailedVariableLoadFailsTheRun) {
  ExpectRefused({"plan", "-c", "main.qd", "--var", "env=nope"},
                {"attribute database of provider \"sqlite\" at main.qd:3,3-",
                 "env must be one of dev, stage, prod"});
  ExpectRefused({"apply", "-c", "main.qd", "--auto-approve", "--var", "env=nope"},
                {"env must be one of dev, stage, prod"});
  EXPECT_FALSE(fs::exists(work("nope.db")));
}

TEST_F(ProjectVariablesTest, ReferencesUnknownBeforeApplyFailNamingTheAttribute) {
  struct Case {
    std::string from, to, message;
  };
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
           Case{"provider \"sqlite\" \"main\"", ""},
           Case{"provider", "Missing type for provider"},
           Case{"provider \"sqlite\" \"main\" \"extra\"", "Extraneous label for provider"},
       }) {
    std::string text = kProject;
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
  auto r = Quodra({"plan", "-c", ".", "--var", "env=stage"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(WithoutRecords(r.out), HasSubstr("+ TABLE.users_stage (CREATE"));

  root_.Write("work/more.qd", "variable \"env\" {\n  default = \"prod\"\n}\n");
  ExpectRefused({"plan", "-c", "."},
                {"variable \"env\" is declared in both ./more.qd and ./variables.qd"});
}

TEST_F(ProjectVariablesTest, SettingFromASensitiveVariableIsRecordedAsSensitive) {
  root_.Write("work/main.qd", R"(
provider "sqlite" {
  database = var.file
}
variable "file" {
  type      = string
  sensitive = true
}
create "postgres_table" "t" {
  column "id" {
    type = "INTEGER"
  }
}
)");
  options_.env["QUODRA_VAR_file"] = "hidden-name.db";
  auto r = Quodra({"apply", "-c", "main.qd", "--auto-approve"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("hidden-name"), std::string::npos);
  EXPECT_THAT(testing::SQLiteObjects(work("hidden-name.db")), ElementsAre("table t"));
  auto state = base::ReadFile(work(".quodra/terraform.tfstate"));
  ASSERT_TRUE(state.ok());
  EXPECT_THAT(*state, HasSubstr("\"database\": \"(sensitive)\""));
  EXPECT_EQ(state->find("hidden-name"), std::string::npos);
}

// A PostgreSQL project whose password is a sensitive variable without a
// default, given through the environment: the apply succeeds and the
// password is in no stream and no file the runs leave.
TEST(ProjectVariablesPostgresTest, SensitivePasswordFromTheEnvironmentIsNeverWritten) {
  QUODRA_REQUIRE_PG_SERVER();
  testing::pg::ScratchDatabase db(*testing::pg::TestServer());
  testing::TempDir root;
  for (const char* d : {"home", "path", "work"}) fs::create_directories(root.path() / d);
  fs::copy_file(testing::BuiltProgram("plugins/quodra-provider-postgres"),
                root / "path/quodra-provider-postgres");
  const auto& ep = db.endpoint();
  ASSERT_FALSE(ep.password.empty());
  root.Write("work/main.qd", "provider \"postgres\" {\n  host = \"" + ep.host + "\"\n  port = " +
                                 ep.port + "\n  database = \"" + db.name() + "\"\n  username = \"" +
                                 ep.user + "\"\n  password = var.db_password\n}\n" +
                                 R"(
variable "db_password" {
  type      = string
  sensitive = true
}
create "postgres_table" "users" {
  name = "users_${lower("A")}"
  column "id" {
    type        = "INTEGER"
    primary_key = true
  }
}
)");
  testing::RunOptions options;
  options.cwd = root / "work";
  options.env = {{"HOME", root / "home"}, {"PATH", root / "path"}};

  // Without the password the run fails, naming the attribute that reads it.
  auto missing = testing::RunQuodra({"plan", "-c", "main.qd"}, options);
  EXPECT_EQ(missing.exitCode, 1) << missing.out << missing.err;
  EXPECT_THAT(missing.out, HasSubstr("attribute password of provider"));

  options.env["QUODRA_VAR_db_password"] = ep.password;
  std::vector<testing::RunResult> runs;
  runs.push_back(testing::RunQuodra({"plan", "-c", "main.qd", "--out", "p.json"}, options));
  runs.push_back(testing::RunQuodra({"plan", "-c", "main.qd", "--format", "json"}, options));
  runs.push_back(testing::RunQuodra({"apply", "-c", "main.qd", "--auto-approve"}, options));
  for (const auto& r : runs) {
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find(ep.password), std::string::npos);
    EXPECT_EQ(r.err.find(ep.password), std::string::npos);
  }
  EXPECT_THAT(runs.back().out, HasSubstr("Successfully applied execution plan"));
  auto check = db.Connect();
  EXPECT_EQ(check->Value("SELECT string_agg(tablename, ',') FROM pg_tables WHERE tablename LIKE "
                        "'users%'"),
            "users_a");
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root / "work")) {
    if (!e.is_regular_file()) continue;
    auto text = base::ReadFile(e.path().string());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->find(ep.password), std::string::npos) << e.path();
    ++files;
  }
  EXPECT_TRUE(fs::exists(root / "work/p.json"));
  EXPECT_TRUE(fs::exists(root / "work/.quodra/terraform.tfstate"));
  EXPECT_GE(files, 3u);
}

}  // namespace
}  // namespace quodra
