// Differential test: the standard functions against the reference typed
// value library (a Go program built from tests/hcl/functions_stdlib_reference
// and run as a black box), on the same arguments. Results must agree
// exactly, as typed JSON or as the same failure text; the places where this
// system deliberately differs are listed with their reasons and checked too.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hcl/functions_stdlib_test_support.h"
#include "support/paths.h"
#include "support/process.h"

namespace quodra::hcl::functions::testing {
namespace {

namespace fs = std::filesystem;

// One call, sent both to the reference program and to this system's Call.
struct Invocation {
  std::string name;
  std::vector<Value> args;
};

// A deliberate difference: what this system gives, and why.
struct Difference {
  // Appended after the shared calls, so both sides run it.
  Invocation call;
  // This system's exact rendered result, as Call gives it.
  std::string ours;
  // Printed when either check on the difference fails.
  std::string reason;
};

std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  // Falls back to /usr/bin when PATH is unset. Entries are split on ':'.
  std::stringstream dirs(path != nullptr ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path candidate = fs::path(dir) / program;
    // Empty entries are skipped rather than taken as the current directory. The first executable
    // match wins.
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  // An empty string means not found; the caller turns it into a skip reason.
  return "";
}

// Builds the reference program; empty with `why` set when it cannot be.
std::string BuildReference(std::string& why) {
  std::string go = FindOnPath("go");
  if (go.empty()) {
    why = "the go toolchain is not installed";
    return "";
  }
  // The build runs with modules off, so its imports come from the GOPATH trees set below; without
  // this source tree the build could not succeed.
  if (!fs::exists("/usr/share/gocode/src/github.com/zclconf/go-cty/cty/function/stdlib")) {
    why = "golang-github-zclconf-go-cty-dev is not installed";
    return "";
  }
  // The process id in the name keeps concurrent test runs in one build directory from overwriting
  // each other's binary.
  std::string out = quodra::testing::BinaryDir() + "/stdlib_reference." + std::to_string(::getpid());
  quodra::testing::RunOptions options;
  // The first GOPATH entry is a workspace in the build directory, followed by the system source
  // tree. GOFLAGS is cleared so the user's settings do not change the build, and the build cache
  // is kept in the build directory.
  options.env = {{"GOPATH", quodra::testing::BinaryDir() + "/gopath:/usr/share/gocode"},
                 {"GO111MODULE", "off"},
                 {"GOFLAGS", ""},
                 {"GOCACHE", quodra::testing::BinaryDir() + "/go-build-cache"}};
  auto built = quodra::testing::Run(
      go, {"build", "-o", out, quodra::testing::SourceDir() + "/tests/hcl/functions_stdlib_reference/main.go"}, options);
  if (built.exitCode != 0) {
    // The compiler's stderr becomes the skip or failure reason.
    why = "go build failed: " + built.err;
    return "";
  }
  return out;
}

// The reference's answers, one per call, rendered as Call() renders ours.
std::vector<std::string> AskReference(const std::string& program, const std::vector<Invocation>& calls) {
  // One JSON object per line, in call order, such as {"fn":"substr","args":[...]}, with each
  // argument written by Render.
  std::string input;
  for (const auto& c : calls) {
    // Built as text: the arguments' numbers may be beyond what a JSON
    // library's own number types hold.
    input += R"({"fn":")" + c.name + R"(","args":[)";
    for (std::size_t i = 0; i < c.args.size(); ++i) input += (i > 0 ? "," : "") + Render(c.args[i]);
    input += "]}\n";
  }
  quodra::testing::RunOptions options;
  options.stdinText = input;
  // All calls go to a single run of the program through stdin; the answers come back one line per
  // call on stdout.
  auto run = quodra::testing::Run(program, {}, options);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> answers;
  std::stringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    // Each output line answers the call at the same position, so answers.size() is the index of
    // the call being answered.
    const Invocation& c = calls[answers.size()];
    // A line that does not start with an error object is already a typed value in the form Call
    // renders, so it is kept verbatim.
    if (line.rfind(R"({"error":)", 0) != 0) {
      answers.push_back(line);
      continue;
    }
    auto answer = nlohmann::json::parse(line);
    auto f = StandardFunction(c.name);
    int arg = answer["arg"].get<int>();
    std::string reason = answer["error"].get<std::string>();
    // A negative arg means the call failed as a whole, which maps to Call's "failed" form.
    if (arg < 0) {
      answers.push_back(fmt::format("error: Call to function \"{}\" failed: {}.", c.name, reason));
    } else {
      auto index = static_cast<std::size_t>(arg);
      // An index past the fixed parameters belongs to the variadic one. For example, an error at
      // arg 2 of join, which has one fixed parameter, names "lists".
      const auto& param = index < f->params().size() ? f->params()[index] : *f->varParam();
      answers.push_back(fmt::format("error: Invalid value for \"{}\" parameter: {}.", param.name, reason));
    }
  }
  // A count mismatch is reported, then padded or cut to one answer per call. Any missing answer
  // becomes "", which cannot equal a result of ours, so each such call also fails below instead of
  // indexing past the end.
  EXPECT_EQ(answers.size(), calls.size());
  answers.resize(calls.size());
  return answers;
}

// Builds a list from JSON data plus a JSON type. For example, L(R"(["a"])", "\"string\"") asks J
// for type ["list","string"].
Value L(std::string_view json, std::string_view elementType) {
  return J(json, "[\"list\"," + std::string(elementType) + "]");
}

// Calls on which both sides must give identical text, whether a value or a failure; the list
// covers Unicode, number formatting and malformed input.
std::vector<Invocation> SharedCalls() {
  // Shared values with tuple, map and object types, reused by several collection calls.
  const Value tupleAB = J(R"(["a","b"])", R"(["tuple",["string","string"]])");
  const Value mapAB = J(R"({"a":"x","b":"y"})", R"(["map","string"])");
  const Value obj = J(R"({"a":"x","b":1})", R"(["object",{"a":"string","b":"number"}])");
  const std::string flag = "\U0001F1E9\U0001F1EA";
  return {
      {"upper", {S("a\u00df\u01c6\u00e9z\u0131")}},
      {"lower", {S("\u00c0B\u0130\u01c5")}},
      {"substr", {S("hello"), N("1"), N("3")}},
      {"substr", {S("hello"), N("-3"), N("2")}},
      {"substr", {S("hello"), N("-10"), N("3")}},
      {"substr", {S("hello"), N("1"), N("-1")}},
      {"substr", {S("hello"), N("7"), N("2")}},
      {"substr", {S("a" + flag + "g\u0308b"), N("1"), N("2")}},
      {"substr", {S("hello"), N("0.5"), N("1")}},
      {"replace", {S("a-b-c"), S("-"), S("+")}},
      {"replace", {S("aaaa"), S("aa"), S("b")}},
      {"replace", {S("h\u00e9"), S(""), S("|")}},
      {"split", {S(","), S("a,b,,c")}},
      {"split", {S(","), S("")}},
      {"split", {S(""), S("a\u00e9")}},
      {"join", {S(", "), L(R"(["a","b"])", "\"string\""), L(R"(["c"])", "\"string\"")}},
      {"join", {S("-")}},
      {"join", {S("-"), L(R"(["a",null])", "\"string\"")}},
      {"join", {S("-"), L(R"(["a"])", "\"string\""), L(R"([null])", "\"string\"")}},
      {"trim", {S(" \t\u00a0a b\u2003\n")}},
      {"trimspace", {S("\u3000x\r\n")}},
      {"trimprefix", {S("foofoobar"), S("foo")}},
      {"trimsuffix", {S("barfoo"), S("o")}},
      {"chomp", {S("a\n\r\n\r")}},
      {"chomp", {S("a\nb")}},
      {"indent", {N("3"), S("a\n\nb\n")}},
      {"indent", {N("1.5"), S("a")}},
      {"title", {S("hello world-foo_bar x.y 3d \u00e9lan \u01c6x")}},
      {"format", {S("%s|%v|%d|%5.2f|%-4s|%q|%t|%%"), S("a"), N("1.5"), N("42"), N("3.14159"), S("ab"), S("q\"<"), B(false)}},
      {"format", {S("%b %o %x %X %#x %#o %#b %+d % d %05d %.3d %8.3d|%.0d|"), N("5"), N("8"), N("255"), N("-255"),
                  N("255"), N("8"), N("5"), N("3"), N("3"), N("-3"), N("7"), N("7"), N("0")}},
      {"format", {S("%d %x"), N("123456789012345678901234567890"), N("-123456789012345678901234567890")}},
      {"format", {S("%e %E %f %g %G %.3g %g %g"), N("1234.5678"), N("1234.5678"), N("1234.5678"), N("1234.5678"),
                  N("1e-7"), N("1234567"), N("100000"), N("1000000")}},
      {"format", {S("%.2f %.2f %.0f %.0f %.0f %.3f %.3f"), N("2.675"), N("2.665"), N("0.5"), N("1.5"), N("2.5"),
                  N("0.0005"), N("0.0015")}},
      {"format", {S("%10.3e|%-10.1f|%010.2f|%+.1e|%.0e|%.0e"), N("3.14159"), N("3.14159"), N("-3.14159"), N("0"),
                  N("5"), N("15")}},
      {"format", {S("%v %v %v %v %v %v"), N("1000000"), N("123456"), N("0.0001"), N("0.00001"), N("1e400"),
                  N("0.333333333333333333333333333333")}},
      {"format", {S("%f|%e|%g"), N("1e400"), N("1e-400"), N("123456789.123456789")}},
      {"format", {S("%.20g|%.40f"), N("0.1"), N("0.1")}},
      {"format", {S("%.5e|%g|%.10g|%.3e|%.0f|%.2g|%.1g|%G"), N("1e-400"), N("1e-400"), N("123456789.123456789"),
                  N("99999"), N("999.5"), N("0.000099999"), N("0.95"), N("1e21")}},
      {"format", {S("%+.3e|% .2f|%+g|%8.3g|%-8.2e|%08.3f"), N("-0.00012345"), N("2.5"), N("7"), N("0.000123456"),
                  N("-5"), N("-1.0005")}},
      {"format", {S("%v %v %v %#v"), B(true), Value(), J(R"([1,"a"])", R"(["tuple",["number","string"]])"), S("a")}},
      {"format", {S("%5s|%.2s|%3s|"), S("ab"), S("h\u00e9llo"), S(flag)}},
      {"format", {S("%[2]s %[1]s %s"), S("a"), S("b")}},
      {"format", {S("%5[2]s"), S("a"), S("b")}},
      {"format", {S("%y"), N("1")}},
      {"format", {S("%s %s"), S("a")}},
      {"format", {S("%[3]s"), S("a")}},
      {"format", {S("%s"), S("a"), S("b")}},
      {"format", {S("%[2]s %s"), S("a"), S("b"), S("c"), S("d")}},
      {"format", {S("%%"), S("a")}},
      {"format", {S("%d"), Value()}},
      {"format", {S("%!"), N("1")}},
      {"format", {S("%\u00e9"), N("1")}},
      {"format", {S("%[0]s"), S("a")}},
      {"format", {S("%[2]5s"), S("a"), S("b")}},
      {"format", {S("%")}},
      {"format", {S("%5")}},
      {"format", {S("%[1")}},
      {"format", {S("%d"), N("1.5")}},
      {"format", {S("%d"), S("x")}},
      {"format", {S("%t"), N("1")}},
      {"format", {S("%s"), L("[1]", "\"number\"")}},
      {"contains", {L(R"(["a","b"])", "\"string\""), S("b")}},
      {"contains", {tupleAB, S("c")}},
      {"contains", {J("[]", R"(["set","number"])"), N("1")}},
      {"contains", {mapAB, S("x")}},
      {"index", {tupleAB, N("1")}},
      {"index", {tupleAB, N("2")}},
      {"index", {tupleAB, N("0.5")}},
      {"index", {tupleAB, S("1")}},
      {"index", {L(R"(["a","b"])", "\"string\""), N("2")}},
      {"index", {L(R"(["a","b"])", "\"string\""), S("0")}},
      {"index", {mapAB, S("b")}},
      {"index", {mapAB, S("z")}},
      {"index", {mapAB, N("1")}},
      {"index", {S("ab"), N("0")}},
      {"keys", {mapAB}},
      {"keys", {obj}},
      {"keys", {J("{}", R"(["object",{}])")}},
      {"keys", {tupleAB}},
      {"values", {mapAB}},
      {"values", {obj}},
      {"values", {tupleAB}},
      {"merge", {}},
      {"merge", {mapAB, J(R"({"b":"z"})", R"(["map","string"])")}},
      {"merge", {mapAB, obj, Value()}},
      {"merge", {mapAB, J(R"({"c":1})", R"(["map","number"])")}},
      {"merge", {mapAB, S("x")}},
      {"sort", {L(R"(["b","B","a","10","9","\u00e9"])", "\"string\"")}},
      {"sort", {L(R"(["b",null])", "\"string\"")}},
      {"distinct", {L(R"(["b","a","b","c","a"])", "\"string\"")}},
      {"distinct", {J(R"([1,2,1])", R"(["tuple",["number","number","number"]])")}},
      {"flatten", {J(R"([["a",["b"]],[],"c"])", R"(["tuple",[["tuple",["string",["list","string"]]],["list","string"],"string"]])")}},
      {"flatten", {J(R"([[1],null])", R"(["tuple",[["list","number"],["list","number"]]])")}},
      {"flatten", {J(R"([{"a":[1]}])", R"(["list",["map",["list","number"]]])")}},
      {"flatten", {mapAB}},
      {"reverse", {S("abc")}},
      {"reverse", {S("a" + flag + "g\u0308b")}},
      {"reverse", {L(R"(["a"])", "\"string\"")}},
      {"setunion", {J(R"(["a","b"])", R"(["set","string"])"), J(R"(["b","c"])", R"(["set","string"])")}},
      {"setunion", {J(R"(["a"])", R"(["set","string"])"), J("[1]", R"(["set","number"])")}},
      {"setunion", {J("[]", R"(["tuple",[]])"), J("[]", R"(["tuple",[]])")}},
      {"setunion", {J(R"([["a"]])", R"(["set",["list","string"]])"), J(R"(["b"])", R"(["set","string"])")}},
      {"abs", {N("-1.5")}},
      {"ceil", {N("-1.2")}},
      {"floor", {N("-1.2")}},
      {"floor", {N("123456789012345678901234567890.5")}},
      {"max", {N("1"), N("7.5"), N("-2")}},
      {"min", {N("1"), N("7.5"), N("-2")}},
      {"max", {}},
      {"pow", {N("2"), N("10")}},
      {"log", {N("8"), N("2")}},
      {"log", {N("10"), N("3")}},
      {"signum", {N("-7")}},
      {"signum", {N("0")}},
      {"parseint", {S("-FF"), N("16")}},
      {"parseint", {S("zZ"), N("62")}},
      {"parseint", {S("Zz"), N("36")}},
      {"parseint", {S("123456789012345678901234567890"), N("10")}},
      {"parseint", {S("0x1"), N("16")}},
      {"parseint", {S(""), N("10")}},
      {"parseint", {N("12"), N("10")}},
      {"parseint", {S("12"), N("63")}},
      {"parseint", {S("12"), N("2.5")}},
      {"jsonencode", {J(R"({"b":[1,true,null],"a":"<&>"})", R"(["object",{"a":"string","b":["tuple",["number","bool","string"]]}])")}},
      {"jsonencode", {Value()}},
      {"jsonencode", {N("0.1")}},
      {"jsondecode", {S(R"({"a":[1,"x",null],"b":true,"c":{}})")}},
      {"jsondecode", {S(R"({"a":1} x)")}},
      {"jsondecode", {S("")}},
      {"jsondecode", {S("[1,")}},
      {"jsondecode", {S("[1,]")}},
      {"jsondecode", {S("\"\\u00e9\\ud83d\\ude00\"")}},
      {"csvdecode", {S("a,b\n1,2\n3,4\n")}},
      {"csvdecode", {S("a,b\r\n\"x,\"\"y\"\"\r\nz\",\r\n\r\n3,4")}},
      {"csvdecode", {S("a,b\n")}},
      {"csvdecode", {S("")}},
      {"csvdecode", {S("a,a\n1,2")}},
      {"csvdecode", {S("a,b\n1,2,3\n")}},
      {"csvdecode", {S("a,b\n1,x\"y\n")}},
      {"csvdecode", {S("a,b\n1,\"x\"y\n")}},
      {"csvdecode", {S("a,b\n1,2\n\n\n3,\"4\n\n5")}},
      {"csvdecode", {S(" a ,b\n1,2\r")}},
      {"regex", {S("[a-z]+"), S("12abc34")}},
      {"regex", {S("(\\d+)-(\\d+)?x(y)?"), S("12-x")}},
      {"regex", {S("(?P<year>\\d{4})-(?P<month>\\d{2})"), S("on 2024-03")}},
      {"regex", {S("a"), S("b")}},
      {"regex", {S("(a)(?P<b>b)"), S("ab")}},
      {"regex", {S("(a"), S("a")}},
      {"regex", {S("a)"), S("a")}},
      {"regex", {S("[a"), S("a")}},
      {"regex", {S("a**"), S("a")}},
      {"regex", {S("x{1001}"), S("a")}},
      {"regex", {S("[z-a]"), S("a")}},
      {"regex", {S("*"), S("a")}},
      {"regex", {S("\\8"), S("a")}},
      {"regex", {S("a\\C"), S("ab")}},
      {"regex", {S("(?P<>a)"), S("a")}},
      {"regex", {S("(?P<n>a)(?P<n>b)?"), S("ab")}},
      {"regex", {S("(?P<n>a)(?P<n>b)?"), S("a")}},
      {"regex", {S("(?i)A"), S("xa")}},
      {"regexall", {S("a*"), S("baaab")}},
      {"regexall", {S(""), S("ab")}},
      {"regexall", {S("\u00e9*"), S("x\u00e9y")}},
      {"regexall", {S("(a)|(b)"), S("ab")}},
      {"regexall", {S("\\b"), S("ab cd")}},
      {"regexall", {S("(?m)^\\w"), S("ab\ncd")}},
      {"regexall", {S("x"), S("abc")}},
  };
}

std::vector<Difference> Differences() {
  // Closes a string value and adds its type. For example, R"({"value":")" + str is
  // {"value":"","type":"string"}, the empty-text result of the first row.
  std::string str = R"(","type":"string"})";
  // Each row must give exactly ours here, and the reference must give something else, so every
  // listed difference is proven on every run.
  return {
      {{"substr", {S("hello"), N("-2"), N("0")}}, R"({"value":")" + str,
       "a length of 0 gives an empty text, also with a negative offset"},
      {{"split", {S(""), S("")}}, R"({"value":[""],"type":["list","string"]})",
       "an empty text gives a list holding one empty text, whatever the separator"},
      {{"signum", {N("0.25")}}, R"({"value":1,"type":"number"})",
       "the sign of every number, not only of whole ones"},
      {{"format", {S("%.0s|"), S("abc")}}, R"({"value":"|)" + str, "a precision of 0 keeps no characters"},
      {{"format", {S("%5t|"), B(true)}}, R"({"value":" true|)" + str, "%t honours the width like the other verbs"},
      {{"format", {S("%-05s|"), S("ab")}}, R"({"value":"ab   |)" + str,
       "the - flag pads on the right with blanks; zeros there would change the text"},
      {{"format", {S("%05v"), N("-3")}}, R"({"value":"-0003)" + str, "zero padding goes after a number's sign"},
      {{"format", {S("%10001d"), N("1")}},
       "error: Call to function \"format\" failed: unsupported width for \"%10001d\" at 0: must be at most 10000.",
       "widths and precisions are bounded so that no expression can exhaust memory"},
      {{"indent", {N("-1"), S("a\nb")}}, "error: Invalid value for \"spaces\" parameter: must not be negative.",
       "a clean error instead of a fault inside the function"},
      {{"indent", {N("10001"), S("a\nb")}}, "error: Invalid value for \"spaces\" parameter: must be at most 10000.",
       "the count is bounded so that no expression can exhaust memory"},
      {{"pow", {N("-1"), N("0.5")}}, "error: Call to function \"pow\" failed: the result is not a real number.",
       "a clean error instead of a fault inside the function"},
      {{"pow", {N("1.5"), N("2.5")}}, R"({"value":2.7556759606310752,"type":"number"})",
       "the C library's pow is correctly rounded; the reference's own can be one unit off in the last place"},
      {{"log", {N("-1"), N("10")}}, "error: Call to function \"log\" failed: the result is not a real number.",
       "a clean error instead of a fault inside the function"},
      {{"regex", {S("(?<x>a)"), S("a")}}, R"({"value":{"x":"a"},"type":["object",{"x":"string"}]})",
       "named groups may also be written (?<name>...)"},
      {{"jsondecode", {S("x")}},
       "error: Call to function \"jsondecode\" failed: a JSON document cannot begin with the character 'x'.",
       "the system's own message for a text that cannot begin a JSON value"},
      {{"parseint", {S("1" + std::string(5000, '0')), N("10")}},
       "error: Invalid value for \"number\" parameter: cannot parse \"1" + std::string(5000, '0') +
           "\" as a base 10 integer: the number is too large.",
       "numbers are limited in magnitude; a larger one is refused rather than turned into an infinity"},
  };
}

TEST(StandardFunctionsReferenceTest, AgreesWithTheReferenceLibrary) {
  std::string why;
  // An empty program with why set means the reference cannot be built on this machine.
  std::string program = BuildReference(why);
  if (program.empty()) {
    const char* require = std::getenv("QUODRA_TEST_REQUIRE_SERVICES");
    // With QUODRA_TEST_REQUIRE_SERVICES=1, a missing toolchain or library fails the test instead
    // of skipping it.
    if (require != nullptr && std::string(require) == "1") FAIL() << why;
    GTEST_SKIP() << why;
  }
  std::vector<Invocation> calls = SharedCalls();
  std::vector<Difference> differences = Differences();
  // The index where the difference rows begin in calls.
  std::size_t shared = calls.size();
  for (const auto& d : differences) calls.push_back(d.call);
  struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() { fs::remove(path); }
  } removeProgram{program};
  // One answer per call, in the same order as calls.
  std::vector<std::string> reference = AskReference(program, calls);

  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Invocation& c = calls[i];
    std::string args;
    // The arguments are rendered only for failure messages, so a failing row names the exact call.
    for (const auto& a : c.args) args += (args.empty() ? "" : ", ") + Render(a);
    std::string ours = Call(c.name, c.args);
    if (i < shared) {
      // A shared call must match the reference text exactly, whether it is a value or an error.
      EXPECT_EQ(ours, reference[i]) << c.name << "(" << args << ")";
    } else {
      const Difference& d = differences[i - shared];
      // Our result must match the recorded difference.
      EXPECT_EQ(ours, d.ours) << c.name << "(" << args << "): " << d.reason;
      // Fails once the reference gives the same text, naming the call as no longer different.
      EXPECT_NE(reference[i], d.ours) << c.name << "(" << args << ") no longer differs: " << d.reason;
    }
  }
}

}  // namespace
}  // namespace quodra::hcl::functions::testing
