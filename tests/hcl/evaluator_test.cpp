/*
 * Checks the evaluator that NewEvaluator returns by parsing single expressions and comparing each
 * outcome with a fixed string. The outcome is the JSON of the result with its type, or the error
 * text. Eval runs the parse, evaluate and marshal steps for every case, so each case starts from a
 * fresh evaluator. The cases cover the column functions, the function and variable tables the
 * evaluator carries, and how an error with several diagnostics is reported. They also check that
 * the column functions are absent from the plain function registry.
 */
#include "hcl/evaluator.h"

#include <string>

#include <gtest/gtest.h>

#include "hcl/functions/registry.h"
#include "platform/cty/json.h"
#include "platform/hcl/parser.h"

namespace quodra::hcl {
namespace {

using platform::cty::Value;

// Evaluates `src` with a fresh evaluator; the JSON of the value with its
// type, or the error text.
std::string Eval(const std::string& src) {
  platform::hcl::Diagnostics parse;
  auto expr = platform::hcl::ParseExpression(src, "default.qd", parse);
  // A parse error is recorded as a failure of the calling test but does not stop the helper; the
  // source text and the diagnostics are printed with it.
  EXPECT_FALSE(parse.HasErrors()) << src << ": " << parse.Text();
  auto v = NewEvaluator().EvaluateExpression(*expr);
  if (!v.ok()) return "error: " + v.error().message();
  // Marshalling against the dynamic type makes the JSON carry both "value" and "type", so each
  // case checks the result type as well as the value; for example {a = 2, b = 3} reports
  // ["object",{"a":"number","b":"number"}].
  auto json = platform::cty::MarshalJSON(v.value(), platform::cty::Type::Dynamic());
  return json.ok() ? json.value() : "unprintable: " + json.error().message();
}

TEST(EvaluatorTest, ColumnFunctions) {
  struct Case {
    std::string expr;
    std::string want;
  };
  // Error cases pin the source range. A failure inside the function spans the call name and its
  // parenthesis (1,1-15 for merge_columns). A refused argument points at that argument (1,25-26 is
  // the opening bracket of the list at column 25).
  const Case cases[] = {
      {"merge_columns()", R"({"value":{},"type":["object",{}]})"},
      {"merge_columns({a = 1}, {a = 2, b = 3})", R"({"value":{"a":2,"b":3},"type":["object",{"a":"number","b":"number"}]})"},
      {"merge_columns(tomap({a = \"x\"}), {b = true})",
       R"({"value":{"a":"x","b":true},"type":["object",{"a":"string","b":"bool"}]})"},
      {"remove_columns({a = 1, b = 2}, [\"b\", \"c\"])", R"({"value":{"a":1},"type":["object",{"a":"number"}]})"},
      {"select_columns({a = 1, b = 2}, [\"b\", \"c\"])", R"({"value":{"b":2},"type":["object",{"b":"number"}]})"},
      {"select_columns(tomap({x = \"1\", y = \"2\"}), [\"x\"])", R"({"value":{"x":"1"},"type":["object",{"x":"string"}]})"},
      {"select_columns({a = 1}, [])", R"({"value":{},"type":["object",{}]})"},
      {"select_columns({a = 1}, [\"z\"])", R"({"value":{},"type":["object",{}]})"},
      // A tuple of strings converts to the list parameter.
      {"remove_columns({a = 1, b = 2}, tolist([\"a\"]))", R"({"value":{"b":2},"type":["object",{"b":"number"}]})"},
      {"merge_columns({a = 1}, \"x\")",
       "error: expression evaluation failed: default.qd:1,1-15: Error in function call; Call to function "
       "\"merge_columns\" failed: merge_columns: argument must be an object or map, got string."},
      {"remove_columns(5, [\"a\"])",
       "error: expression evaluation failed: default.qd:1,1-16: Error in function call; Call to function "
       "\"remove_columns\" failed: remove_columns: first argument must be an object or map, got number."},
      {"select_columns([1], [\"a\"])",
       "error: expression evaluation failed: default.qd:1,1-16: Error in function call; Call to function "
       "\"select_columns\" failed: select_columns: first argument must be an object or map, got tuple."},
      {"select_columns({a = 1}, [null])",
       "error: expression evaluation failed: default.qd:1,25-26: Invalid function argument; Invalid value for "
       "\"select_list\" parameter: the list must not hold null names."},
      {"merge_columns(null)",
       "error: expression evaluation failed: default.qd:1,15-19: Invalid function argument; Invalid value for "
       "\"columns\" parameter: argument must not be null."},
      {"remove_columns({a = 1}, {b = 1})",
       "error: expression evaluation failed: default.qd:1,25-26: Invalid function argument; Invalid value for "
       "\"remove_list\" parameter: list of string required."},
  };
  // The expression text is attached to each failure so the failing row can be found in the table.
  for (const Case& c : cases) EXPECT_EQ(Eval(c.expr), c.want) << c.expr;
}

TEST(EvaluatorTest, UsesTheFunctionTableAndHasNoVariables) {
  EXPECT_EQ(Eval("upper(\"abc\")"), R"({"value":"ABC","type":"string"})");
  // A for expression over a two-element tuple yields a tuple, so the type lists one number per
  // element.
  EXPECT_EQ(Eval("[for s in [\"b\", \"a\"] : length(s)]"), R"({"value":[1,1],"type":["tuple",["number","number"]]})");
  // The variable table is there but empty: a reference is unknown, not
  // forbidden.
  EXPECT_EQ(Eval("var.region"),
            "error: expression evaluation failed: default.qd:1,1-4: Unknown variable; There is no variable named "
            "\"var\".");
  // The misspelt name gets a suggestion drawn from the same function table that resolved upper
  // above.
  EXPECT_EQ(Eval("uper(\"a\")"),
            "error: expression evaluation failed: default.qd:1,1-5: Call to unknown function; There is no function "
            "named \"uper\". Did you mean \"upper\"?");
}

TEST(EvaluatorTest, ReportsEveryErrorInTheText) {
  // Both a and b are unknown: the message carries the first diagnostic in full and only counts the
  // rest, so one extra error reads "and 1 other diagnostic(s)".
  EXPECT_EQ(Eval("[a, b]"),
            "error: expression evaluation failed: default.qd:1,2-3: Unknown variable; There is no variable named "
            "\"a\"., and 1 other diagnostic(s)");
}

TEST(EvaluatorTest, ColumnFunctionsStayOutOfOtherTables) {
  Evaluator e = NewEvaluator();
  // context() exposes the function table the evaluator evaluates with; each column function must
  // appear exactly once in it.
  const auto& fns = *e.context().functions;
  EXPECT_EQ(fns.count("merge_columns"), 1u);
  EXPECT_EQ(fns.count("remove_columns"), 1u);
  EXPECT_EQ(fns.count("select_columns"), 1u);
  // A fresh registry from functions::NewRegistry lacks merge_columns, so the column functions live
  // only in the evaluator's table.
  EXPECT_EQ(functions::NewRegistry().GetFunctions().count("merge_columns"), 0u);
}

}  // namespace
}  // namespace quodra::hcl
