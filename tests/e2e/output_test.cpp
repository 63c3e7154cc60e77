// `quodra output` through the real binary in temporary working directories:
// a project applied with the SQLite plug-in, then its outputs read back in
// text, JSON and raw form.
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "state/journal.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ApplicationError;
using testing::WithoutRecords;

// The outputs cover a literal, a local, a variable with a description, a validated number, two
// attributes of a created resource and a sensitive value; only uid and uname need the state left
// by apply.
constexpr char kProject[] = R"(
provider "sqlite" {
  database = "app.db"
}
variable "region" {
  type    = string
  default = "eu-west-1"
}
variable "n" {
  type    = number
  default = 1
  validation {
    condition     = var.n < 10
    error_message = "n must be below 10"
  }
}
locals = {
  greeting = "hello ${var.region}"
}
create "postgres_table" "users" {
  column "id" {
    type        = "INTEGER"
    primary_key = true
  }
}
output "literal" {
  value = "x"
}
output "greeting" {
  value = local.greeting
}
output "region" {
  value       = var.region
  description = "where it runs"
}
output "n" {
  value = var.n
}
output "uid" {
  value = postgres_table.users.id
}
output "uname" {
  value = postgres_table.users.name
}
output "secret" {
  value     = "s3"
  sensitive = true
}
)";

// Every line of standard output that holds a run-log record is that record
// alone, so both the printed text and the records can be read back.
void ExpectRecordsOnLinesOfTheirOwn(const std::string& out) {
  // Records are recognised by their leading {"time": key.
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find("{\"time\":");
    if (at == std::string::npos) continue;
    // A record must start at column 0, so no printed text shares its line.
    EXPECT_EQ(at, 0u) << "a record shares its line: " << line;
    // With exceptions off, parse returns a discarded value instead of throwing, which the check
    // reports.
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
  }
}

class OutputCommandTest : public ::testing::Test {
 protected:
  OutputCommandTest() { options_ = testing::PluginSandbox(root_); }

  testing::RunResult Quodra(const std::vector<std::string>& args) {
    return testing::RunQuodra(args, options_);
  }

  // Writes the project and applies it.
  void Applied() {
    root_.Write("work/main.qd", kProject);
    auto r = Quodra({"apply", "-c", "main.qd", "--auto-approve"});
    // A fatal failure here returns only from this helper, so the calling test continues after it.
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  // The printed text of a successful run.
  std::string Printed(const std::vector<std::string>& args) {
    auto r = Quodra(args);
    // The exit code is checked without stopping, so the text is still returned for comparison.
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    ExpectRecordsOnLinesOfTheirOwn(r.out);
    return WithoutRecords(r.out);
  }

  // The error of a failed run; nothing but records on standard output.
  std::string Failure(const std::vector<std::string>& args) {
    auto r = Quodra(args);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    // A failed run prints nothing but records; the error text is read from them.
    EXPECT_THAT(WithoutRecords(r.out), IsEmpty());
    return ApplicationError(r.out);
  }

  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root_.path() / "work")) {
      names.push_back(fs::relative(e.path(), root_.path()).string());
    }
    // Directory iteration order is unspecified, so sorting is what makes two listings comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir root_;
  testing::RunOptions options_;
};

TEST_F(OutputCommandTest, ShowsEveryKindOfValueOfAnAppliedProject) {
  Applied();
  const auto before = Listing();
  // --var n=3 overrides the default 1. Outputs are sorted by name, a description follows as a
  // trailing comment, and a sensitive value is masked. uid yields the resource's address and uname
  // its name.
  EXPECT_EQ(Printed({"output", "--var", "n=3"}),
            "greeting = \"hello eu-west-1\"\n"
            "literal = \"x\"\n"
            "n = 3\n"
            "region = \"eu-west-1\" # where it runs\n"
            "secret = <sensitive>\n"
            "uid = \"postgres_table.users\"\n"
            "uname = \"users\"\n");
  // Only read: no lock file, journal or directory left behind.
  EXPECT_EQ(Listing(), before);

  EXPECT_EQ(Printed({"output", "uid", "-r"}), "postgres_table.users\n");
  // --var is not kept between runs, so n is back to 1; with --raw a single value prints bare.
  EXPECT_EQ(Printed({"output", "n", "--json", "--raw"}), "1\n");
  // For a single output the yaml format prints the same line as the text form.
  EXPECT_EQ(Printed({"output", "n", "--format", "yaml"}), "n = 1\n");

  auto json = nlohmann::json::parse(Printed({"output", "--json", "--var", "n=3"}));
  EXPECT_EQ(json["n"], nlohmann::json::parse(R"({"sensitive": false, "type": "number", "value": 3})"));
  EXPECT_EQ(json["region"]["description"], "where it runs");
  // Without --show-sensitive, the JSON value of a sensitive output is null while its type stays
  // visible.
  EXPECT_EQ(json["secret"], nlohmann::json::parse(R"({"sensitive": true, "type": "string", "value": null})"));
  json = nlohmann::json::parse(Printed({"output", "secret", "-j", "--show-sensitive"}));
  EXPECT_EQ(json["secret"]["value"], "s3");
}

TEST_F(OutputCommandTest, RefusalsNameTheirCause) {
  Applied();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"output", "-r"}, "failed to display outputs: raw format is only supported for single outputs"},
      {{"output", "x"}, "failed to display outputs: output 'x' not found"},
      {{"output", "secret", "-r"},
       "failed to display outputs: output is sensitive, use --show-sensitive to display"},
      {{"output", "--var", "n=42"}, "validation failed for variable n: n must be below 10"},
      {{"output", "--var", "n=many"}, "failed to load configuration: failed to load variables: "},
      {{"output", "--var", "n"}, "failed to process variables: invalid variable format 'n', expected 'key=value'"},
      {{"output", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"output", "-c", "missing.qd"},
       "failed to find configuration file: specified config file does not exist: missing.qd"},
  };
  for (const auto& c : cases) {
    // PrintToString puts the arguments of a failing case into its message.
    EXPECT_THAT(Failure(c.args), HasSubstr(c.error)) << ::testing::PrintToString(c.args);
  }
}

TEST_F(OutputCommandTest, WithoutStateTheOutputsThatNeedItFail) {
  Applied();
  // --state naming a missing file: the run goes on without state.
  const std::string error = Failure({"output", "--state", "missing.tfstate"});
  // Both outputs that read resource attributes are named in the one error.
  EXPECT_THAT(error, HasSubstr("failed to evaluate outputs: failed to evaluate output uid: "));
  EXPECT_THAT(error, HasSubstr("failed to evaluate output uname: "));
  // Outputs that need no state are not part of the error.
  EXPECT_THAT(error, ::testing::Not(HasSubstr("output literal")));
}

// An apply killed after recording a change in the journal beside the state:
// output sees the change, and leaves the journal for the next run to fold in.
TEST_F(OutputCommandTest, ReadsTheChangesAnInterruptedApplyJournaled) {
  Applied();
  const std::string statePath = root_ / "work/.quodra/terraform.tfstate";
  // The stored lineage and serial are copied so that the journal entry matches the state it
  // extends.
  const auto stored = nlohmann::json::parse(*base::ReadFile(statePath));
  state::JournalEntry entry;
  entry.Op = state::JournalEntry::Kind::Upsert;
  entry.Lineage = stored["lineage"].get<std::string>();
  entry.Serial = stored["serial"].get<std::int64_t>();
  entry.Resource.Type = "postgres_table";
  entry.Resource.Name = "users";
  entry.Resource.Pattern = "create";
  state::ResourceInstance instance;
  // The journaled instance carries only the marker attribute.
  instance.Attributes = state::ValueMap{{"marker", base::Value("journaled")}};
  entry.Resource.Instances.push_back(instance);
  const std::string journal = statePath + ".journal";
  // The journal sits beside the state as its path plus ".journal" and holds one encoded entry per
  // line.
  ASSERT_FALSE(base::WriteFileAtomic(journal, state::EncodeJournalEntry(entry) + "\n"));

  // This output reads the attribute that exists only in the journal.
  root_.Write("work/main.qd", std::string(kProject) + "output \"marker\" {\n  value = postgres_table.users.marker\n}\n");
  EXPECT_EQ(Printed({"output", "marker", "-r"}), "journaled\n");
  EXPECT_TRUE(fs::exists(journal));
  // The state compares equal as parsed JSON, so output did not fold the journal into it.
  EXPECT_EQ(nlohmann::json::parse(*base::ReadFile(statePath)), stored);
}

TEST_F(OutputCommandTest, CorruptStateIsReportedBesideTheFailure) {
  Applied();
  root_.Write("work/.quodra/terraform.tfstate", "{not json");
  auto r = Quodra({"output"});
  EXPECT_EQ(r.exitCode, 1);
  // The state parse failure is logged as a warning rather than stopping the run at once; the run
  // then fails on the outputs that need the state.
  EXPECT_THAT(r.out, HasSubstr("\"level\":\"WARN\",\"msg\":\"Failed to load create block values from state\""));
  EXPECT_THAT(r.out, HasSubstr("failed to parse state JSON"));
  EXPECT_THAT(ApplicationError(r.out), HasSubstr("failed to evaluate output uid"));
}

TEST_F(OutputCommandTest, ConfigurationSearchAndKind) {
  // main.hcl is found when no .qd file exists; once main.qd is added it wins, matching the search
  // order listed below.
  root_.Write("work/main.hcl", "output \"which\" {\n  value = \"hcl\"\n}\n");
  EXPECT_EQ(Printed({"output"}), "which = \"hcl\"\n");
  root_.Write("work/main.qd", "output \"which\" {\n  value = \"qd\"\n}\n");
  EXPECT_EQ(Printed({"output"}), "which = \"qd\"\n");

  root_.Write("work/project.conf", "output \"which\" {\n  value = \"conf\"\n}\n");
  // -c accepts only .qd and .hcl files.
  EXPECT_EQ(Failure({"output", "-c", "project.conf"}),
            "failed to load configuration: output command only supports HCL configuration files "
            "(.qd, .hcl)");

  // No outputs: the sentence ends its line, and the records stay readable.
  root_.Write("work/empty.qd", "variable \"a\" {\n  default = 1\n}\n");
  EXPECT_EQ(Printed({"output", "-c", "empty.qd"}), "No outputs defined.\n");

  fs::remove(root_ / "work/main.qd");
  fs::remove(root_ / "work/main.hcl");
  fs::remove(root_ / "work/empty.qd");
  // project.conf is still present but is not among the searched names, so the search finds
  // nothing.
  EXPECT_EQ(Failure({"output"}),
            "failed to find configuration file: no configuration file found (looked for: main.qd, "
            "quodra.qd, config.qd, main.hcl, quodra.hcl, config.hcl)");
}

TEST_F(OutputCommandTest, ModulesAndSyntaxErrors) {
  fs::create_directories(root_.path() / "work/mod");
  root_.Write("work/mod/main.qd",
              "variable \"who\" {\n  type = string\n}\n"
              "output \"hi\" {\n  value = \"hi ${var.who}\"\n}\n");
  root_.Write("work/main.qd",
              "module \"m\" {\n  source = \"./mod\"\n  who = \"you\"\n}\n"
              "output \"from_module\" {\n  value = module.m.hi\n}\n");
  // The module's output is read through module.m.hi, with its variable set by the calling block.
  EXPECT_EQ(Printed({"output"}), "from_module = \"hi you\"\n");

  // A data source nothing can read is logged; only the output reading it fails.
  root_.Write("work/data.qd",
              "data \"pg_tables\" \"all\" {\n  schema = \"public\"\n}\n"
              "output \"plain\" {\n  value = 1\n}\n");
  auto r = Quodra({"output", "-c", "data.qd"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The failure is only logged, so the run still exits 0.
  EXPECT_THAT(r.out, HasSubstr("\"msg\":\"Failed to load variables, proceeding without\""));
  EXPECT_EQ(WithoutRecords(r.out), "plain = 1\n");

  root_.Write("work/broken.qd", "output \"x\" {\n  value = \n}\n");
  // An attribute with no value is a parse error, reported as the last link in the chain of
  // messages.
  EXPECT_THAT(Failure({"output", "-c", "broken.qd"}),
              HasSubstr("failed to load configuration: failed to parse configuration file: "
                        "failed to parse HCL file: "));
}

}  // namespace
}  // namespace quodra
