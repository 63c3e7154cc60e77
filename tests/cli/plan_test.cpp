// The plan command's variable table, provider filter and configuration
// loading with variables, on files in a temporary directory.
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/commands/plan.h"
#include "cli/shared/variables.h"
#include "support/temp_dir.h"

namespace quodra::cli::commands {
namespace {

using shared::LoadConfigurationWithVariables;
using shared::ProcessVariables;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Each test gets its own temporary directory and a logger writing into records_, so log lines can
// be asserted as text.
class PlanVariablesTest : public ::testing::Test {
 protected:
  std::ostringstream records_;
  log::RunLogger logger_{&records_};
  testing::TempDir dir_;
};

TEST_F(PlanVariablesTest, FilesThenEntriesLaterWins) {
  auto file = dir_.Write("a.qdvars",
                         "# comment = ignored\n"
                         "region = \"eu\"\r\n"
                         "size = '2'\n"
                         "flag\n"
                         "x=\n"
                         "tags = [\"a\", 'b']\n");
  // File lines starting with # are skipped, a trailing \r and surrounding double or single quotes
  // are stripped, a line without "=" such as "flag" is dropped, and "x=" gives an empty value;
  // command-line entries split on the first "=" only and keep their spaces ("sp = v " gives "sp "
  // and " v "), accept an empty key, and override the file's region.
  auto table = ProcessVariables({file}, {"region=us", "a=b=c", "=x", "sp = v "}, logger_);
  ASSERT_TRUE(table.ok()) << table.error().message();
  // The table is ordered by key, not by the order in which entries were given.
  EXPECT_THAT(*table, ElementsAre(Pair("", "x"), Pair("a", "b=c"), Pair("region", "us"),
                                  Pair("size", "2"), Pair("sp ", " v "),
                                  Pair("tags", "[\"a\", 'b']"), Pair("x", "")));
  EXPECT_THAT(records_.str(), HasSubstr(R"("msg":"Processed variables","files":1,"cmd_vars":4)"));
}

TEST_F(PlanVariablesTest, Errors) {
  auto missing = dir_ / "missing.qdvars";
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> vars;
    std::string message;
  };
  // An entry without "=" is refused, a file that does not exist is refused before any read, and a
  // directory given as a file fails when read; that last message ends with the system's reason,
  // hence the prefix match.
  const std::vector<Case> cases = {
      {{}, {"ok=1", "a"}, "invalid variable format 'a', expected 'key=value'"},
      {{missing}, {"ok=1"}, "variable file does not exist: " + missing},
      {{dir_.path().string()}, {}, "failed to read variable file " + dir_.path().string() + ": "},
  };
  for (const auto& c : cases) {
    auto table = ProcessVariables(c.files, c.vars, logger_);
    ASSERT_FALSE(table.ok()) << c.message;
    EXPECT_THAT(table.error().message(), ::testing::StartsWith(c.message));
  }
  // No files and no entries is no error: the table is simply empty.
  auto none = ProcessVariables({}, {}, logger_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(PlanVariablesTest, ConfigurationWithVariablesKeepsTheProjectsProvider) {
  auto path = dir_.Write("main.qd", R"(
provider "sqlite" "main" {
  database = "app.db"
}
variable "env" {
  type = string
  validation {
    condition     = one_of(var.env, ["dev", "prod"])
    error_message = "env must be dev or prod"
  }
}
resource "postgres_view" "v" {
  definition = "SELECT 1"
}
output "view" { value = postgres_view.v.name }
)");
  auto loaded = LoadConfigurationWithVariables(path, {}, {{"env", "prod"}}, logger_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // The database settings come from the project's provider block, whatever the variables are.
  EXPECT_EQ(loaded->Config.Database.Type, "sqlite");
  EXPECT_EQ(loaded->Config.Database.Database, "app.db");
  ASSERT_TRUE(loaded->Desired.has_value());
  EXPECT_EQ(loaded->Desired->Views.count("v"), 1u);
  // An output reading the view, which exists only after apply, is no
  // failure of the variables.

  // A value the validation refuses fails the load: planning with other
  // values than the user gave would plan against another database.
  auto refused = LoadConfigurationWithVariables(path, {}, {{"env", "nope"}}, logger_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "failed to load variables: validation failed for variable env: env must be dev or prod");
}

TEST(PlanProviderFilterTest, CaseInsensitiveSubstring) {
  // Filtering matches the text anywhere in the provider name, ignoring case, and returns the names
  // in order; a filter matching nothing returns no providers and logs the counts before and after.
  ProviderTable table{{"postgres", nullptr}, {"mysql", nullptr}, {"sqlite", nullptr}};
  std::ostringstream records;
  log::RunLogger logger(&records);
  auto names = [&](const std::string& filter) {
    std::vector<std::string> out;
    for (const auto& [name, p] : filterRPCProviders(table, filter, logger)) out.push_back(name);
    return out;
  };
  EXPECT_THAT(names("POST"), ElementsAre("postgres"));
  EXPECT_THAT(names("SQL"), ElementsAre("mysql", "sqlite"));
  EXPECT_THAT(names("oracle"), ElementsAre());
  EXPECT_THAT(records.str(), HasSubstr(R"("original_count":3,"filtered_count":0,"filter":"oracle")"));
}

}  // namespace
}  // namespace quodra::cli::commands
