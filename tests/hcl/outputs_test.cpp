/*
 * Tests OutputManager across parsing, evaluation and display. ParseOutputs reads output blocks
 * into a table keyed by name, and EvaluateOutputs computes their values in dependency order
 * against an optional caller context. GetEvaluationContext then exposes the evaluated values under
 * the "output" root. The fixture parses and evaluates in SetUp, then renders the manager through
 * OutputDisplayer in text, JSON and raw formats, covering name selection, sensitive values and
 * format errors.
 */
#include "hcl/outputs.h"

#include <gtest/gtest.h>

#include "hcl/output_display.h"

namespace quodra::hcl {
namespace {

namespace cty = platform::cty;
using V = cty::Value;

TEST(OutputsTest, ParsesBlocks) {
  OutputManager m;
  ASSERT_FALSE(m.ParseOutputs("main.qd", R"(
variable "x" {}
output "a" {
  value       = var.x
  description = "the x"
  sensitive   = true
  depends_on  = ["b"]
}
output "a" {
  value = "${output.b.host}-${var.x}-${output.b.host}"
}
output "b" {
  value = { host = "h" }
}
)"));
  // Three blocks but only two names, since the two "a" blocks share one entry.
  ASSERT_EQ(m.Outputs().size(), 2u);
  const Output& a = m.Outputs().at("a");
  // The later block of the same name replaced the first.
  EXPECT_EQ(a.Description, "");
  EXPECT_FALSE(a.Sensitive);
  // Dependencies are the value's references, each listed once and sorted. output.b.host occurs
  // twice yet appears once, ahead of var.x, and the replaced block's depends_on is gone with it.
  EXPECT_EQ(a.Dependencies, (std::vector<std::string>{"output.b.host", "var.x"}));
  // SourceLocation is the file name handed to ParseOutputs.
  EXPECT_EQ(a.SourceLocation, "main.qd");
  // Parsing alone leaves the value empty until EvaluateOutputs runs.
  EXPECT_FALSE(a.EvaluatedValue.has_value());
}

TEST(OutputsTest, ParseErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"output \"a\" {", "failed to parse HCL: "},
      {"output \"a\" \"b\" {\n  value = 1\n}\n",
       "failed to parse output block: output block must have exactly 1 label (name), got 2"},
      {"output {\n  value = 1\n}\n", "failed to parse output block: output block must have exactly 1 label (name), got 0"},
      {"output \"a\" {\n  description = \"d\"\n}\n", "failed to parse output block: output a: value is required"},
      {"output \"a\" {\n  value = 1\n  description = \"${var.x}\"\n}\n",
       "failed to parse output block: failed to decode output block: main.qd:3,20-23: Variables not allowed"},
      {"output \"a\" {\n  value = 1\n  depends_on = [output.b]\n}\n",
       "failed to parse output block: failed to decode output block: "},
      {"output \"a\" {\n  value = 1\n  colour = \"red\"\n}\n",
       "failed to parse output block: failed to decode output block: main.qd:3,3-9: Unsupported argument"},
      {"output \"a\" {\n  value = 1\n  nested {}\n}\n",
       "failed to parse output block: failed to decode output block: "},
  };
  for (const auto& [content, message] : cases) {
    OutputManager m;
    auto err = m.ParseOutputs("main.qd", content);
    // ASSERT stops the loop before the message check could run on a success.
    ASSERT_TRUE(err) << content;
    EXPECT_TRUE(err.message().starts_with(message)) << err.message();
  }
}

TEST(OutputsTest, EvaluatesInDependencyOrder) {
  OutputManager m;
  ASSERT_FALSE(m.ParseOutputs("main.qd", R"(
output "summary" {
  value = "${output.db.host}:${output.port}"
}
output "db" {
  value = { host = upper(local.host) }
}
output "port" {
  value = var.port + 1
}
output "nothing" {
  value = null
}
)"));
  EvalContext ctx;
  ctx.SetVariable("var", V::ObjectVal({{"port", V::IntVal(5432)}}));
  ctx.SetVariable("local", V::ObjectVal({{"host", V::StringVal("db")}}));
  // The stale "output" root lets the test check that evaluation builds its own output values
  // rather than reusing this one.
  ctx.SetVariable("output", V::ObjectVal({{"stale", V::True()}}));
  ASSERT_FALSE(m.EvaluateOutputs(&ctx));
  // summary needs db and port, so both are evaluated first: upper("db") is "DB" and 5432 + 1 is
  // 5433, giving "DB:5433".
  EXPECT_TRUE(m.Outputs().at("summary").EvaluatedValue->RawEquals(V::StringVal("DB:5433")));

  EvalContext outputs = m.GetEvaluationContext();
  const V* out = outputs.FindVariable("output");
  ASSERT_NE(out, nullptr);
  // An output whose value is null is left out of the output object. The caller's stale entry is
  // absent too, since the context comes from the manager's outputs.
  EXPECT_EQ(out->Find("nothing"), nullptr);
  EXPECT_EQ(out->Find("stale"), nullptr);
  EXPECT_NE(out->Find("port"), nullptr);
  // The caller's context is copied, not changed.
  EXPECT_NE(ctx.FindVariable("output")->Find("stale"), nullptr);
}

TEST(OutputsTest, EvaluationErrors) {
  {
    OutputManager m;
    ASSERT_FALSE(m.ParseOutputs("main.qd", "output \"a\" {\n  value = output.b\n}\noutput \"b\" {\n  value = output.a\n}\n"));
    // A null context is accepted; the cycle is found while ordering, before any value is
    // evaluated.
    auto err = m.EvaluateOutputs(nullptr);
    EXPECT_TRUE(err.message().starts_with("failed to resolve dependency order: circular dependency detected involving output "))
        << err.message();
  }
  {
    OutputManager m;
    ASSERT_FALSE(m.ParseOutputs("main.qd", "output \"a\" {\n  value = output.missing\n}\n"));
    auto err = m.EvaluateOutputs(nullptr);
    EXPECT_TRUE(err.message().starts_with("failed to evaluate output a: main.qd:2,17-25: Unsupported attribute"))
        << err.message();
  }
  {
    OutputManager m;
    ASSERT_FALSE(m.ParseOutputs("main.qd", "output \"a\" {\n  value = local.x\n}\n"));
    auto err = m.EvaluateOutputs(nullptr);
    EXPECT_TRUE(err.message().starts_with("failed to evaluate output a: ")) << err.message();
    EvalContext ctx;
    ctx.SetVariable("local", V::ObjectVal({{"x", V::IntVal(1)}}));
    // The same manager succeeds once a context supplies local.x, so a failed evaluation can be
    // retried.
    EXPECT_FALSE(m.EvaluateOutputs(&ctx));
  }
}

// The renderer over a manager whose outputs were evaluated.
class OutputDisplayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every value here is a literal, so SetUp evaluates with no context.
    ASSERT_FALSE(manager.ParseOutputs("main.qd", R"(
output "b" {
  value = 42
}
output "a" {
  value       = "hello"
  description = "greeting"
}
output "pw" {
  value     = "secret"
  sensitive = true
}
output "big" {
  value = 1e20
}
output "list" {
  value = ["x"]
}
)"));
    ASSERT_FALSE(manager.EvaluateOutputs(nullptr));
  }
  base::Result<std::string> Display() {
    // A new displayer on each call means option changes between calls take effect.
    OutputDisplayer displayer{&manager, &options, nullptr};
    return displayer.DisplayOutputs();
  }

  OutputManager manager;
  OutputDisplayOptions options;
};

TEST_F(OutputDisplayerTest, AllOutputs) {
  // Outputs print in name order, with pw hidden.
  EXPECT_EQ(Display().value(),
            "a = \"hello\" # greeting\nb = 42\nbig = 100000000000000000000\nlist = [\"x\"]\npw = <sensitive>\n");
  options.Format = "yaml";
  // "yaml" yields the text form; only its first 24 characters are checked.
  EXPECT_EQ(Display().value().substr(0, 24), "a = \"hello\" # greeting\nb");
  options.Format = "raw";
  // With no names given every output is selected, so raw, which needs exactly one, fails.
  EXPECT_EQ(Display().error().message(), "raw format is only supported for single outputs");
  options.Format = "json";
  auto json = Display();
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json.value().find("\"big\": {\n    \"sensitive\": false,\n    \"type\": \"number\",\n    \"value\": "
                              "100000000000000000000\n  }"),
            std::string::npos)
      << json.value();
  // The literal ["x"] evaluates to a tuple, and its JSON type says so.
  EXPECT_NE(json.value().find("\"type\": \"tuple\""), std::string::npos);
}

TEST_F(OutputDisplayerTest, NamedOutputs) {
  struct Case {
    std::vector<std::string> names;
    std::string format;
    bool showSensitive;
    std::string want;  // the text, or "error: " and the message
  };
  // Duplicate names count once, so "b","b" is still a single output for raw. Raw takes only
  // strings, numbers and bools, and shows a sensitive value only with ShowSensitive. One unknown
  // name fails the whole request. Text lists names sorted whatever order they were asked in.
  const Case cases[] = {
      {{"a"}, "raw", false, "hello"},
      {{"b", "b"}, "raw", false, "42"},
      {{"big"}, "raw", false, "100000000000000000000"},
      {{"a", "b"}, "raw", false, "error: raw format is only supported for single outputs"},
      {{"pw"}, "raw", false, "error: output is sensitive, use --show-sensitive to display"},
      {{"pw"}, "raw", true, "secret"},
      {{"list"}, "raw", false, "error: raw format is only supported for string, number and bool values, not tuple"},
      {{"a", "nope"}, "json", false, "error: output 'nope' not found"},
      {{"b", "a"}, "text", false, "a = \"hello\" # greeting\nb = 42\n"},
      {{"pw"}, "json", false, "{\n  \"pw\": {\n    \"sensitive\": true,\n    \"type\": \"string\",\n    \"value\": null\n  }\n}"},
  };
  for (const auto& c : cases) {
    options.OutputNames = c.names;
    options.Format = c.format;
    options.ShowSensitive = c.showSensitive;
    auto got = Display();
    // Failures are turned into "error: " plus the message so one comparison covers both outcomes.
    EXPECT_EQ(got.ok() ? got.value() : "error: " + got.error().message(), c.want) << c.format;
  }
}

TEST_F(OutputDisplayerTest, AfterApplyAlwaysRendersText) {
  options.Format = "json";
  OutputDisplayer displayer{&manager, &options, nullptr};
  auto text = displayer.DisplayOutputsAfterApply();
  ASSERT_TRUE(text.ok());
  // After apply the text form comes under an "Outputs:" header even though Format is json, and
  // options is left unchanged.
  EXPECT_TRUE(text.value().starts_with("\nOutputs:\n\na = \"hello\" # greeting\n")) << text.value();
  EXPECT_EQ(options.Format, "json");

  OutputManager empty;
  OutputDisplayer forEmpty{&empty, &options, nullptr};
  // An empty manager renders nothing after apply, but DisplayOutputs in text form prints a
  // placeholder line.
  EXPECT_EQ(forEmpty.DisplayOutputsAfterApply().value(), "");
  options.Format = "text";
  EXPECT_EQ(forEmpty.DisplayOutputs().value(), "No outputs defined.");
}

}  // namespace
}  // namespace quodra::hcl
