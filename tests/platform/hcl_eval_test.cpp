/*
 * Checks expression evaluation from parse to result. Each case parses a source string with
 * ParseExpression and evaluates it with Evaluate against an EvalContext. The resulting value, its
 * type and every diagnostic are then rendered as one string and compared with an expected text.
 * FullContext supplies shared variables: known, null, unknown and dynamic values. TestFunctions
 * supplies a small function table, so the tables can cover arithmetic, templates, for expressions,
 * splats, unknown propagation, error messages and their ranges. Further tests cover missing
 * tables, child scopes, start ranges, mutated input, the value weight limit and a run cut short by
 * a deadline.
 */
#include "platform/hcl/eval.h"

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cty/json.h"
#include "platform/hcl/parser.h"
#include "support/paths.h"

namespace quodra::platform::hcl {
namespace {

using cty::Function;
using cty::Parameter;
using cty::Type;
using cty::Value;

// Builds a Value from JSON text and a JSON type description, unwrapping both results directly, so
// callers pass only well-formed literals.
Value Json(const std::string& value, const std::string& type) {
  return cty::UnmarshalJSON(value, cty::UnmarshalTypeJSON(type).value()).value();
}

// Four functions, each aimed at one branch of the call path: upper has one typed parameter, count
// a variadic tail, crash throws from inside its implementation, and check reports an argument
// error by index.
cty::FunctionTable TestFunctions() {
  cty::FunctionTable fns;
  cty::FunctionSpec upper;
  upper.params = {Parameter{"str", "", Type::String()}};
  upper.type = cty::StaticReturnType(Type::String());
  upper.impl = [](const std::vector<Value>& a, const Type&) -> cty::Outcome<Value> {
    std::string s = a[0].AsString();
    // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative ints,
    // which toupper does not accept.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Value::StringVal(s);
  };
  fns.emplace("upper", Function(upper));
  cty::FunctionSpec count;
  count.params = {Parameter{"first", "", Type::Number()}};
  // One fixed parameter plus a variadic one means count takes one or more numbers; the call tests
  // rely on calling it with none.
  count.varParam = Parameter{"rest", "", Type::Number()};
  count.type = cty::StaticReturnType(Type::Number());
  count.impl = [](const std::vector<Value>& a, const Type&) -> cty::Outcome<Value> {
    // Returns how many arguments arrived after expansion, e.g. count(1, [2, 3]...) receives 1, 2
    // and 3 and gives 3.
    return Value::IntVal(static_cast<int64_t>(a.size()));
  };
  fns.emplace("count", Function(count));
  cty::FunctionSpec crash;
  crash.params = {Parameter{"x", "", Type::Dynamic()}};
  crash.type = cty::StaticReturnType(Type::String());
  crash.impl = [](const std::vector<Value>&, const Type&) -> cty::Outcome<Value> {
    // Throws instead of returning an error, so the call test can check that the exception becomes
    // an "Error in function call" diagnostic rather than escaping Evaluate.
    throw std::out_of_range("index 7 out of range");
  };
  fns.emplace("crash", Function(crash));
  cty::FunctionSpec check;
  check.params = {Parameter{"a", "", Type::String()}, Parameter{"b", "", Type::String()}};
  check.type = cty::StaticReturnType(Type::Bool());
  check.impl = [](const std::vector<Value>& a, const Type&) -> cty::Outcome<Value> {
    // Index 1 names the second parameter, b, so the diagnostic is placed on that argument and
    // names "b" as the parameter.
    if (a[1].AsString().empty()) return cty::ArgumentError(1, base::Error::New("must not be empty"));
    return Value::True();
  };
  fns.emplace("check", Function(check));
  return fns;
}

// s, n and b are plain known values; l, m and lo are a list, a map and a list of objects; ns is a
// typed null; us, un and ul are unknowns of fixed type and ud is an unknown of dynamic type.
// Short, similar names such as ud let the tables check spelling suggestions.
EvalContext FullContext() {
  EvalContext ctx;
  ctx.SetVariable("s", Value::StringVal("hello"));
  ctx.SetVariable("n", Value::IntVal(3));
  ctx.SetVariable("b", Value::True());
  ctx.SetVariable("l", Json(R"(["a","b","c"])", R"(["list","string"])"));
  ctx.SetVariable("m", Json(R"({"x":1,"y":2})", R"(["map","number"])"));
  ctx.SetVariable("lo", Json(R"([{"id":1},{"id":2}])", R"(["list",["object",{"id":"number"}]])"));
  ctx.SetVariable("ns", Value::Null(Type::String()));
  ctx.SetVariable("us", Value::Unknown(Type::String()));
  ctx.SetVariable("un", Value::Unknown(Type::Number()));
  ctx.SetVariable("ud", Value::DynamicVal());
  ctx.SetVariable("ul", Value::Unknown(Type::List(Type::String())));
  ctx.functions = TestFunctions();
  return ctx;
}

// The value as "<JSON of the value> <JSON of its type>", "unknown <type>"
// or "null <type>"; followed by the diagnostics' texts, one per line.
std::string Describe(const Value& v, const Diagnostics& diags) {
  std::string type = cty::MarshalTypeJSON(v.type());
  std::string out;
  // Knownness is tested first, so a wholly unknown value and a value that holds unknowns inside
  // are labelled before MarshalJSON is reached; only wholly known values are marshalled.
  if (!v.IsKnown()) {
    out = "unknown " + type;
  } else if (!v.IsWhollyKnown()) {
    out = "partly unknown " + type;
  } else if (v.IsNull()) {
    out = "null " + type;
  } else {
    auto json = cty::MarshalJSON(v);
    // A marshalling failure is shown as "?" plus its message rather than failing here, so the
    // mismatch surfaces in the table comparison with its row.
    out = (json.ok() ? json.value() : "?" + json.error().message()) + " " + type;
  }
  // Diagnostics follow the value, one per line, in the order Evaluate reported them.
  for (const Diagnostic& d : diags) out += "\n" + d.Text();
  return out;
}

// A parse error is recorded as a test failure but does not stop the case; the evaluated result is
// still described and compared.
std::string Eval(const std::string& src, const EvalContext* ctx) {
  Diagnostics parse;
  // The file name "e.hcl" is why every expected diagnostic starts with "e.hcl:" followed by line,
  // start column and end column.
  ExprPtr e = ParseExpression(src, "e.hcl", parse);
  EXPECT_FALSE(parse.HasErrors()) << src << ": " << parse.Text();
  Diagnostics diags;
  // Evaluation gets its own Diagnostics, so parse diagnostics never appear in the described
  // result.
  Value v = Evaluate(*e, ctx, diags);
  return Describe(v, diags);
}

// One table row: the expression source and the exact text Describe should produce for it.
struct Case {
  std::string expr;
  std::string want;
};

void RunTable(const std::vector<Case>& cases, const EvalContext* ctx) {
  // The expression is streamed into each failure so a mismatch names its row.
  for (const Case& c : cases) EXPECT_EQ(Eval(c.expr, ctx), c.want) << c.expr;
}

TEST(HclEvalTest, Values) {
  // Ordinary results and their types; a conditional unifies both branches, so b ? [1] : ["a"]
  // gives the string tuple ["1"], and a null key becomes the string "null".
  EvalContext ctx = FullContext();
  // Worked examples: 0.1 + 0.2 == 0.3 is true here, so number arithmetic is not binary floating
  // point; the <<-EOT heredoc's least indentation is four spaces, so "      two" keeps two of its
  // six; s[*] wraps a single value in a one-element tuple while ns[*] gives an empty tuple.
  RunTable(
      {
          {"1 + 2 * 3", "7 \"number\""},
          {"0.1 + 0.2 == 0.3", "true \"bool\""},
          {"\"${s}, ${n}!\"", "\"hello, 3!\" \"string\""},
          {"\"${n}\"", "3 \"number\""},  // a lone interpolation keeps its type
          {"\"%{ for i, x in l }${i}=${x}%{ if i < 2 },%{ endif }%{ endfor }\"", "\"0=a,1=b,2=c\" \"string\""},
          {"\"a ${~ s ~} b\"", "\"ahellob\" \"string\""},
          {"<<-EOT\n    one ${n}\n      two\n    EOT\n", "\"one 3\\n  two\\n\" \"string\""},
          {"[for k, v in m : \"${k}${v}\"]", "[\"x1\",\"y2\"] [\"tuple\",[\"string\",\"string\"]]"},
          {"{for x in [\"a\", \"b\", \"a\"] : x => x...}",
           "{\"a\":[\"a\",\"a\"],\"b\":[\"b\"]} [\"object\",{\"a\":[\"tuple\",[\"string\",\"string\"]],\"b\":[\"tuple\","
           "[\"string\"]]}]"},
          {"[for x in l : x if x != \"b\"]", "[\"a\",\"c\"] [\"tuple\",[\"string\",\"string\"]]"},
          {"lo[*].id", "[1,2] [\"list\",\"number\"]"},
          {"lo.0.id + lo[1][\"id\"]", "3 \"number\""},
          {"s[*]", "[\"hello\"] [\"tuple\",[\"string\"]]"},
          {"ns[*]", "[] [\"tuple\",[]]"},
          {"b ? [1] : [\"a\"]", "[\"1\"] [\"tuple\",[\"string\"]]"},
          {"b ? null : 1", "null \"number\""},
          {"{a = 1, (s) = 2, \"c\" = 3, null = 4}",
           "{\"a\":1,\"c\":3,\"hello\":2,\"null\":4} [\"object\",{\"a\":\"number\",\"c\":\"number\",\"hello\":\"number\","
           "\"null\":\"number\"}]"},
          {"count(1, [2, 3]...)", "3 \"number\""},
          {"count(\"1\")", "1 \"number\""},
          {"null == ns", "true \"bool\""},
          {"1 == \"1\"", "false \"bool\""},
      },
      &ctx);
}

TEST(HclEvalTest, UnknownsPropagate) {
  // An unknown operand makes the result unknown while its type is still worked out where the
  // operation fixes it: ud * 2 is a number because * yields numbers, and upper(ud) is a string
  // from upper's static return type. For expressions over an unknown collection, or with an
  // unknown condition, stay dynamic. [us, 1] is a known tuple holding one unknown, so it is
  // described as partly unknown.
  EvalContext ctx = FullContext();
  RunTable(
      {
          {"un + 1", "unknown \"number\""},
          {"ud * 2", "unknown \"number\""},
          {"\"a${us}b\"", "unknown \"string\""},
          {"\"${ud}\"", "unknown \"dynamic\""},
          {"us == \"a\"", "unknown \"bool\""},
          {"ul[0]", "unknown \"string\""},
          {"ul[*]", "unknown [\"list\",\"string\"]"},
          {"[for x in ul : x]", "unknown \"dynamic\""},
          {"[for x in l : x if us == x]", "unknown \"dynamic\""},
          {"us ? 1 : 2", "unknown \"number\""},
          {"{(us) = 1}", "unknown \"dynamic\""},
          {"upper(us)", "unknown \"string\""},
          {"upper(ud)", "unknown \"string\""},
          {"count(ul...)", "unknown \"dynamic\""},
          {"[us, 1]", "partly unknown [\"tuple\",[\"string\",\"number\"]]"},
      },
      &ctx);
}

TEST(HclEvalTest, Diagnostics) {
  EvalContext ctx = FullContext();
  // Ranges are line,start-end with an exclusive end column, e.g. nosuch spans 1-7 for its six
  // characters. A failed expression yields an unknown of the type the operation would have had
  // (number for 1 + "a") or dynamic when none is known; templates instead drop the bad
  // interpolation and keep the rest of the text. A body error inside a for repeats once per
  // element, so l's three items give three identical diagnostics.
  RunTable(
      {
          {"nosuch", "unknown \"dynamic\"\ne.hcl:1,1-7: Unknown variable; There is no variable named \"nosuch\"."},
          // Of several close names, the first in scope order.
          {"udd", "unknown \"dynamic\"\ne.hcl:1,1-4: Unknown variable; There is no variable named \"udd\". Did you "
                  "mean \"ud\"?"},
          {"[for xyz in l : xy]",
           "partly unknown [\"tuple\",[\"dynamic\",\"dynamic\",\"dynamic\"]]"
           "\ne.hcl:1,17-19: Unknown variable; There is no variable named \"xy\". Did you mean \"xyz\"?"
           "\ne.hcl:1,17-19: Unknown variable; There is no variable named \"xy\". Did you mean \"xyz\"?"
           "\ne.hcl:1,17-19: Unknown variable; There is no variable named \"xy\". Did you mean \"xyz\"?"},
          {"m.z", "unknown \"dynamic\"\ne.hcl:1,2-4: Missing map element; This map does not have an element with "
                  "the key \"z\"."},
          {"lo.id", "unknown \"dynamic\"\ne.hcl:1,3-6: Unsupported attribute; Can't access attributes on a list of "
                    "objects. Did you mean to access attribute \"id\" for a specific element of the list, or across "
                    "all elements of the list?"},
          {"s.x", "unknown \"dynamic\"\ne.hcl:1,2-4: Unsupported attribute; Can't access attributes on a "
                  "primitive-typed value (string)."},
          {"l[3]", "unknown \"dynamic\"\ne.hcl:1,2-5: Invalid index; The given key does not identify an element in "
                   "this collection value: the given index is greater than or equal to the length of the collection."},
          {"l[n - 4]", "unknown \"dynamic\"\ne.hcl:1,2-9: Invalid index; The given key does not identify an element "
                       "in this collection value: a negative number is not a valid index for a sequence."},
          {"ns.x", "unknown \"dynamic\"\ne.hcl:1,3-5: Attempt to get attribute from null value; This value is null, "
                   "so it does not have any attributes."},
          {"\"x\" ? 1 : 2", "unknown \"number\"\ne.hcl:1,1-4: Incorrect condition type; The condition expression "
                            "must be of type bool."},
          {"null ? 1 : 2", "unknown \"number\"\ne.hcl:1,1-5: Null condition; The condition value is null. "
                           "Conditions must either be true or false."},
          {"b ? 1 : {}", "unknown \"dynamic\"\ne.hcl:1,5-11: Inconsistent conditional result types; The true and "
                         "false result expressions must have consistent types. The 'true' value is number, but the "
                         "'false' value is object."},
          {"b ? {a = 1} : {a = [1]}",
           "unknown \"dynamic\"\ne.hcl:1,5-24: Inconsistent conditional result types; The true and false result "
           "expressions must have consistent types. Type mismatch for object attribute \"a\": The 'true' value is "
           "number, but the 'false' value is tuple."},
          {"1 + \"a\"", "unknown \"number\"\ne.hcl:1,5-8: Invalid operand; Unsuitable value for right operand: a "
                        "number is required."},
          {"ns + 1", "unknown \"number\"\ne.hcl:1,1-7: Operation failed; Error during operation: argument must not "
                     "be null."},
          {"0 / 0", "unknown \"number\"\ne.hcl:1,1-6: Operation failed; Error during operation: can't divide zero "
                    "by zero or infinity by infinity."},
          {"!1", "unknown \"bool\"\ne.hcl:1,2-3: Invalid operand; Unsuitable value for unary operand: bool "
                 "required."},
          {"\"a${ns}\"", "\"a\" \"string\"\ne.hcl:1,5-7: Invalid template interpolation value; The expression "
                         "result is null. Cannot include a null value in a string template."},
          {"\"${l}x\"", "\"x\" \"string\"\ne.hcl:1,4-5: Invalid template interpolation value; Cannot include the "
                        "given value in a string template: string required."},
          {"[for x in ns : x]", "unknown \"dynamic\"\ne.hcl:1,11-13: Iteration over null value; A null value "
                                "cannot be used as the collection in a 'for' expression."},
          {"[for x in l : x if \"maybe\"]", "unknown \"dynamic\"\ne.hcl:1,20-27: Invalid 'for' condition; The 'if' "
                                            "clause value is invalid: a bool is required."},
          {"{for x in l : \"k\" => x}",
           "{\"k\":\"a\"} [\"object\",{\"k\":\"string\"}]"
           "\ne.hcl:1,15-18: Duplicate object key; Two different items produced the key \"k\" in this 'for' "
           "expression. If duplicates are expected, use the ellipsis (...) after the value expression to enable "
           "grouping by key."
           "\ne.hcl:1,15-18: Duplicate object key; Two different items produced the key \"k\" in this 'for' "
           "expression. If duplicates are expected, use the ellipsis (...) after the value expression to enable "
           "grouping by key."},
          // A duplicate's error stays where the loop met it, between the
          // diagnostics of the items around it.
          {"{for i, x in l : (i == 2 ? \"j\" : \"k\") => x.z}",
           "partly unknown [\"object\",{\"j\":\"dynamic\",\"k\":\"dynamic\"}]"
           "\ne.hcl:1,43-45: Unsupported attribute; Can't access attributes on a primitive-typed value (string)."
           "\ne.hcl:1,43-45: Unsupported attribute; Can't access attributes on a primitive-typed value (string)."
           "\ne.hcl:1,18-38: Duplicate object key; Two different items produced the key \"k\" in this 'for' "
           "expression. If duplicates are expected, use the ellipsis (...) after the value expression to enable "
           "grouping by key."
           "\ne.hcl:1,43-45: Unsupported attribute; Can't access attributes on a primitive-typed value (string)."},
          {"ns[*].x", "[] [\"tuple\",[]]"},
          {"{a.b = 1}", "unknown \"dynamic\"\ne.hcl:1,2-5: Ambiguous attribute key; If this expression is intended "
                        "to be a reference, wrap it in parentheses. If it's instead intended as a literal name "
                        "containing periods, wrap it in quotes to create a string literal."},
      },
      &ctx);
}

// Argument diagnostics start at the argument's StartRange rather than covering the whole call.
TEST(HclEvalTest, FunctionCallDiagnosticsPointAtTheArgument) {
  EvalContext ctx = FullContext();
  // Examples: upper([]) marks column 7-8, the opening bracket; upper() marks the closing
  // parenthesis at 7-8; the check row's second argument is a conditional whose first token is the
  // template "b", whose literal part sits at column 13, hence 13-14. Unknown function names cover
  // only the name, e.g. 1-5 for uper.
  RunTable(
      {
          {"uper(s)", "unknown \"dynamic\"\ne.hcl:1,1-5: Call to unknown function; There is no function named "
                      "\"uper\". Did you mean \"upper\"?"},
          {"nosuchfunction(s)", "unknown \"dynamic\"\ne.hcl:1,1-15: Call to unknown function; There is no "
                                "function named \"nosuchfunction\"."},
          {"upper()", "unknown \"dynamic\"\ne.hcl:1,7-8: Not enough function arguments; Function \"upper\" expects "
                      "1 argument(s). Missing value for \"str\"."},
          {"count()", "unknown \"dynamic\"\ne.hcl:1,7-8: Not enough function arguments; Function \"count\" expects "
                      "at least 1 argument(s). Missing value for \"first\"."},
          {"upper(s, nosuch)", "unknown \"dynamic\"\ne.hcl:1,10-16: Too many function arguments; Function "
                               "\"upper\" expects only 1 argument(s)."},
          {"upper([])", "unknown \"dynamic\"\ne.hcl:1,7-8: Invalid function argument; Invalid value for \"str\" "
                        "parameter: string required."},
          {"upper(ns)", "unknown \"dynamic\"\ne.hcl:1,7-9: Invalid function argument; Invalid value for \"str\" "
                        "parameter: argument must not be null."},
          {"count(1, 2, \"x\")", "unknown \"dynamic\"\ne.hcl:1,14-15: Invalid function argument; Invalid value for "
                                 "\"rest\" parameter: a number is required."},
          {"count(1, s...)", "unknown \"dynamic\"\ne.hcl:1,10-11: Invalid expanding argument value; The expanding "
                             "argument (indicated by ...) must be of a tuple, list, or set type."},
          {"count(1, [null]...)", "unknown \"dynamic\"\ne.hcl:1,10-16: Invalid function argument; Invalid value for "
                                  "\"rest\" parameter: argument must not be null."},
          {"check(\"a\", \"b\" == \"\" ? \"\" : \"\")", "unknown \"dynamic\"\ne.hcl:1,13-14: Invalid function argument; Invalid value for "
                                 "\"b\" parameter: must not be empty."},
          // A fault inside a function fails the call instead of the process.
          {"crash(1)", "unknown \"dynamic\"\ne.hcl:1,1-7: Error in function call; Call to function \"crash\" "
                       "failed: internal error in the function: index 7 out of range."},
          {"upper(nosuch)", "unknown \"dynamic\"\ne.hcl:1,7-13: Unknown variable; There is no variable named "
                            "\"nosuch\"."},
      },
      &ctx);
}

// With no context, or a context without a variable table, any reference is forbidden; likewise any
// call when there is no function table. The range covers only the root name, so var.name gives
// 1-4.
TEST(HclEvalTest, MissingTablesForbidVariablesAndCalls) {
  const std::string noVariables =
      "unknown \"dynamic\"\ne.hcl:1,1-4: Variables not allowed; Variables may not be used here.";
  const std::string noFunctions =
      "unknown \"dynamic\"\ne.hcl:1,1-11: Function calls not allowed; Functions may not be called here.";
  EXPECT_EQ(Eval("var.name", nullptr), noVariables);
  EXPECT_EQ(Eval("upper(\"a\")", nullptr), noFunctions);
  EvalContext empty;
  EXPECT_EQ(Eval("var.name", &empty), noVariables);
  EXPECT_EQ(Eval("upper(\"a\")", &empty), noFunctions);
  // A `for` binds its names even without a context, so other names there
  // are unknown rather than forbidden.
  EXPECT_EQ(Eval("[for x in [1] : y]", nullptr),
            "partly unknown [\"tuple\",[\"dynamic\"]]\ne.hcl:1,17-18: Unknown variable; There is no variable named \"y\". "
            "Did you mean \"x\"?");
  // Empty tables are tables.
  EvalContext tables;
  // Emplacing with no arguments creates each table empty, which turns "not allowed" into "unknown"
  // for the same expressions.
  tables.variables.emplace();
  tables.functions.emplace();
  EXPECT_EQ(Eval("var", &tables),
            "unknown \"dynamic\"\ne.hcl:1,1-4: Unknown variable; There is no variable named \"var\".");
  EXPECT_EQ(Eval("upper(\"a\")", &tables),
            "unknown \"dynamic\"\ne.hcl:1,1-6: Call to unknown function; There is no function named \"upper\".");
}

TEST(HclEvalTest, ChildContextsShadowAndInherit) {
  EvalContext root = FullContext();
  // NewChild starts a scope whose own variables shadow the parent's, while names it lacks are
  // looked up in the parent.
  EvalContext child = root.NewChild();
  child.SetVariable("s", Value::StringVal("shadow"));
  EXPECT_EQ(Eval("upper(s)", &child), "\"SHADOW\" \"string\"");
  EXPECT_EQ(Eval("n + 1", &child), "4 \"number\"");
  // Equal pointers show an inherited name resolves to the parent's own entry, not to a copy in the
  // child.
  EXPECT_EQ(child.FindVariable("n"), root.FindVariable("n"));
  EXPECT_NE(child.FindFunction("upper"), nullptr);
  EXPECT_EQ(child.FindVariable("nosuch"), nullptr);
  // The root is unchanged.
  EXPECT_EQ(Eval("s", &root), "\"hello\" \"string\"");
}

TEST(HclEvalTest, StartRanges) {
  // StartRange is where a diagnostic about an expression begins. For traversals and calls it is
  // the whole chain (a.b[0] is 1-7); for compound expressions it is the first token or operand (a
  // + b is 1-2). A template starts at its first part inside the quotes (2-3), but a template that
  // is a single interpolation covers the whole template (1-7). A splat marks its [*] (2-5) and an
  // index its opening bracket.
  struct RangeCase {
    std::string expr;
    std::string want;
  };
  const RangeCase cases[] = {
      {"a.b[0]", "e.hcl:1,1-7"},    {"f(x).y", "e.hcl:1,1-7"},    {"[1, 2]", "e.hcl:1,1-2"},
      {"{a = 1}", "e.hcl:1,1-2"},   {"a + b", "e.hcl:1,1-2"},     {"-a", "e.hcl:1,1-2"},
      {"a ? b : c", "e.hcl:1,1-2"}, {"a[*].b", "e.hcl:1,2-5"},    {"\"x${a}\"", "e.hcl:1,2-3"}, {"\"${a}\"", "e.hcl:1,1-7"},
      {"(a)", "e.hcl:1,2-3"},       {"[for x in a : x]", "e.hcl:1,1-2"}, {"a[b]", "e.hcl:1,2-3"},
  };
  for (const RangeCase& c : cases) {
    Diagnostics parse;
    ExprPtr e = ParseExpression(c.expr, "e.hcl", parse);
    ASSERT_FALSE(parse.HasErrors()) << c.expr;
    // RangeText renders the range in the same "file:line,start-end" form the diagnostics use.
    EXPECT_EQ(RangeText(StartRange(*e)), c.want) << c.expr;
  }
}

// Mutations of the differential test's expressions (bytes dropped, doubled
// or replaced by syntax characters) parse to whatever they parse to and
// evaluate without a crash, with and without a context. A quick, fixed-seed
// cousin of the fuzz target in fuzz/.
TEST(HclEvalTest, SurvivesMutatedInput) {
  // The expressions file is read from the source tree, so the test is independent of the working
  // directory.
  std::ifstream in(quodra::testing::SourceDir() + "/tests/fixtures/hcl/eval/expressions.txt");
  std::vector<std::string> seeds;
  for (std::string line; std::getline(in, line);) {
    // Blank lines and lines starting with '#', '@' or "<<<" are skipped; every remaining line
    // serves as a seed expression.
    if (!line.empty() && line[0] != '#' && line[0] != '@' && line.rfind("<<<", 0) != 0) seeds.push_back(line);
  }
  ASSERT_FALSE(seeds.empty());
  EvalContext ctx = FullContext();
  // A fixed seed makes every run apply the same mutations, so a crash found here reproduces.
  std::mt19937 rng(20240611);
  // Replacement bytes mix HCL punctuation, a backslash, a newline and a few name and digit
  // characters, so edits tend to open or break syntax rather than just rename.
  const std::string syntax = "[]{}()\"$%~.*:?!=<>&|+-/,\\\n0aez";
  for (int round = 0; round < 100; ++round) {
    for (const std::string& seed : seeds) {
      std::string text = seed;
      // One to four edits per seed; the loop stops once the text is empty, since rng() %
      // text.size() needs a non-zero size.
      for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0 && !text.empty(); --edits) {
        size_t at = rng() % text.size();
        switch (rng() % 3) {
          // Drops one to three bytes; erase clamps a count that runs past the end.
          case 0: text.erase(at, 1 + rng() % 3); break;
          // Doubles one to eight bytes starting at the position; substr clamps at the end of the
          // text.
          case 1: text.insert(at, text.substr(at, 1 + rng() % 8)); break;
          default: text[at] = syntax[rng() % syntax.size()]; break;
        }
      }
      Diagnostics diags;
      ExprPtr e = ParseExpression(text, "m.hcl", diags);
      // Evaluation runs both with the context and with none; diagnostics accumulate and are
      // ignored, because only finishing without a crash is checked.
      Evaluate(*e, &ctx, diags);
      Evaluate(*e, nullptr, diags);
    }
  }
}

// Values past the weight limit stop evaluation with an error pointing at
// the expression that builds them; sharing keeps the inputs cheap here.
TEST(HclEvalTest, ValuesPastTheWeightLimitAreRefused) {
  EvalContext ctx;
  // 50 << 20 bytes is 50 MiB, so three copies need 150 MiB, past the 128 MiB limit, while two need
  // 100 MiB and stay under it; [big, big][1] == big therefore evaluates normally.
  ctx.SetVariable("big", Value::StringVal(std::string(50 << 20, 'x')));
  ctx.functions = TestFunctions();
  // Each refusal is reported as unknown dynamic, with a range covering the whole expression that
  // would build the value: a tuple, a template or a for.
  RunTable(
      {
          {"[big, big, big]",
           "unknown \"dynamic\"\ne.hcl:1,1-16: Value too large; The value of this expression would take more than 128 "
           "MiB, the most one value may take."},
          {"\"${big}${big}${big}\"",
           "unknown \"dynamic\"\ne.hcl:1,1-21: Value too large; The text of this template would take more than 128 MiB, "
           "the most one value may take."},
          {"[for i in [1, 2, 3] : big]",
           "unknown \"dynamic\"\ne.hcl:1,1-27: Value too large; The result of this 'for' expression would take more than "
           "128 MiB, the most one value may take."},
          {"[big, big][1] == big", "true \"bool\""},
      },
      &ctx);
}

// A run that ends stops a long evaluation part-way with one diagnostic.
TEST(HclEvalTest, EndedRunStopsEvaluation) {
  EvalContext ctx;
  // A 3000-element tuple makes the nested for test its inner condition up to 3000 × 3000 =
  // 9,000,000 times, which the 50 ms deadline on run is meant to cut short.
  Value::Elements n;
  for (int i = 0; i < 3000; ++i) n.push_back(Value::IntVal(i));
  ctx.SetVariable("n", Value::TupleVal(n));
  ctx.run = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  // The deadline is set on the parent, and evaluation runs in a child, so the child must carry the
  // parent's run for the stop to reach it.
  EvalContext child = ctx.NewChild();
  std::string got = Eval("[for i in n : i if [for j in n : j if j > i] == []]", &child);
  // Only the prefix and suffix are checked, because where evaluation stops, and so the reported
  // column, depends on timing.
  EXPECT_TRUE(got.starts_with("unknown \"dynamic\"\ne.hcl:1,")) << got;
  EXPECT_TRUE(got.ends_with(": Evaluation stopped; Evaluation was interrupted: context deadline exceeded.")) << got;
}

}  // namespace
}  // namespace quodra::platform::hcl
