// The project's outputs: the preview of plan, the display after apply, and
// the values the applied state gives the created resources.
#include "cli/shared/outputs.h"

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/shared/project_run.h"
#include "state/backends/local_backend.h"
#include "support/temp_dir.h"

namespace quodra::cli::shared {
namespace {

namespace cty = platform::cty;

TEST(ConvertInterfaceToTypedValue, EveryStoredKind) {
  using base::Value;
  struct Case {
    Value stored;
    std::string want;  // GoString of the converted value
  } cases[] = {
      {Value("e\xcc\x81"), "cty.StringVal(\"\xc3\xa9\")"},  // NFC
      {Value(true), "cty.True"},
      {Value(std::int64_t{3}), "cty.NumberIntVal(3)"},
      {Value(std::uint64_t{7}), "cty.NumberIntVal(7)"},
      {Value(1.5), "cty.NumberFloatVal(1.5)"},
      {Value(), "cty.NullVal(cty.String)"},
      {Value(Value::List{Value("a"), Value("b")}),
       "cty.ListVal([]cty.Value{cty.StringVal(\"a\"), cty.StringVal(\"b\")})"},
      // No list can hold these: an empty one or one of mixed kinds.
      {Value(Value::List{}), "cty.EmptyTupleVal"},
      {Value(Value::List{Value("a"), Value(true)}),
       "cty.TupleVal([]cty.Value{cty.StringVal(\"a\"), cty.True})"},
      {Value(Value::Map{{"n", Value(std::int64_t{1})}}),
       "cty.ObjectVal(map[string]cty.Value{\"n\":cty.NumberIntVal(1)})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convertInterfaceToTypedValue(c.stored).GoString(), c.want);
  }
}

TEST(AddCreateBlocksFromState, CreatedResourcesByTypeAndName) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / ".quodra");
  dir.Write(".quodra/terraform.tfstate", R"({
  "version": 1, "serial": 2, "lineage": "l", "quodra_version": "0.1.0",
  "resources": [
    {"type": "postgres_table", "name": "users", "provider": "sqlite", "mode": "managed",
     "pattern": "create", "instances": [
       {"schema_version": 1, "attributes": {"rows": 1}, "status": "created",
        "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z"},
       {"schema_version": 1, "attributes": {"rows": 3, "name": "ignored"}, "status": "updated",
        "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z"}]},
    {"type": "postgres_table", "name": "found", "provider": "sqlite", "mode": "managed",
     "pattern": "discover", "instances": [
       {"schema_version": 1, "attributes": {}, "status": "discovered",
        "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z"}]},
    {"type": "postgres_view", "name": "empty", "provider": "sqlite", "mode": "managed",
     "pattern": "create", "instances": []}
  ]
})");
  testing::ChangeDir in(dir.path());
  auto backend = state::backends::NewLocalBackend();
  ASSERT_FALSE(backend->Configure(base::Context::Background(), LocateState()));
  auto stored = backend->Load(base::Context::Background());
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  hcl::EvalContext ctx;
  addCreateBlocksFromState(ctx, *stored);

  // The last instance counts; type, name and id replace stored attributes.
  const cty::Value* tables = ctx.FindVariable("postgres_table");
  ASSERT_NE(tables, nullptr);
  EXPECT_EQ(tables->GoString(),
            "cty.ObjectVal(map[string]cty.Value{\"users\":cty.ObjectVal(map[string]cty.Value{"
            "\"id\":cty.StringVal(\"postgres_table.users\"), "
            "\"name\":cty.StringVal(\"users\"), \"rows\":cty.NumberIntVal(3), "
            "\"type\":cty.StringVal(\"postgres_table\")})})");
  // A resource without instances adds nothing, not even its type.
  EXPECT_EQ(ctx.FindVariable("postgres_view"), nullptr);
}

// The outputs of a project in a temporary working directory, loaded by a
// run the way plan and apply load it.
class ProjectOutputsTest : public ::testing::Test {
 protected:
  ProjectOutputsTest() : in_(dir_.path()) {}

  // A run that loaded main.qd, the provider block and `body`, with `vars`.
  ProjectRun& Load(const std::string& body, const std::map<std::string, std::string>& vars = {}) {
    dir_.Write("main.qd", "provider \"sqlite\" \"main\" {\n  database = \"app.db\"\n}\n" + body);
    run_.emplace(logger_, base::Context::Background(), warnings_);
    base::Error err = run_->LoadProject("main.qd", {}, vars);
    EXPECT_FALSE(err) << err.message();
    return *run_;
  }

  testing::TempDir dir_;
  testing::ChangeDir in_;
  std::ostringstream records_;
  std::ostringstream warnings_;
  log::RunLogger logger_{&records_};
  std::optional<ProjectRun> run_;
};

constexpr char kMixedOutputs[] = R"(
variable "env" {
  type    = string
  default = "dev"
}
locals = {
  app = "shop_${var.env}"
}
resource "postgres_table" "t" {
  column "id" {
    type = "INTEGER"
  }
}
output "constant" { value = 5432 }
output "from_local" {
  value       = local.app
  description = "the app"
}
output "mixed" { value = "${var.env}-${postgres_table.t.name}" }
output "secret" {
  value     = postgres_table.t.id
  sensitive = true
}
)";

// Variables (with --var entries), locals and constants preview as their
// values; outputs reading a declared resource are known after apply.
TEST_F(ProjectOutputsTest, PreviewShowsWhatIsKnownBeforeApply) {
  auto preview = generateOutputPreview(Load(kMixedOutputs, {{"env", "prod"}}));
  ASSERT_TRUE(preview.ok()) << preview.error().message();
  EXPECT_EQ(*preview,
            "\n📋 Outputs:\nconstant = 5432\nfrom_local = \"shop_prod\" # the app\n\n"
            "\n📋 Outputs (known after apply):\n"
            "  mixed = (known after apply)\n"
            "  secret = (known after apply)\n    Sensitive: true\n\n");
}

TEST_F(ProjectOutputsTest, PreviewFailuresAndNothingToShow) {
  {
    ProjectRun notLoaded(logger_, base::Context::Background(), warnings_);
    EXPECT_EQ(*generateOutputPreview(notLoaded), "");
  }
  EXPECT_EQ(*generateOutputPreview(Load("variable \"a\" { default = 1 }\n")), "");

  auto parse = generateOutputPreview(Load("output \"x\" {\n  value = 1\n  description = var.a\n}\n"));
  ASSERT_TRUE(parse.ok());
  EXPECT_THAT(*parse, ::testing::StartsWith("\n⚠️  Could not preview outputs: failed to parse "
                                            "configuration for output preview: "));

  // Outputs that cannot be evaluated for another reason than a missing
  // object fail the preview, each with its diagnostic, after the others
  // were evaluated.
  auto failed = generateOutputPreview(Load("output \"x\" { value = var.nope }\n"
                                           "output \"ok\" { value = 1 }\n"
                                           "output \"y\" { value = nofunction(1) }\n"));
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), ::testing::MatchesRegex("failed to evaluate output x: [^\n]*"
                                                                "\nfailed to evaluate output y: .*"));
}

// Data sources are read only when applying: an output reading one is known
// after apply, not a failed plan.
TEST_F(ProjectOutputsTest, PreviewTakesDataSourcesAsKnownAfterApply) {
  auto preview = generateOutputPreview(Load(R"(
data "catalog_table" "users" {
  name = "users"
}
output "users_table" { value = data.catalog_table.users.id }
)",
                                            {}));
  ASSERT_TRUE(preview.ok()) << preview.error().message();
  EXPECT_EQ(*preview,
            "\n📋 Outputs (known after apply):\n  users_table = (known after apply)\n\n");
}

// After apply every output is evaluated once, with variables, locals and
// the applied resources in one context.
TEST_F(ProjectOutputsTest, AfterApplyOutputsSeeVariablesLocalsAndResources) {
  ProjectRun& run = Load(kMixedOutputs, {{"env", "prod"}});
  state::State applied;
  state::ResourceState table;
  table.Type = "postgres_table";
  table.Name = "t";
  table.Pattern = "create";
  table.Instances.emplace_back();
  table.Instances.back().Attributes = state::ValueMap{{"id", base::Value("t-1")}};
  applied.Resources.push_back(table);

  std::ostringstream out;
  ASSERT_FALSE(displayOutputsAfterApply(run, applied, logger_, out));
  EXPECT_EQ(out.str(),
            "\nOutputs:\n\nconstant = 5432\nfrom_local = \"shop_prod\" # the app\n"
            "mixed = \"prod-t\"\nsecret = <sensitive>\n");
  EXPECT_EQ(records_.str().find("WARN"), std::string::npos) << records_.str();
}

// A failing output fails alone: the outputs before and after it, in any
// order, are shown, and its diagnostic is logged; one that reads it fails
// with it.
TEST_F(ProjectOutputsTest, AfterApplyAFailingOutputFailsAlone) {
  ProjectRun& run = Load("output \"a\" { value = 1 }\n"
                         "output \"b\" { value = var.nope }\n"
                         "output \"c\" { value = output.b }\n"
                         "output \"d\" { value = \"d\" }\n");
  std::ostringstream out;
  ASSERT_FALSE(displayOutputsAfterApply(run, std::nullopt, logger_, out));
  EXPECT_EQ(out.str(), "\nOutputs:\n\na = 1\nd = \"d\"\n");
  const std::string log = records_.str();
  EXPECT_THAT(log, ::testing::HasSubstr(
                       R"("level":"WARN","msg":"Failed to evaluate outputs with state data","output":"b","error":"failed to evaluate output b: )"));
  EXPECT_THAT(log, ::testing::HasSubstr(R"("output":"c","error":"failed to evaluate output c: )"));
}

}  // namespace
}  // namespace quodra::cli::shared
