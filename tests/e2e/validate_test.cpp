// `quodra validate` through the real binary: the configuration checks that
// read the file, and the reports that claim no analysis they do not make.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/run_log_output.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ApplicationError;
using testing::WithoutRecords;

constexpr char kValid[] = R"(
variable "db" {
  type    = string
  default = "app"
  validation {
    condition     = length(var.db) > 0
    error_message = "db must not be empty"
  }
}
variable "port" {
  type    = number
  default = 5432
}
locals = {
  file = "${var.db}.db"
  names = [for t in ["a", "b"] : upper(t)]
}
provider "sqlite" {
  database = local.file
  port     = var.port
}
create "postgres_table" "users" {
  column "id" {
    type = "INTEGER"
  }
}
data "pg_tables" "all" {
  schema = "public"
}
output "id" {
  value = postgres_table.users.id
}
output "both" {
  value = "${output.id} ${data.pg_tables.all.count} ${join(",", local.names)}"
}
module "net" {
  source = "./modules/net"
  region = var.db
}
output "from_module" {
  value = module.net.cidr
}
)";

// Printed before any check runs, even when the file is missing, and it names the file as passed to
// -c.
constexpr char kHeader[] = "📝 Configuration Validation\nFile: main.qd\n\n";

class ValidateCommandTest : public ::testing::Test {
 protected:
  // Every run in a test uses these sandbox options built over root_.
  ValidateCommandTest() { options_ = testing::PluginSandbox(root_, {}); }

  testing::RunResult Quodra(const std::vector<std::string>& args) {
    return testing::RunQuodra(args, options_);
  }

  // `validate config -c main.qd` on `project`.
  testing::RunResult Config(const std::string& project, std::vector<std::string> flags = {}) {
    // Written under work/ but passed to the binary as main.qd, so the test relies on the binary
    // resolving main.qd in work/; each call overwrites the same file.
    root_.Write("work/main.qd", project);
    std::vector<std::string> args = {"validate", "config", "-c", "main.qd"};
    // Extra flags go after the file argument, for example the three --x=false switches that turn
    // checks off.
    args.insert(args.end(), flags.begin(), flags.end());
    return Quodra(args);
  }

  testing::TempDir root_;
  testing::RunOptions options_;
};

TEST_F(ValidateCommandTest, AValidProjectPassesEveryCheck) {
  auto r = Config(kValid);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(WithoutRecords(r.out), std::string(kHeader) +
                                       "✅ Syntax validation: PASSED\n"
                                       "✅ Reference validation: PASSED\n"
                                       "✅ Provider validation: PASSED\n"
                                       "\n🎉 Configuration is valid!\n");

  // With every check switched off no check lines are printed, yet the file is still reported as
  // valid with exit code 0.
  r = Config(kValid, {"--syntax=false", "--references=false", "--providers=false"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(WithoutRecords(r.out), std::string(kHeader) + "\n🎉 Configuration is valid!\n");
}

TEST_F(ValidateCommandTest, EachFaultFailsItsCheck) {
  // Replaces only the first occurrence; if from is absent, find gives npos and replace throws
  // std::out_of_range, so each from must stay present in kValid.
  auto replaced = [](std::string from, std::string to) {
    std::string text = kValid;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Fault {
    std::string project;
    std::string failed;   // the FAILED line
    std::string problem;  // a problem line under it
  } faults[] = {
      {replaced("variable \"port\" {", "variable \"port\" {{"), "❌ Syntax validation: FAILED\n",
       "  main.qd:"},
      {replaced("length(var.db)", "length(var.dbx)"), "❌ Reference validation: FAILED\n",
       "  main.qd:6: reference to undeclared variable \"var.dbx\"\n"},
      {replaced("upper(t)", "shout(t)"), "❌ Reference validation: FAILED\n",
       "  main.qd:16: call to unknown function \"shout\"\n"},
      {replaced("postgres_table.users.id", "postgres_table.ghosts.id"), "❌ Reference validation: FAILED\n",
       "  main.qd:31: reference to undeclared resource \"postgres_table.ghosts\"\n"},
      {replaced("local.names", "local.nams"), "❌ Reference validation: FAILED\n",
       "reference to undeclared local value \"local.nams\"\n"},
      {replaced("data.pg_tables.all", "data.pg_tables.some"), "❌ Reference validation: FAILED\n",
       "reference to undeclared data source \"data.pg_tables.some\"\n"},
      {replaced("provider \"sqlite\"", "resource \"sqlite\" \"db\""), "❌ Provider validation: FAILED\n",
       "  main.qd: no provider block found\n"},
      {replaced("var.port", "\"abc\""), "❌ Provider validation: FAILED\n",
       "  main.qd:20: attribute port of provider \"sqlite\" must be a whole number from 1 to 65535\n"},
      {replaced("var.port", "70000"), "❌ Provider validation: FAILED\n",
       "  main.qd:20: attribute port of provider \"sqlite\" must be a whole number from 1 to 65535\n"},
      {replaced("local.file", "var.file"), "❌ Provider validation: FAILED\n",
       "  main.qd:19: attribute database of provider \"sqlite\": reference to undeclared variable "
       "\"var.file\"\n"},
  };
  // Every fault must exit 1, show its FAILED line and problem line, omit the success banner and
  // end with the same application error.
  for (const auto& f : faults) {
    auto r = Config(f.project);
    const std::string printed = WithoutRecords(r.out);
    EXPECT_EQ(r.exitCode, 1) << printed;
    // The two trailing spaces require an indented problem line straight after the FAILED line, not
    // just the heading.
    EXPECT_THAT(printed, HasSubstr(f.failed + "  ")) << printed;
    EXPECT_THAT(printed, HasSubstr(f.problem)) << printed;
    EXPECT_THAT(printed, Not(HasSubstr("🎉"))) << printed;
    // The application error names only the file, whichever check failed.
    EXPECT_EQ(ApplicationError(r.out), "configuration is not valid: main.qd");
  }

  // A file that does not parse: the other checks are not run.
  auto r = Config("output \"x\" {\n  value = \n}\n");
  // Once parsing fails, the reference and provider checks are reported as not run rather than as
  // failed.
  EXPECT_THAT(WithoutRecords(r.out),
              HasSubstr("⏭️  Reference validation: NOT RUN (the file does not parse)\n"
                        "⏭️  Provider validation: NOT RUN (the file does not parse)\n"));
}

TEST_F(ValidateCommandTest, ConfigNeedsAnExistingFile) {
  // Without -c nothing goes to the report and only the application error is set.
  auto r = Quodra({"validate", "config"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(WithoutRecords(r.out), "");
  EXPECT_EQ(ApplicationError(r.out), "config file is required");

  // A missing file still prints the header before the not-found line, and the error carries the
  // stat failure text.
  r = Quodra({"validate", "config", "-c", "main.qd"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(WithoutRecords(r.out), std::string(kHeader) + "❌ File not found: main.qd\n");
  EXPECT_EQ(ApplicationError(r.out), "stat main.qd: No such file or directory");
}

TEST_F(ValidateCommandTest, ReportsClaimNoAnalysisTheyDoNotMake) {
  // Each pair is split at the comma, trimmed and capitalised word by word, so "sql server , my db"
  // is reported as Sql Server → My Db.
  auto r = Quodra({"validate", "cross-provider", "--provider-pair", "postgres,mysql", "--provider-pair",
                   "sql server , my db"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(WithoutRecords(r.out),
            "🔄 Cross-Provider Validation Results:\n\n"
            "📊 Postgres → Mysql Compatibility:\n"
            "  No compatibility analysis is performed.\n\n"
            "📊 Sql Server → My Db Compatibility:\n"
            "  No compatibility analysis is performed.\n\n");
  // The record's "level" attribute takes the place of its level, as a JSON
  // reader of a repeated key would take the last value.
  EXPECT_THAT(r.out, HasSubstr("\"level\":\"warnings\",\"msg\":\"Running cross-provider validation\","
                               "\"config\":\"\",\"detailed\":false"));

  // A pair with three names fails after the results heading is already printed, so that heading is
  // all the report holds.
  r = Quodra({"validate", "cross-provider", "--provider-pair", "a,b,c"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(WithoutRecords(r.out), "🔄 Cross-Provider Validation Results:\n\n");
  EXPECT_EQ(ApplicationError(r.out), "invalid provider pair format: a,b,c (expected 'source,target')");

  // With no pair given, four supported pairs are listed and nothing in the output is marked as
  // passing.
  r = Quodra({"validate", "cross-provider"});
  EXPECT_THAT(WithoutRecords(r.out), HasSubstr("Supported provider pairs: 4\n\n📋 postgres -> mysql:\n"
                                               "  No compatibility analysis is performed.\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("✅")));

  // --refresh and --output-file leave the report unchanged; only the configuration name is echoed.
  r = Quodra({"validate", "schema", "-c", "main.qd", "--refresh", "--output-file", "x.json"});
  EXPECT_EQ(WithoutRecords(r.out),
            "🔍 Schema Registry Validation\nConfiguration: main.qd\nNo schema comparison is performed.\n");

  // With no target type a suggested type is printed, INTEGER for INT, but the loss risk stays
  // unassessed.
  r = Quodra({"validate", "type-mapping", "--source-provider", "postgres", "--target-provider", "mysql",
              "--source-type", "INT"});
  EXPECT_EQ(WithoutRecords(r.out),
            "🔍 Type Compatibility Analysis\nSource: postgres (INT)\nTarget: mysql\n\n"
            "💡 Best Mapping Suggestion:\nRecommended Type: INTEGER\nData Loss Risk: not assessed\n");
  // Naming a target type switches to the compatibility section, whose fields are all unassessed.
  r = Quodra({"validate", "type-mapping", "--source-provider", "postgres", "--target-provider", "mysql",
              "--source-type", "INT", "--target-type", "BIGINT"});
  EXPECT_THAT(WithoutRecords(r.out),
              HasSubstr("Target: mysql (BIGINT)\n\n📊 Compatibility Result:\nCompatible: not assessed\n"
                        "Data Loss Risk: not assessed\n"));
  // Both providers are needed to analyse a type.
  r = Quodra({"validate", "type-mapping", "--source-provider", "postgres"});
  EXPECT_EQ(ApplicationError(r.out), "source-provider and target-provider are required");
  // Listing mappings needs only the source provider.
  r = Quodra({"validate", "type-mapping", "--list-mappings", "--source-provider", "postgres"});
  EXPECT_THAT(WithoutRecords(r.out), HasSubstr("🗺️  Available Type Mappings:\n\n📋 postgres -> mysql:\n"
                                               "  ✅ varchar → varchar\n"));
}

}  // namespace
}  // namespace quodra
