// Every function of the expression table called from an HCL file, parsed
// and evaluated through the platform layer with a fresh table as the
// evaluation context's functions.
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "hcl/functions/registry.h"
#include "hcl/functions_cases.h"
#include "platform/hcl/eval.h"
#include "platform/hcl/parser.h"
#include "support/temp_dir.h"

namespace quodra::hcl::functions {
namespace {

using namespace table_test;
namespace phcl = platform::hcl;
using quodra::testing::ChangeDir;
using quodra::testing::TempDir;

// One attribute per function, named after the function it calls.
constexpr const char* kSource = R"qd(
upper           = upper("héllo")
lower           = lower("ABC")
substr          = substr("hello world", 1, 4)
replace         = replace("a-b-c", "-", "+")
split           = split(",", "a,b")
join            = join("-", ["a", "b"], ["c"])
trim            = trim("  x  ")
trimprefix      = trimprefix("prefix-x", "prefix-")
trimsuffix      = trimsuffix("x.txt", ".txt")
trimspace       = trimspace("\n x \t")
chomp           = chomp("line\r\n\n")
indent          = indent(2, "a\nb")
title           = title("hello world")
format          = format("%s=%d", "n", 42)
length          = length("héllo")
contains        = contains(["a", "b"], "b")
index           = index(["a", "b"], 1)
keys            = keys({ b = 1, a = 2 })
values          = values({ b = 1, a = 2 })
merge           = merge({ a = 1 }, { b = 2 })
sort            = sort(["b", "a"])
distinct        = distinct(["a", "b", "a"])
flatten         = flatten([["a"], [["b"]]])
reverse         = reverse("abc")
element         = element(["a", "b", "c"], -1)
concat          = concat(["a"], [1])
slice           = slice(["a", "b", "c"], -5, 2)
chunklist       = chunklist([1, 2, 3], 2)
setintersection = setintersection(["a", "b"], ["b"])
setsubtract     = setsubtract(["a", "b"], ["a"])
setunion        = setunion(["a"], ["b"])
compact         = compact(["a", "", null])
zipmap          = zipmap(["a", "b"], [1, 2])
tostring        = tostring(1234567.5)
tonumber        = tonumber(" 0x1p4 ")
tobool          = tobool("Yes")
tolist          = tolist(toset(["b", "a", "b"]))
tomap           = tomap({ a = 1, b = 2 })
toset           = toset(["b", "a"])
type            = type([1, "a"])
can             = can(var.present)
abs             = abs(-3)
ceil            = ceil(1.2)
floor           = floor(-1.2)
max             = max(1, 5, 3)
min             = min(1, 5, 3)
pow             = pow(2, 10)
signum          = signum(-7)
log             = log(100, 10)
sqrt            = sqrt("16")
round           = round(-2.5, 0)
parseint        = parseint("ff", 16)
coalesce        = coalesce(null, "x")
try             = try(null, "fallback")
conditional     = conditional(true, 1, "a")
alltrue         = alltrue([true, true])
anytrue         = anytrue([false, true])
not             = not(false)
nonsensitive    = nonsensitive("s")
jsonencode      = jsonencode({ a = [1, "<"] })
jsondecode      = jsondecode("{\"a\": [1, true]}")
base64encode    = base64encode("abc")
base64decode    = base64decode("YWJj")
urlencode       = urlencode("a b&c/é")
urldecode       = urldecode("a+b%26c")
csvdecode       = csvdecode("a,b\n1,2\n")
timestamp       = length(timestamp())
formatdate      = formatdate("2006-01-02 15:04", "2024-03-09T10:00:00+02:00")
timeadd         = timeadd("2024-01-01T00:00:00Z", "1.5s")
timecmp         = timecmp("2024-01-01T10:00:00+02:00", "2024-01-01T08:00:00Z")
file            = file("data.txt")
fileexists      = fileexists("data.txt")
abspath         = abspath("/a/./b")
dirname         = dirname("a/b/c")
basename        = basename("a/b/c.txt")
pathexpand      = pathexpand("~/x")
sha256          = sha256("abc")
sha384          = sha384("abc")
sha512          = sha512("abc")
md5             = md5("x")
sha1            = sha1("x")
regex           = regex("(\\w+)=(\\d+)", "a=1")
regexall        = regexall("\\d", "a1b2")
)qd";

// The outcome of evaluating `expr`: the value's library source text, or
// "error: " with the first diagnostic's summary and detail.
std::string EvalOutcome(const phcl::Expression& expr, const phcl::EvalContext& ctx) {
  // Only the first diagnostic is reported, as its summary then its detail, so a call with several
  // errors compares on the earliest one.
  phcl::Diagnostics diags;
  const Value v = phcl::Evaluate(expr, &ctx, diags);
  if (diags.HasErrors()) return "error: " + diags[0].summary + ": " + diags[0].detail;
  // GoString gives the library source text, the same form Want produces, so a successful outcome
  // compares as a plain string.
  return v.GoString();
}

std::string CallFailed(std::string_view function, std::string_view reason) {
  // Failed builds text starting with "error: ". substr(7) drops those 7 characters so the summary
  // "Error in function call" can go in front, matching the "summary: detail" form of EvalOutcome.
  // For md5 this yields error: Error in function call: Call to function "md5" failed: followed by
  // the reason.
  return "error: Error in function call: " + Failed(function, reason).substr(7);
}

class AcceptanceTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: dir_ first, then cd_ moves into it, and home_ sets
  // HOME. Relative paths such as data.txt and the ~ of pathexpand therefore resolve inside this
  // fixture's own directory and home. Reordering the member declarations would break the
  // cd_(dir_.path()) dependency.
  AcceptanceTest() : cd_(dir_.path()), home_("HOME", "/home/u") {
    // file and fileexists read this file by its relative name, so it has to exist before any
    // evaluation.
    dir_.Write("data.txt", "hello");
    // Each fixture gets a fresh table; the acceptance case later compares the attribute names
    // against exactly this table.
    ctx_.functions = NewRegistry().GetFunctions();
    // var holds one present string and one typed null list. can, length and the edge cases use
    // them; any other attribute of var is unsupported.
    ctx_.SetVariable("var", O({{"present", S("p")}, {"nothing", Value::Null(Type::List(Type::String()))}}));
  }

  std::string Eval(std::string_view source) {
    phcl::Diagnostics diags;
    // Parsed under the name expr.qd; a parse error fails the test, but evaluation still runs on
    // the returned expression.
    auto expr = phcl::ParseExpression(std::string(source), "expr.qd", diags);
    EXPECT_FALSE(diags.HasErrors()) << diags.Text();
    return EvalOutcome(*expr, ctx_);
  }

  TempDir dir_;
  ChangeDir cd_;
  ScopedEnv home_;
  phcl::EvalContext ctx_;
};

TEST_F(AcceptanceTest, EveryFunctionFromAnHCLFile) {
  const std::string sha384 =
      "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7";
  const std::string sha512 =
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
      "454d4423643ce80e2a9ac94fa54ca49f";
  // One expected outcome per attribute of kSource. The traced values include substr("hello world",
  // 1, 4), which starts at offset 1 and takes 4 characters to give ello. element with -1 wraps to
  // the last element, c. slice clamps the start -5 to 0, giving a and b. round(-2.5, 0) moves away
  // from zero to -3.
  const std::map<std::string, std::string> want = {
      {"upper", Want(S("HÉLLO"))},
      {"lower", Want(S("abc"))},
      {"substr", Want(S("ello"))},
      {"replace", Want(S("a+b+c"))},
      {"split", Want(L({S("a"), S("b")}))},
      {"join", Want(S("a-b-c"))},
      {"trim", Want(S("x"))},
      {"trimprefix", Want(S("x"))},
      {"trimsuffix", Want(S("x"))},
      {"trimspace", Want(S("x"))},
      {"chomp", Want(S("line"))},
      {"indent", Want(S("a\n  b"))},
      {"title", Want(S("Hello World"))},
      {"format", Want(S("n=42"))},
      {"length", Want(N("5"))},
      {"contains", Want(Value::True())},
      {"index", Want(S("b"))},
      {"keys", Want(T({S("a"), S("b")}))},
      {"values", Want(T({N("2"), N("1")}))},
      {"merge", Want(O({{"a", N("1")}, {"b", N("2")}}))},
      {"sort", Want(L({S("a"), S("b")}))},
      {"distinct", Want(L({S("a"), S("b")}))},
      {"flatten", Want(T({S("a"), S("b")}))},
      {"reverse", Want(S("cba"))},
      {"element", Want(S("c"))},
      {"concat", Want(T({S("a"), N("1")}))},
      {"slice", Want(L({S("a"), S("b")}))},
      {"chunklist", Want(L({L({N("1"), N("2")}), L({N("3")})}))},
      {"setintersection", Want(SetOf({S("b")}))},
      {"setsubtract", Want(SetOf({S("b")}))},
      {"setunion", Want(SetOf({S("a"), S("b")}))},
      {"compact", Want(T({S("a")}))},
      {"zipmap", Want(M({{"a", N("1")}, {"b", N("2")}}))},
      {"tostring", Want(S("1.2345675e+06"))},
      {"tonumber", Want(N("16"))},
      {"tobool", Want(Value::True())},
      {"tolist", Want(L({S("a"), S("b")}))},
      {"tomap", Want(M({{"a", N("1")}, {"b", N("2")}}))},
      {"toset", Want(SetOf({S("a"), S("b")}))},
      {"type", Want(S("tuple"))},
      {"can", Want(Value::True())},
      {"abs", Want(N("3"))},
      {"ceil", Want(N("2"))},
      {"floor", Want(N("-2"))},
      {"max", Want(N("5"))},
      {"min", Want(N("1"))},
      {"pow", Want(N("1024"))},
      {"signum", Want(N("-1"))},
      {"log", Want(N("2"))},
      {"sqrt", Want(N("4"))},
      {"round", Want(N("-3"))},
      {"parseint", Want(N("255"))},
      {"coalesce", Want(S("x"))},
      {"try", Want(S("fallback"))},
      {"conditional", Want(N("1"))},
      {"alltrue", Want(Value::True())},
      {"anytrue", Want(Value::True())},
      {"not", Want(Value::True())},
      {"nonsensitive", Want(S("s"))},
      {"jsonencode", Want(S(R"({"a":[1,"\u003c"]})"))},
      {"jsondecode", Want(O({{"a", T({N("1"), Value::True()})}}))},
      {"base64encode", Want(S("YWJj"))},
      {"base64decode", Want(S("abc"))},
      {"urlencode", Want(S("a+b%26c%2F%C3%A9"))},
      {"urldecode", Want(S("a b&c"))},
      {"csvdecode", Want(L({O({{"a", S("1")}, {"b", S("2")}})}))},
      {"timestamp", Want(N("20"))},
      {"formatdate", Want(S("2024-03-09 10:00"))},
      {"timeadd", Want(S("2024-01-01T00:00:01.500000Z"))},
      {"timecmp", Want(N("0"))},
      {"file", Want(S("hello"))},
      {"fileexists", Want(Value::True())},
      {"abspath", Want(S("/a/b"))},
      {"dirname", Want(S("a/b"))},
      {"basename", Want(S("c.txt"))},
      {"pathexpand", Want(S("/home/u/x"))},
      {"sha256", Want(S("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"))},
      {"sha384", Want(S(sha384))},
      {"sha512", Want(S(sha512))},
      {"md5", CallFailed("md5", "SECURITY ERROR: md5 hash function is deprecated and unsafe. "
                                "MD5 is cryptographically broken. Use sha256() or stronger.")},
      {"sha1", CallFailed("sha1", "SECURITY ERROR: sha1 hash function is deprecated and unsafe. "
                                  "SHA1 is cryptographically weak. Use sha256() or stronger.")},
      {"regex", Want(T({S("a"), S("1")}))},
      {"regexall", Want(L({S("1"), S("2")}))},
  };

  // The source goes to disk and back through base::ReadFile, so the functions are really called
  // from a file on disk.
  dir_.Write("functions.qd", kSource);
  auto source = base::ReadFile("functions.qd");
  ASSERT_TRUE(source.ok());
  phcl::Diagnostics diags;
  // ParseConfig reads the whole text as a body whose attributes are one per function.
  auto file = phcl::ParseConfig(source.value(), "functions.qd", diags);
  ASSERT_FALSE(diags.HasErrors()) << diags.Text();

  std::set<std::string> called;
  // Attributes are evaluated in source order against the one shared context, and each name is
  // recorded for the completeness check below.
  for (const auto& attr : file->body().attributes) {
    const std::string name(attr.name);
    called.insert(name);
    // The trace names the attribute, so a failing comparison reports which function went wrong.
    SCOPED_TRACE(name);
    auto it = want.find(name);
    // ASSERT stops here for an attribute missing from want, since it->second would otherwise read
    // past the map.
    ASSERT_NE(it, want.end());
    EXPECT_EQ(EvalOutcome(*attr.expr, ctx_), it->second);
  }
  std::set<std::string> table;
  // Each attribute is named after the function it calls. Comparing both name sets therefore checks
  // both directions: every table function is exercised, and no attribute names a function the
  // table lacks.
  for (const auto& [name, fn] : *ctx_.functions) table.insert(name);
  EXPECT_EQ(called, table);
  // The count pins the table's size, so adding or removing a function also means updating kSource
  // and want.
  EXPECT_EQ(called.size(), 83u);
}

TEST_F(AcceptanceTest, CallingRulesAtTheEdges) {
  // A bare null to a parameter of the open type gives an unknown; a typed
  // null gives a null result.
  EXPECT_EQ(Eval("length(null)"), Want(Value::DynamicVal()));
  EXPECT_EQ(Eval("length(var.nothing)"), Want(Value::Null(Type::Number())));
  // A bare null given to concat also yields an unknown rather than an error.
  EXPECT_EQ(Eval("concat([1], null)"), Want(Value::DynamicVal()));
  // tostring and md5 refuse a null before running, naming the parameter, so the summary is Invalid
  // function argument rather than a call failure.
  EXPECT_EQ(Eval("tostring(null)"),
            "error: Invalid function argument: Invalid value for \"value\" parameter: argument must not be null.");
  EXPECT_EQ(Eval("md5(null)"),
            "error: Invalid function argument: Invalid value for \"string\" parameter: argument must not be null.");
  // The arity check happens before the call and names the first missing parameter, precision.
  EXPECT_EQ(Eval("round(1)"),
            "error: Not enough function arguments: Function \"round\" expects 2 argument(s). Missing value for "
            "\"precision\".");
  // With no arguments, concat gives an empty list of dynamic instead of failing.
  EXPECT_EQ(Eval("concat()"), Want(Value::EmptyList(Type::Dynamic())));
  const std::string unknown = Eval("uper(\"x\")");
  // Only the prefix is checked, since the suggested name depends on which close names the table
  // holds; rfind with position 0 returns 0 only for a prefix match.
  EXPECT_EQ(unknown.rfind("error: Call to unknown function: There is no function named \"uper\". Did you mean \"", 0),
            0u)
      << unknown;
  // try does not catch a failing argument: the whole call fails.
  const std::string tried = Eval("try(var.missing, \"fallback\")");
  EXPECT_EQ(tried.rfind("error: Unsupported attribute", 0), 0u) << tried;
  // can never answers false: a null fails the call.
  EXPECT_EQ(Eval("can(var.nothing)"),
            "error: Invalid function argument: Invalid value for \"expression\" parameter: argument must not be "
            "null.");
}

}  // namespace
}  // namespace quodra::hcl::functions
