// `providers deps` through the real binary, in a temporary working
// directory with HOME's provider bin holding copies of the SQLite plug-in
// under the names each case installs.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ApplicationError;
using testing::WithoutRecords;

// Each test gets its own temporary root. The working directory is root/work, HOME is root/home and
// PATH is that same empty work directory, so installed providers come only from the HOME provider
// bin that Install fills.
class ProvidersDepsTest : public ::testing::Test {
 protected:
  // Only work is created here; home and its provider bin appear on the first Install, so a
  // validate run before any Install sees no providers at all.
  ProvidersDepsTest() {
    fs::create_directories(root_.path() / "work");
    options_.cwd = root_ / "work";
    options_.env = {{"HOME", root_ / "home"}, {"PATH", root_ / "work"}};
  }

  // Every name gets a copy of the same SQLite plug-in, so only the file name tells the providers
  // apart. copy_file with default options throws if the target exists, so a name may be installed
  // only once per test; a second Install call only adds new names.
  void Install(std::initializer_list<const char*> names) {
    fs::create_directories(bin_);
    for (const char* name : names) {
      fs::copy_file(testing::BuiltProgram("plugins/quodra-provider-sqlite"), bin_ / (std::string("quodra-provider-") + name));
    }
  }
  // `args` is taken by value, so prepending "providers deps" leaves the caller's vector unchanged
  // and callers pass just the subcommand and its flags.
  testing::RunResult Deps(std::vector<std::string> args) {
    args.insert(args.begin(), {"providers", "deps"});
    return testing::RunQuodra(args, options_);
  }

  testing::TempDir root_;
  // bin_ is declared after root_ and is initialised in that order; moving it above root_ would
  // call path() on an unconstructed TempDir.
  fs::path bin_ = root_.path() / "home/.quodra/providers/bin";
  testing::RunOptions options_;
};

TEST_F(ProvidersDepsTest, ShowTreeJSONAndUnknownName) {
  auto postgres = Deps({"show", "postgres"});
  EXPECT_EQ(postgres.exitCode, 0);
  // WithoutRecords drops the structured log records from stdout, so the comparison covers only the
  // human text; the record itself is checked on the next assertion.
  EXPECT_EQ(WithoutRecords(postgres.out),
            "🔗 Provider Dependencies: postgres\nCategory: database\nPriority: 10\n"
            "Reason: Requires Quodra provider for governance and data object management\n"
            "\nDependency Tree:\npostgres\n  quodra\n");
  EXPECT_THAT(postgres.out, HasSubstr(R"("msg":"Showing provider dependencies","provider":"postgres")"));

  // quodra has no dependencies, so even with --optional the JSON holds only the provider key.
  auto quodra = Deps({"show", "quodra", "-o", "json", "--optional"});
  EXPECT_EQ(quodra.exitCode, 0);
  EXPECT_EQ(WithoutRecords(quodra.out), "{\n  \"provider\": \"quodra\"\n}\n");

  // With --optional, the optional list is printed on its own line after the tree.
  auto dbt = Deps({"show", "dbt", "--optional"});
  EXPECT_THAT(WithoutRecords(dbt.out),
              ::testing::EndsWith("dbt\n  quodra\nOptional Dependencies: postgres, mysql, bigquery, snowflake, redshift\n"));

  // An unknown name is not an error: it exits 0 with a warning.
  auto unknown = Deps({"show", "custom"});
  EXPECT_EQ(unknown.exitCode, 0);
  EXPECT_EQ(WithoutRecords(unknown.out), "⚠️  No dependency information available for provider: custom\n");

  auto noArg = Deps({"show"});
  EXPECT_EQ(noArg.exitCode, 1);
  EXPECT_THAT(ApplicationError(noArg.out), HasSubstr("accepts 1 arg(s), received 0"));
}

TEST_F(ProvidersDepsTest, ResolveFormatsAndUseCases) {
  auto table = Deps({"resolve", "dbt", "postgres"});
  EXPECT_EQ(table.exitCode, 0);
  // quodra is added as postgres's and dbt's dependency, and rows follow priority: quodra 1,
  // postgres 10, dbt 35. So 2 requested names resolve to 3, and the same order is logged on
  // stderr.
  EXPECT_EQ(WithoutRecords(table.out),
            "📋 Resolving dependencies for providers: dbt, postgres\n"
            "\n🔗 Resolved Installation Order:\n"
            "ORDER\tPROVIDER\tCATEGORY\tPRIORITY\n"
            "-----\t--------\t--------\t--------\n"
            "1\tquodra\tgovernance\t1\n"
            "2\tpostgres\tdatabase\t10\n"
            "3\tdbt\tetl\t35\n"
            "\n✅ Total providers: 3\n");
  EXPECT_THAT(table.err, HasSubstr("[INFO][dependency-resolver] Dependency resolution completed requested=2 "
                                   "resolved=3 order=[quodra postgres dbt]\n"));

  auto json = Deps({"resolve", "dbt", "postgres", "--output=json"});
  EXPECT_EQ(WithoutRecords(json.out),
            "📋 Resolving dependencies for providers: dbt, postgres\n"
            "{\n  \"requested\": [\n    \"dbt\",\n    \"postgres\"\n  ],\n"
            "  \"resolved\": [\n    \"quodra\",\n    \"postgres\",\n    \"dbt\"\n  ]\n}\n");

  // Flags may come before the names. The unknown "custom" ends up last even though it was
  // requested first, after quodra and dbt.
  auto list = Deps({"resolve", "-o", "list", "custom", "dbt"});
  EXPECT_EQ(WithoutRecords(list.out), "📋 Resolving dependencies for providers: custom, dbt\nquodra\ndbt\ncustom\n");

  // With -o yaml the output still has tab-separated table rows, and an unknown provider shows
  // "unknown" for both category and priority.
  auto yaml = Deps({"resolve", "custom", "-o", "yaml"});
  EXPECT_THAT(WithoutRecords(yaml.out), HasSubstr("1\tcustom\tunknown\tunknown\n"));

  // The extra name kafka does not appear: the rows come from the use case alone, and sqlite sorts
  // before postgres at equal priority 10.
  auto starter = Deps({"resolve", "--use-case", "STARTER", "kafka"});
  EXPECT_EQ(starter.exitCode, 0);
  EXPECT_EQ(WithoutRecords(starter.out),
            "📋 Resolving dependencies for use case: STARTER\n"
            "\n🔗 Resolved Installation Order:\n"
            "ORDER\tPROVIDER\tCATEGORY\tPRIORITY\n"
            "-----\t--------\t--------\t--------\n"
            "1\tquodra\tgovernance\t1\n"
            "2\tsqlite\tdatabase\t10\n"
            "3\tpostgres\tdatabase\t10\n"
            "\n✅ Total providers: 3\n💡 Use case: STARTER\n");

  auto badCase = Deps({"resolve", "--use-case", "Data-Warehouse"});
  EXPECT_EQ(badCase.exitCode, 1);
  EXPECT_EQ(ApplicationError(badCase.out),
            "failed to get recommended providers for use case Data-Warehouse: unknown use case: "
            "Data-Warehouse. Available: basic, webapp, analytics, streaming, enterprise, cloud, data-lake");
  // Neither names nor --use-case is an error with exit 1.
  auto nothing = Deps({"resolve"});
  EXPECT_EQ(nothing.exitCode, 1);
  EXPECT_EQ(ApplicationError(nothing.out), "must specify providers or use --use-case");
}

TEST_F(ProvidersDepsTest, ValidateAgainstTheInstalledProviders) {
  auto empty = Deps({"validate"});
  EXPECT_EQ(empty.exitCode, 0);
  EXPECT_EQ(WithoutRecords(empty.out), "⚠️  No providers installed\n");

  // Both providers need quodra, which is absent. The messages come sorted by provider name, kafka
  // before postgres; stdout carries them after the failure line, and the error record holds the
  // same text without the final newline.
  Install({"postgres", "kafka"});
  auto gaps = Deps({"validate"});
  EXPECT_EQ(gaps.exitCode, 1);
  EXPECT_EQ(WithoutRecords(gaps.out),
            "❌ Dependency validation failed:\ndependency validation failed:\n"
            "  provider kafka requires quodra but it is not installed\n"
            "  provider postgres requires quodra but it is not installed\n");
  EXPECT_EQ(ApplicationError(gaps.out),
            "dependency validation failed:\n"
            "  provider kafka requires quodra but it is not installed\n"
            "  provider postgres requires quodra but it is not installed");

  // Adding quodra and dbt makes 4 installed providers, and the extra argument "ignored" is
  // accepted. dbt's optional list is postgres, mysql, bigquery, snowflake, redshift; postgres is
  // installed, so only the other four are suggested.
  Install({"quodra", "dbt"});
  auto ok = Deps({"validate", "ignored"});
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(WithoutRecords(ok.out),
            "✅ Dependency validation successful\n"
            "   All 4 installed providers have their dependencies satisfied\n"
            "\n💡 Optional dependency suggestions:\n"
            "   dbt could benefit from: mysql, bigquery, snowflake, redshift\n");
}

}  // namespace
}  // namespace quodra
