/*
 * Tests loading configuration from a single project file, from a project directory with variables,
 * and from a tool configuration file. Each test checks the database settings, desired state,
 * sensitive settings, error messages and log records that result. Each test has its own temporary
 * directory and a run logger writing JSON lines to a string stream. The fixture installs that
 * logger as the process default, and Records turns its lines into short text for matching. Named
 * fixtures are read from the source tree, and other inputs are written into the temporary
 * directory by the test itself.
 */
#include "cli/shared/config_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <sstream>

#include "cli/shared/variables.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace quodra::cli::shared {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string Fixture(const std::string& name) {
  // Fixtures live under tests/fixtures/plan of the source directory.
  return testing::SourceDir() + "/tests/fixtures/plan/" + name;
}

// Records on a stream, the run log of one test; also installed as the
// process-wide default run log while the test runs.
class ConfigLoaderTest : public ::testing::Test {
 protected:
  ConfigLoaderTest() { log::SetDefaultRunLogger(&logger_); }
  // The default is reset in the destructor so later code cannot write through a pointer to this
  // test's logger once it is destroyed.
  ~ConfigLoaderTest() override { log::SetDefaultRunLogger(nullptr); }

  base::Result<LoadedConfiguration> Load(const std::string& path) {
    // The test's logger is passed in explicitly, so every record lands in log_.
    return LoadConfigurationFromFile(path, logger_);
  }
  LoadedConfiguration LoadOK(const std::string& path) {
    auto loaded = Load(path);
    EXPECT_TRUE(loaded.ok()) << loaded.error().message();
    // On failure an empty configuration is returned, so the test goes on and reports its other
    // mismatches too.
    return loaded.ok() ? std::move(loaded).value() : LoadedConfiguration{};
  }

  // Each record as "LEVEL msg" followed by its attributes as key=value.
  std::vector<std::string> Records() const {
    std::vector<std::string> out;
    std::istringstream lines(log_.str());
    for (std::string line; std::getline(lines, line);) {
      // Each line of log_ is one JSON record. ordered_json keeps the logged field order, so the
      // attributes appear in the text in the order they were logged.
      auto record = nlohmann::ordered_json::parse(line);
      std::string text = record["level"].get<std::string>() + " " + record["msg"].get<std::string>();
      for (const auto& [key, value] : record.items()) {
        if (key == "time" || key == "level" || key == "msg") continue;
        // Strings appear bare and other values as their JSON text, so a count of 1 gives
        // "count=1".
        text += " " + key + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
      }
      out.push_back(std::move(text));
    }
    return out;
  }

  testing::TempDir dir_;
  std::ostringstream log_;
  // log_ is declared before logger_, so the stream already exists when logger_ takes its address
  // and is destroyed only after logger_.
  log::RunLogger logger_{&log_};
};

TEST_F(ConfigLoaderTest, ProjectFileGivesItsProviderConnectionAndDesiredState) {
  const std::string path = Fixture("shop/main.qd");
  const LoadedConfiguration loaded = LoadOK(path);

  // Fields not set here keep their defaults, so the comparison also shows that no password was
  // read.
  config::Config want;
  want.Database.Type = "postgres";
  want.Database.Host = "db.internal";
  want.Database.Port = 6543;
  want.Database.Database = "shop";
  want.Database.Username = "shop_owner";
  want.Database.SSLMode = "require";
  want.Project = {"quodra-hcl-project", "development"};
  want.State.Backend = "local";
  want.State.Path = "quodra.qdstate";
  EXPECT_EQ(loaded.Config, want);

  ASSERT_TRUE(loaded.Desired.has_value());
  EXPECT_EQ(loaded.Desired->Tables.size(), 2u);
  EXPECT_EQ(loaded.Desired->Views.count("recent_orders"), 1u);

  // ElementsAre needs exactly these seven records in this order.
  EXPECT_THAT(Records(), ElementsAre("INFO Loading configuration file=" + path + " type=hcl",
                                     "INFO Using HCL loader", "INFO Starting HCL configuration loading",
                                     "INFO Found providers in HCL config count=1",
                                     "INFO Using provider type=postgres alias=main",
                                     "INFO Created HCL loader", "INFO HCL loader succeeded"));
}

TEST_F(ConfigLoaderTest, FirstProviderBlockWinsAndAbsentAttributesStayUnset) {
  const LoadedConfiguration mysql = LoadOK(Fixture("providers/mysql_first.hcl"));
  EXPECT_EQ(mysql.Config.Database.Type, "mysql");
  EXPECT_EQ(mysql.Config.Database.Host, "");
  // An absent port stays 0 and is not filled in with any default.
  EXPECT_EQ(mysql.Config.Database.Port, 0);
  EXPECT_EQ(mysql.Config.Database.Username, "");
  EXPECT_EQ(mysql.Config.Database.Database, "");
  ASSERT_TRUE(mysql.Desired.has_value());
  EXPECT_EQ(mysql.Desired->Tables.count("accounts"), 1u);

  const LoadedConfiguration sqlite = LoadOK(Fixture("providers/sqlite.qd"));
  EXPECT_EQ(sqlite.Config.Database.Type, "sqlite");
  EXPECT_EQ(sqlite.Config.Database.Database, "data/app.db");
  EXPECT_EQ(sqlite.Config.Database.Port, 0);
}

TEST_F(ConfigLoaderTest, ProjectWithoutProviderFailsBeforeTheLoaderRuns) {
  auto loaded = Load(Fixture("providers/no_provider.hcl"));
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(),
            "failed to extract provider config from HCL file: no providers found in HCL "
            "configuration");
  // Providers are counted (count=0) and the load fails before a loader is created.
  EXPECT_THAT(Records(), ::testing::Contains("INFO Found providers in HCL config count=0"));
  EXPECT_THAT(Records(), Not(::testing::Contains("INFO Created HCL loader")));
}

// Without an evaluation context, variables and function calls in a provider block fail to
// evaluate. Constants must also be of the right kind: 42 is not text, and a port must be a whole
// number from 1 to 65535, so "5432", 70000 and 54.5 all fail.
TEST_F(ConfigLoaderTest, ProviderAttributesWithoutContextMustBeConstantsOfTheirKind) {
  struct Case {
    const char* attribute;
    const char* message;
  };
  for (const Case& c : {
           Case{"host = var.db_host",
                "attribute host of provider \"postgres\" \"main\" does not evaluate: "},
           Case{"password = var.db_password",
                "attribute password of provider \"postgres\" \"main\" does not evaluate: "},
           Case{"database = lower(\"X\")",
                "attribute database of provider \"postgres\" \"main\" does not evaluate: "},
           Case{"username = 42",
                "attribute username of provider \"postgres\" \"main\" must be a text"},
           Case{"port = \"5432\"", "attribute port of provider \"postgres\" \"main\" must be a "
                                   "whole number from 1 to 65535"},
           Case{"port = 70000", "attribute port of provider \"postgres\" \"main\" must be a "
                                "whole number from 1 to 65535"},
           Case{"port = 54.5", "attribute port of provider \"postgres\" \"main\" must be a "
                               "whole number from 1 to 65535"},
       }) {
    const std::string path =
        dir_.Write("main.qd", fmt::format("provider \"postgres\" \"main\" {{\n  {}\n}}\n", c.attribute));
    auto loaded = Load(path);
    ASSERT_FALSE(loaded.ok()) << c.attribute;
    // StartsWith, because the evaluation failures append detail after the fixed text.
    EXPECT_THAT(loaded.error().message(),
                StartsWith(std::string("failed to extract provider config from HCL file: ") +
                           c.message))
        << c.attribute;
  }
}

// A project of several files evaluated with its variables and locals: the
// provider block and the resource blocks read them, `name` names the table,
// and a setting read from a sensitive variable is marked so.
TEST_F(ConfigLoaderTest, ProjectDirectoryEvaluatedWithVariablesAndLocals) {
  dir_.Write("variables.qd", R"(
variable "env" {
  type    = string
  default = "dev"
}
variable "db_password" {
  type      = string
  sensitive = true
}
locals = {
  id_type = upper("integer")
}
)");
  dir_.Write("providers.qd", R"(
provider "postgres" {
  database = "shop_${var.env}"
  password = var.db_password
  port     = 5400 + 32
}
)");
  dir_.Write("main.qd", R"(
create "postgres_table" "users" {
  name = "users_${var.env}"
  column "id" {
    type        = local.id_type
    primary_key = true
  }
  column "status" {
    type    = "TEXT"
    default = lower("'NEW'")
  }
}
)");
  // The load below succeeds despite the unbalanced brace, so a .txt file in the directory is not
  // read as part of the project.
  dir_.Write("notes.txt", "not a project file {");
  // The last map gives values by variable name; "prod" replaces the default "dev" of env.
  auto loaded = LoadConfigurationWithVariables(dir_.path().string(), {}, {{"env", "prod"}, {"db_password", "pw"}},
                                               logger_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Config.Database.Type, "postgres");
  EXPECT_EQ(loaded->Config.Database.Database, "shop_prod");
  EXPECT_EQ(loaded->Config.Database.Password, "pw");
  // The sum 5400 + 32 is evaluated to 5432.
  EXPECT_EQ(loaded->Config.Database.Port, 5432);
  // Only password is marked, since its value came from the variable declared sensitive.
  EXPECT_EQ(loaded->SensitiveSettings, std::set<std::string>{"password"});
  ASSERT_TRUE(loaded->Desired.has_value());
  ASSERT_EQ(loaded->Desired->Tables.count("users_prod"), 1u);
  const auto& table = loaded->Desired->Tables.at("users_prod");
  EXPECT_EQ(table.Columns.at("id").DataType, "INTEGER");
  // lower() applies to the whole default text, quotes included.
  EXPECT_EQ(table.Columns.at("status").DefaultValue, "'new'");

  // Without a value for the required variable the load fails, naming it.
  auto missing = LoadConfigurationWithVariables(dir_.path().string(), {}, {}, logger_);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(),
              AllOf(StartsWith("failed to load variables: attribute password of provider "
                               "\"postgres\" at "),
                    HasSubstr("db_password")));
}

// Each case joins a.qd with a second file. A variable or provider declared in both files names
// both paths, and an unlabelled provider shows as "". An attribute referring to another resource
// or to an undeclared variable fails evaluation, and the error names the file and position of that
// attribute.
TEST_F(ConfigLoaderTest, ProjectDirectoryFailures) {
  struct Case {
    const char* second;  // written as b.qd next to a.qd
    const char* message;
  };
  const char* first = "provider \"sqlite\" {\n  database = \"a.db\"\n}\nvariable \"v\" {\n  default = 1\n}\n";
  for (const Case& c : {
           Case{"variable \"v\" {\n  default = 2\n}\n", "variable \"v\" is declared in both "},
           Case{"provider \"sqlite\" {\n}\n", "provider \"sqlite\" \"\" is declared in both "},
           Case{"create \"postgres_table\" \"t\" {\n  name = postgres_table.u.name\n}\n",
                "failed to load HCL configuration: failed to parse configuration: failed to "
                "evaluate attribute name: "},
           Case{"create \"postgres_table\" \"t\" {\n  column \"c\" {\n    type = var.nope\n  }\n}\n",
                "failed to load HCL configuration: failed to parse configuration: failed to "
                "evaluate attribute type of column block \"c\" of postgres_table t: "},
       }) {
    testing::TempDir project;
    project.Write("a.qd", first);
    const std::string second = project.Write("b.qd", c.second);
    auto loaded = LoadConfigurationWithVariables(project.path().string(), {}, {}, logger_);
    ASSERT_FALSE(loaded.ok()) << c.second;
    EXPECT_THAT(loaded.error().message(), HasSubstr(c.message)) << c.second;
    // Positions name the file of the failing attribute.
    if (std::string(c.message).find("evaluate") != std::string::npos) {
      EXPECT_THAT(loaded.error().message(), HasSubstr(second + ":")) << c.second;
    } else {
      // The duplicate messages give a.qd first, then the second file.
      EXPECT_THAT(loaded.error().message(), HasSubstr((project / "a.qd") + " and " + second));
    }
  }
}

TEST_F(ConfigLoaderTest, PasswordIsTakenButNeverLogged) {
  const std::string path = dir_.Write(
      "main.qd", "provider \"postgres\" \"main\" {\n  password = \"s3cret-pw\"\n  port = null\n}\n");
  const LoadedConfiguration loaded = LoadOK(path);
  EXPECT_EQ(loaded.Config.Database.Password, "s3cret-pw");
  EXPECT_EQ(loaded.Config.Database.Port, 0);
  // The whole log text, not just the records, is searched for the password.
  EXPECT_THAT(log_.str(), Not(HasSubstr("s3cret-pw")));
}

TEST_F(ConfigLoaderTest, LoaderFailureIsRecordedAndReturned) {
  const std::string path = dir_.Write("main.qd", R"(
provider "postgres" "main" {}
resource "postgres_table" "t" {
  count = 2
}
)");
  // The count attribute is not accepted in the resource body, so decoding fails in the loader
  // itself.
  auto loaded = Load(path);
  ASSERT_FALSE(loaded.ok());
  EXPECT_THAT(loaded.error().message(),
              StartsWith("failed to load HCL configuration: failed to parse configuration: "
                         "failed to decode resource content: "));
  const auto records = Records();
  ASSERT_FALSE(records.empty());
  // The last record is the loader's ERROR, with the failure in its error attribute.
  EXPECT_THAT(records.back(), StartsWith("ERROR HCL loader failed error=failed to parse configuration"));
}

TEST_F(ConfigLoaderTest, ProjectFileMustFitTheBlockSchema) {
  const std::string path =
      dir_.Write("main.hcl", "provider \"postgres\" \"main\" {}\nunexpected \"x\" {}\n");
  // The unknown block type is rejected while providers are extracted, before any loader runs.
  auto loaded = Load(path);
  ASSERT_FALSE(loaded.ok());
  EXPECT_THAT(loaded.error().message(),
              StartsWith("failed to extract provider config from HCL file: failed to parse HCL "
                         "file: failed to decode HCL configuration: "));
}

TEST_F(ConfigLoaderTest, ExtensionDecidesTheReader) {
  // Letter case does not matter.
  const std::string upper =
      dir_.Write("PLAN.QD", "provider \"mysql\" \"m\" {}\n");
  const LoadedConfiguration hcl = LoadOK(upper);
  EXPECT_EQ(hcl.Config.Database.Type, "mysql");
  EXPECT_TRUE(hcl.Desired.has_value());

  const std::string text = dir_.Write("plan.txt", "provider \"mysql\" \"m\" {}\n");
  auto unsupported = Load(text);
  ASSERT_FALSE(unsupported.ok());
  // An extension that is not recognised fails with the full path in the message.
  EXPECT_EQ(unsupported.error().message(), "unsupported configuration file type: " + text);
}

TEST_F(ConfigLoaderTest, ToolConfigurationFileGivesNoDesiredState) {
  const std::string state = dir_ / "state/state.json";
  const std::string path = dir_.Write(
      "quodra.yaml", "database:\n  type: mysql\n  host: db.example\nstate:\n  backend: file\n  path: " +
                         state + "\n");
  const LoadedConfiguration loaded = LoadOK(path);
  EXPECT_EQ(loaded.Config.Database.Type, "mysql");
  EXPECT_EQ(loaded.Config.Database.Host, "db.example");
  EXPECT_EQ(loaded.Config.State.Path, state);
  // A tool configuration gives settings but no desired state.
  EXPECT_FALSE(loaded.Desired.has_value());
  // Record 0 is the "Loading configuration" record, so the second record names the loader chosen.
  EXPECT_EQ(Records().at(1), "INFO Using tool configuration loader");

  auto broken = Load(dir_.Write("broken.json", "{"));
  ASSERT_FALSE(broken.ok());
  // A .json file is also read as tool configuration, and its read failure is wrapped twice.
  EXPECT_THAT(broken.error().message(),
              StartsWith("failed to load tool configuration: failed to read config file: "));
}

}  // namespace
}  // namespace quodra::cli::shared
