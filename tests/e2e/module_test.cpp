// `quodra module` through the real binary in a temporary directory.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ApplicationError;
using testing::WithoutRecords;

// Fixture: one temporary directory per test serves as the working directory of every run. Relative
// paths such as "modules/db" therefore resolve inside it, and no test sees another test's modules.
class ModuleTest : public ::testing::Test {
 protected:
  // The options are rebuilt for each call, so every run starts in the temporary directory with
  // nothing else set.
  testing::RunResult Quodra(std::vector<std::string> args) {
    testing::RunOptions options;
    options.cwd = dir_.path().string();
    return testing::RunQuodra(args, options);
  }
  // Reads relative to the temporary directory and unwraps with value(), so the file is expected to
  // exist.
  std::string Read(const std::string& name) { return base::ReadFile(dir_ / name).value(); }
  // Collects module files as paths relative to the module root, so nested ones read like
  // "schemas/schema.sql". Only regular files count, so directories, including empty ones, are left
  // out. The iterator throws if the module directory is missing.
  std::set<std::string> Files(const std::string& module) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "modules" / module)) {
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir_.path() / "modules" / module).string());
    }
    return out;
  }

  testing::TempDir dir_;
};

TEST_F(ModuleTest, InitWritesEachTemplateThatValidatesAndIsFormatted) {
  // Every template writes these four files; a case's `extra` adds at most one more.
  const std::set<std::string> generic = {"main.qd", "variables.qd", "outputs.qd", "README.md"};
  struct Case {
    std::string name, templateName, provider, extra;
  };
  // Covers an empty provider (governance, plain) and a template with no extra file (etl). "plain"
  // reuses the database template without a provider and still expects the schema file.
  for (const Case& c : std::vector<Case>{{"db", "database", "postgres", "schemas/schema.sql"},
                                         {"events", "streaming", "kafka", "topics/event-schema.avro"},
                                         {"gov", "governance", "", "policies/data-policies.qd"},
                                         {"pipeline", "etl", "s3", ""},
                                         {"plain", "database", "", "schemas/schema.sql"}}) {
    SCOPED_TRACE(c.name);
    // `--provider` is passed even when empty, as an empty argument.
    auto init = Quodra({"module", "init", c.name, "--template", c.templateName, "--provider", c.provider});
    ASSERT_EQ(init.exitCode, 0) << init.out;
    const std::string dir = (dir_.path() / "modules" / c.name).string();
    // rfind(..., 0) == 0 is a prefix test: the output must start with the message naming the
    // absolute module path.
    EXPECT_EQ(WithoutRecords(init.out).rfind("Successfully created data module '" + c.name + "' at: " + dir + "\n", 0),
              0u);
    auto want = generic;
    if (!c.extra.empty()) want.insert(c.extra);
    EXPECT_EQ(Files(c.name), want);

    // The generated module must pass both validation and `fmt --check`, so templates have to emit
    // valid files in canonical form.
    auto validate = Quodra({"module", "validate", "modules/" + c.name});
    EXPECT_EQ(validate.exitCode, 0) << validate.out;
    EXPECT_THAT(WithoutRecords(validate.out), HasSubstr("✅ Module '" + c.name + "' validation PASSED\n"));
    auto check = Quodra({"fmt", "--check", "-r", "modules/" + c.name});
    EXPECT_EQ(check.exitCode, 0) << check.out;
  }
  // The provider chosen for each case must show up in the generated resource and output
  // references.
  EXPECT_THAT(Read("modules/events/main.qd"), HasSubstr("create \"kafka_topic\" \"events\" {"));
  EXPECT_THAT(Read("modules/events/outputs.qd"), HasSubstr("kafka_topic.events.name"));
  EXPECT_THAT(Read("modules/db/outputs.qd"), HasSubstr("postgres_table.main_table.name"));
  EXPECT_THAT(Read("modules/pipeline/README.md"), HasSubstr("Etl module for Quodra data infrastructure management."));

  // Re-running init on an existing module fails with status 1 even with another template; the
  // error names the absolute path.
  auto again = Quodra({"module", "init", "db", "--template", "etl"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(ApplicationError(again.out),
            "module directory already exists: " + (dir_.path() / "modules/db").string());
}

TEST_F(ModuleTest, ValidateReportsAsJsonAndFailsOnBrokenModules) {
  ASSERT_EQ(Quodra({"module", "init", "db"}).exitCode, 0);
  auto json = Quodra({"module", "validate", "modules/db", "--format", "json"});
  ASSERT_EQ(json.exitCode, 0);
  // ordered_json keeps the keys in document order, so the check below covers their order as well
  // as their presence.
  auto doc = nlohmann::ordered_json::parse(WithoutRecords(json.out));
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"module", "valid", "summary"}));
  // The dump is compared as a whole, key order included. Three files are counted: the three
  // generic .qd files, while README.md is not.
  EXPECT_EQ(doc["summary"].dump(),
            R"({"total_files":3,"validated_files":3,"error_count":0,"warning_count":0,"syntax_errors":0,)"
            R"("schema_errors":0,"data_errors":0,"governance_errors":0})");

  dir_.Write("modules/db/broken.qd", "variable \"v\" {\n  type = list(strang)\n}\noutput \"o\" {}\nx = = 1\n");
  auto broken = Quodra({"module", "validate", "modules/db"});
  EXPECT_EQ(broken.exitCode, 1);
  const std::string text = WithoutRecords(broken.out);
  EXPECT_THAT(text, HasSubstr("❌ Module 'db' validation FAILED\n\nSummary:\n  Files validated: 3/4\n  Errors: 3\n"));
  EXPECT_THAT(text, HasSubstr("  [SYNTAX_ERROR] "));
  EXPECT_THAT(text, HasSubstr("    File: broken.qd:5\n"));
  EXPECT_THAT(text, HasSubstr("  [SCHEMA_ERROR] variable \"v\" has an invalid type"));
  EXPECT_THAT(text, HasSubstr("  [SCHEMA_ERROR] output \"o\" has no value\n    File: broken.qd:4\n"));
  EXPECT_EQ(ApplicationError(broken.out), "module validation failed: 3 errors");

  // A directory with no configuration files fails with the NO_CONFIGURATION_FILES code in the JSON
  // report.
  fs::create_directories(dir_.path() / "modules/empty");
  auto empty = Quodra({"module", "validate", "modules/empty", "--format", "json"});
  EXPECT_EQ(empty.exitCode, 1);
  auto emptyDoc = nlohmann::json::parse(WithoutRecords(empty.out));
  EXPECT_EQ(emptyDoc["errors"][0]["code"], "NO_CONFIGURATION_FILES");

  // A missing path is an application error naming its absolute form.
  auto missing = Quodra({"module", "validate", "nowhere"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(ApplicationError(missing.out), "module path does not exist: " + (dir_.path() / "nowhere").string());
}

TEST_F(ModuleTest, ListAndShowFindNothingInTheRegistries) {
  // With no modules in the registries, `list` still exits 0. A filter adds a hint that names both
  // filters, the unset provider shown empty.
  auto plain = Quodra({"module", "list"});
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_EQ(WithoutRecords(plain.out), "No data modules found.\n");
  auto filtered = Quodra({"module", "list", "--category", "database"});
  EXPECT_EQ(WithoutRecords(filtered.out),
            "No data modules found.\nTry removing filters (category: database, provider: ) to see more modules.\n");

  auto show = Quodra({"module", "show", "x"});
  EXPECT_EQ(show.exitCode, 1);
  EXPECT_EQ(ApplicationError(show.out), "module 'x' not found locally or in registry: module 'x' not found in registry");
  // An empty name still gets the "not found" wrapper, with the registry's own reason inside it.
  auto unnamed = Quodra({"module", "show", ""});
  EXPECT_EQ(ApplicationError(unnamed.out), "module '' not found locally or in registry: module name cannot be empty");
}

}  // namespace
}  // namespace quodra
