// The evaluation context of the outputs shown after apply: --var values and
// the resources the stored state records as created.
#include "cli/commands/apply_outputs.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "cli/shared/project_run.h"
#include "state/backends/local_backend.h"
#include "support/temp_dir.h"

namespace quodra::cli::commands {
namespace {

namespace cty = platform::cty;

// Whole numbers, signed or unsigned, become integer numbers, and a double becomes a float number.
// A null becomes a null of string type, a map becomes an object, and a list of one kind becomes a
// list.
TEST(ConvertToConfigValueForApply, EveryStoredKind) {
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
    EXPECT_EQ(convertToConfigValueForApply(c.stored).GoString(), c.want);
  }
}

TEST(BuildOutputEvaluationContextForApply, VarValuesAndCreatedResources) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / ".quodra");
  // The state holds a resource with two instances, a discovered resource and a resource with no
  // instances. Of these, only "users" appears under postgres_table below.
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
  // ChangeDir keeps the working directory inside the temporary project while in lives, so
  // LocateState refers to the state written above.
  testing::ChangeDir in(dir.path());
  auto backend = state::backends::NewLocalBackend();
  // Configure's result converts to false when configuring succeeds.
  ASSERT_FALSE(backend->Configure(base::Context::Background(), shared::LocateState()));
  auto stored = backend->Load(base::Context::Background());
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  // "broken" has no '=' and adds no variable; "region=eu" becomes var.region.
  hcl::EvalContext ctx = buildOutputEvaluationContextForApply(*stored, {"region=eu", "broken"});

  const cty::Value* var = ctx.FindVariable("var");
  ASSERT_NE(var, nullptr);
  EXPECT_EQ(var->GoString(), "cty.ObjectVal(map[string]cty.Value{\"region\":cty.StringVal(\"eu\")})");

  // The last instance counts; type, name and id replace stored attributes.
  const cty::Value* tables = ctx.FindVariable("postgres_table");
  ASSERT_NE(tables, nullptr);
  // Rows is 3 from the second instance. The stored "name" attribute "ignored" is replaced by the
  // resource name, and id is type.name.
  EXPECT_EQ(tables->GoString(),
            "cty.ObjectVal(map[string]cty.Value{\"users\":cty.ObjectVal(map[string]cty.Value{"
            "\"id\":cty.StringVal(\"postgres_table.users\"), "
            "\"name\":cty.StringVal(\"users\"), \"rows\":cty.NumberIntVal(3), "
            "\"type\":cty.StringVal(\"postgres_table\")})})");
  // A resource without instances adds nothing, not even its type.
  EXPECT_EQ(ctx.FindVariable("postgres_view"), nullptr);
}

TEST(BuildOutputEvaluationContextForApply, NoStateAddsNothing) {
  // Without stored state the context still carries a variables map, only an empty one.
  hcl::EvalContext ctx = buildOutputEvaluationContextForApply(std::nullopt, {});
  ASSERT_TRUE(ctx.variables.has_value());
  EXPECT_TRUE(ctx.variables->empty());
}

}  // namespace
}  // namespace quodra::cli::commands
