// Differential test of the expression evaluator: every expression of the
// fixture list, of the HCL fixture corpus and of a generated grid is
// evaluated here and by the reference implementation (the Go program in
// bench/hcl_reference/eval, built offline against Debian's HCL and cty
// packages), in the same contexts with the same functions; value, type and
// every diagnostic (summary, detail, subject and context ranges) must agree
// unless the expression is listed in kExpectedDifferences with a reason.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "platform/cty/json.h"
#include "platform/hcl/eval.h"
#include "platform/hcl/parser.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quodra::platform::hcl {
namespace {

using cty::Function;
using cty::FunctionSpec;
using cty::Parameter;
using cty::Type;
using cty::Value;
using json = nlohmann::json;

// Expressions whose results differ from the reference on purpose.
const std::map<std::string, std::string> kExpectedDifferences = {};

// Differences that follow from a rule rather than from one expression: the
// reason, or empty when the results differ otherwise.
std::string ExplainDifference(json theirs, json ours) {
  // Of several names close enough to suggest, the reference names whichever
  // its hash map yields first; ours names the first in scope order.
  static const std::regex suggestion(R"(Did you mean "[^"]*"\?)");
  // Numbers have no negative zero here (the reference prints -0 for 0 * -1).
  static const std::regex negativeZero(R"((^|[^0-9.])-(0)(?![0-9.]))");
  // theirs and ours are copies, so rewriting them here doesn't change what the caller compares or
  // prints. Each diagnostic is the array [severity, summary, detail, subject, context] built by
  // DiagList, so d[2] is the detail, where suggestions appear.
  for (json* side : {&theirs, &ours}) {
    for (auto& d : (*side)["diags"]) d[2] = std::regex_replace(d[2].get<std::string>(), suggestion, "Did you mean ...?");
    (*side)["value"] = std::regex_replace((*side)["value"].get<std::string>(), negativeZero, "$1$2");
  }
  // The difference is excused only if the two sides are equal after both rewrites. For example, a
  // value "-0" against "0" becomes equal, while "-0.5" and "10-0" are left alone by the pattern.
  if (theirs == ours) return "equally close suggestions, or a negative zero";
  return "";
}

// ---- the reference program's test functions, twinned ----

Parameter Param(std::string name, Type type) { return Parameter{std::move(name), "", std::move(type)}; }

// Builds the table installed for contexts whose "functions" is "test". Each spec gives a
// description, fixed parameters, an optional variadic parameter, a return-type function and an
// implementation.
cty::FunctionTable ReferenceFunctions() {
  cty::FunctionTable t;
  // emplace keeps the first entry if a name is added twice.
  auto add = [&](std::string name, FunctionSpec spec) { t.emplace(std::move(name), Function(std::move(spec))); };
  add("upper", {"", {Param("str", Type::String())}, std::nullopt, cty::StaticReturnType(Type::String()),
                [](const std::vector<Value>& a, const Type&) -> cty::Outcome<Value> {
                  std::string s = a[0].AsString();
                  // Each byte is cast through unsigned char before std::toupper, so bytes above
                  // 127 are valid input.
                  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                  return Value::StringVal(s);
                }});
  add("add", {"", {Param("a", Type::Number()), Param("b", Type::Number())}, std::nullopt,
              cty::StaticReturnType(Type::Number()),
              [](const std::vector<Value>& a, const Type&) -> cty::Outcome<Value> {
                auto r = cty::Number::Add(a[0].AsNumber(), a[1].AsNumber());
                // An error from Number::Add, such as an overflow, becomes the function's error
                // instead of a value.
                if (!r.ok()) return r.error();
                return Value::NumberVal(std::move(r).value());
              }});
  // a[0] is the separator and the variadic items follow from a[1]. The separator goes before every
  // item except the first, so join(",") with no items gives "".
  add("join", {"", {Param("sep", Type::String())}, Param("items", Type::String()),
               cty::StaticReturnType(Type::String()),
               [](const std::vector<Value>& a, const Type&) -> cty::Outcome<Value> {
                 std::string out;
                 for (size_t i = 1; i < a.size(); ++i) {
                   if (i > 1) out += a[0].AsString();
                   out += a[i].AsString();
                 }
                 return Value::StringVal(out);
               }});
  add("len", {"", {Param("value", Type::Dynamic())}, std::nullopt, cty::StaticReturnType(Type::Number()),
              [](const std::vector<Value>& a, const Type&) -> cty::Outcome<Value> {
                const Value& v = a[0];
                if (v.type() == Type::String()) {
                  int64_t runes = 0;
                  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a 6-byte
                  // string with one two-byte character gives 5.
                  for (unsigned char c : v.AsString()) runes += (c & 0xC0) != 0x80;
                  return Value::IntVal(runes);
                }
                // Numbers and bools get an argument error for parameter 0. Collections use their
                // element count.
                if (v.type().IsPrimitive()) {
                  return cty::ArgumentError(
                      0, base::Error::New(fmt::format("value of type {} has no length", v.type().FriendlyName())));
                }
                return Value::IntVal(static_cast<int64_t>(v.LengthInt()));
              }});
  Parameter anything = Param("value", Type::Dynamic());
  // This parameter accepts null, unknown and dynamically typed values. isnull uses it, and tuple
  // reuses it as its variadic parameter.
  anything.allowNull = anything.allowUnknown = anything.allowDynamicType = true;
  add("isnull", {"", {anything}, std::nullopt, cty::StaticReturnType(Type::Bool()),
                 [](const std::vector<Value>& a, const Type&) -> cty::Outcome<Value> {
                   // An unknown argument gives an unknown bool, not false.
                   if (!a[0].IsKnown()) return Value::Unknown(Type::Bool());
                   return Value::BoolVal(a[0].IsNull());
                 }});
  add("fail", {"", {Param("message", Type::String())}, std::nullopt, cty::StaticReturnType(Type::String()),
               [](const std::vector<Value>& a, const Type&) -> cty::Outcome<Value> {
                 return base::Error::New(a[0].AsString());
               }});
  add("failarg", {"", {Param("first", Type::String()), Param("second", Type::String())}, std::nullopt,
                  cty::StaticReturnType(Type::String()),
                  [](const std::vector<Value>&, const Type&) -> cty::Outcome<Value> {
                    // Always fails on argument index 1, so the diagnostic's range must point at
                    // the second argument.
                    return cty::ArgumentError(1, base::Error::New("second is always wrong"));
                  }});
  add("first", {"", {Param("list", Type::List(Type::String()))}, std::nullopt, cty::StaticReturnType(Type::String()),
                [](const std::vector<Value>& a, const Type&) -> cty::Outcome<Value> {
                  if (a[0].AsElements().empty()) return base::Error::New("the list is empty");
                  return a[0].AsElements()[0];
                }});
  add("identity", {"", {Param("value", Type::Dynamic())}, std::nullopt,
                   [](const std::vector<Value>& a) -> cty::Outcome<Type> { return a[0].type(); },
                   [](const std::vector<Value>& a, const Type&) -> cty::Outcome<Value> { return a[0]; }});
  Parameter items = anything;
  items.name = "items";
  add("tuple", {"", {}, items,
                [](const std::vector<Value>& a) -> cty::Outcome<Type> {
                  std::vector<Type> types;
                  for (const Value& v : a) types.push_back(v.type());
                  return Type::Tuple(std::move(types));
                },
                [](const std::vector<Value>& a, const Type&) -> cty::Outcome<Value> { return Value::TupleVal(a); }});
  Parameter strItems = Param("items", Type::String());
  strItems.allowNull = true;
  add("strs", {"", {}, strItems, cty::StaticReturnType(Type::List(Type::String())),
               [](const std::vector<Value>& a, const Type&) -> cty::Outcome<Value> {
                 // With no arguments the result is still typed list(string), through EmptyList.
                 if (a.empty()) return Value::EmptyList(Type::String());
                 return Value::ListVal(a);
               }});
  Parameter map = Param("map", Type::Map(Type::Dynamic()));
  // allowUnknown lets an unknown map reach the implementation, which answers with an unknown list
  // of strings.
  map.allowUnknown = true;
  add("keys", {"", {map}, std::nullopt, cty::StaticReturnType(Type::List(Type::String())),
               [](const std::vector<Value>& a, const Type&) -> cty::Outcome<Value> {
                 if (!a[0].IsKnown()) return Value::Unknown(Type::List(Type::String()));
                 Value::Elements keys;
                 for (const auto& [k, v] : a[0].AsEntries()) keys.push_back(Value::StringVal(k));
                 if (keys.empty()) return Value::EmptyList(Type::String());
                 return Value::ListVal(std::move(keys));
               }});
  return t;
}

// ---- contexts ----

const char* kContexts = R"json({
  "full": {
    "variables": {
      "s": {"value": "hello", "type": "string"},
      "n": {"value": 3, "type": "number"},
      "b": {"value": true, "type": "bool"},
      "l": {"value": ["a", "b", "c"], "type": ["list", "string"]},
      "m": {"value": {"x": 1, "y": 2}, "type": ["map", "number"]},
      "o": {"value": {"a": 1, "b": "two"}, "type": ["object", {"a": "number", "b": "string"}]},
      "lo": {"value": [{"id": 1}, {"id": 2}], "type": ["list", ["object", {"id": "number"}]]},
      "st": {"value": ["b", "a"], "type": ["set", "string"]},
      "ns": {"value": null, "type": "string"},
      "nl": {"value": null, "type": ["list", "string"]},
      "t": {"value": [1, "x", true], "type": ["tuple", ["number", "string", "bool"]]},
      "var": {"value": {"name": "n"}, "type": ["object", {"name": "string"}]}
    },
    "unknowns": {"us": "string", "un": "number", "ub": "bool", "ud": "dynamic", "ul": ["list", "string"],
                 "uo": ["object", {"a": "number"}], "um": ["map", "string"], "ut": ["tuple", ["number", "string"]]},
    "functions": "test"
  },
  "none": null,
  "empty": {},
  "child": {"parent": "full", "variables": {"c": {"value": 1, "type": "number"}}},
  "nofn": {"variables": {"a": {"value": 1, "type": "number"}}}
})json";

// Builds every named context in kContexts once and owns it. Lookups and child contexts share that
// single instance.
class Contexts {
 public:
  explicit Contexts(const json& spec) {
    // Contexts are built in spec order. Build recurses first into a parent that isn't built yet.
    for (const auto& [name, s] : spec.items()) Build(spec, name);
  }
  // at() throws for a context name that isn't in the spec.
  const EvalContext* Get(const std::string& name) const { return contexts_.at(name).get(); }

 private:
  const EvalContext* Build(const json& all, const std::string& name) {
    // Memoised, so a parent named by several children is built only once.
    if (auto it = contexts_.find(name); it != contexts_.end()) return it->second.get();
    const json& s = all.at(name);
    // A null spec is stored as nullptr, and Evaluate then gets no context at all.
    if (s.is_null()) return contexts_.emplace(name, nullptr).first->second.get();
    auto ctx = std::make_unique<EvalContext>();
    // The new context is replaced by the parent's NewChild(). The parent pointer stays valid
    // because std::map nodes don't move on later inserts.
    if (s.contains("parent")) *ctx = Build(all, s["parent"])->NewChild();
    // The variables table exists only if the spec lists variables or unknowns, so {} leaves it
    // unset.
    if (s.contains("variables") || s.contains("unknowns")) ctx->variables.emplace();
    const json variables = s.value("variables", json::object());
    const json unknowns = s.value("unknowns", json::object());
    for (const auto& [n, v] : variables.items()) {
      auto type = cty::UnmarshalTypeJSON(v["type"].dump());
      // The type is parsed first and used to read the value, so a null such as "ns" becomes a null
      // string rather than a dynamic null.
      auto value = cty::UnmarshalJSON(v["value"].dump(), type.value());
      EXPECT_TRUE(value.ok()) << n;
      ctx->SetVariable(n, value.value());
    }
    for (const auto& [n, t] : unknowns.items()) {
      // Each unknown is an unknown value of its declared type.
      ctx->SetVariable(n, Value::Unknown(cty::UnmarshalTypeJSON(t.dump()).value()));
    }
    std::string fns = s.value("functions", "");
    // "test" installs ReferenceFunctions and "empty" installs an empty table. Any other value, or
    // none, leaves the function table unset.
    if (fns == "test") ctx->functions = ReferenceFunctions();
    if (fns == "empty") ctx->functions.emplace();
    return contexts_.emplace(name, std::move(ctx)).first->second.get();
  }

  std::map<std::string, std::unique_ptr<EvalContext>> contexts_;
};

// ---- result lines ----

std::string Render(const Value& v) {
  // An unknown value renders as "?" before the null check, so neither check reaches an accessor
  // like AsString.
  if (!v.IsKnown()) return "?";
  if (v.IsNull()) return "null";
  const Type& ty = v.type();
  switch (ty.kind()) {
    case Type::Kind::kString:
      return base::Quote(v.AsString());
    case Type::Kind::kNumber:
      return v.AsNumber().ToString();
    case Type::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Type::Kind::kList:
    case Type::Kind::kTuple:
    case Type::Kind::kSet: {
      std::vector<std::string> parts;
      for (const Value& e : v.AsElements()) parts.push_back(Render(e));
      // Set elements are sorted by their rendered text, so storage order doesn't matter: a set of
      // "b" and "a" renders as ["a", "b"] with quotes.
      if (ty.IsSet()) std::sort(parts.begin(), parts.end());
      return "[" + fmt::format("{}", fmt::join(parts, ", ")) + "]";
    }
    case Type::Kind::kMap:
    case Type::Kind::kObject: {
      std::vector<std::string> parts;
      // Map and object entries keep AsEntries order.
      for (const auto& [k, e] : v.AsEntries()) parts.push_back(base::Quote(k) + ": " + Render(e));
      return "{" + fmt::format("{}", fmt::join(parts, ", ")) + "}";
    }
    case Type::Kind::kDynamic:
      break;
  }
  // Values of the dynamic kind fall through to GoString.
  return v.GoString();
}

// Writes line:column:byte for start and end without the file name, e.g. {1,2,3}-{2,5,9} gives
// "1:2:3-2:5:9". A missing range gives "".
std::string RangeString(const std::optional<Range>& r) {
  if (!r) return "";
  return fmt::format("{}:{}:{}-{}:{}:{}", r->start.line, r->start.column, r->start.byte, r->end.line, r->end.column,
                     r->end.byte);
}

json DiagList(const Diagnostics& ds) {
  json out = json::array();
  for (const Diagnostic& d : ds) {
    // Any severity other than error is written as "warning".
    out.push_back({d.severity == Severity::kError ? "error" : "warning", d.summary, d.detail, RangeString(d.subject),
                   RangeString(d.context)});
  }
  return out;
}

// Builds one result record. The parse diagnostics are always included. Value and type stay "" and
// diags stays empty when parsing failed or there is no expression.
json Line(const std::string& name, const Diagnostics& parse, const Expression* expr, const EvalContext* ctx) {
  json r = {{"name", name}, {"parse", DiagList(parse)}, {"value", ""}, {"type", ""}, {"diags", json::array()}};
  if (!parse.HasErrors() && expr != nullptr) {
    Diagnostics diags;
    Value v = Evaluate(*expr, ctx, diags);
    r["value"] = Render(v);
    r["type"] = cty::MarshalTypeJSON(v.type());
    r["diags"] = DiagList(diags);
  }
  return r;
}

// ---- the cases ----

struct Case {
  // The name of a context in kContexts.
  std::string ctx;
  // An expression, or a whole configuration when config is set.
  std::string text;
  // When set, the text is parsed as a file and each top-level attribute gives its own result.
  bool config = false;
};

// Blank lines and lines starting with '#' are skipped. "@name" switches the context for the cases
// that follow, starting from "full". "<<<" or "<<<config" starts a multi-line case that ends at
// ">>>", with "\n" added to each line. Any other line is a one-line expression.
std::vector<Case> FixtureCases() {
  std::ifstream in(testing::SourceDir() + "/tests/fixtures/hcl/eval/expressions.txt");
  EXPECT_TRUE(in.good());
  std::vector<Case> cases;
  std::string ctx = "full", line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '@') {
      ctx = line.substr(1);
      continue;
    }
    if (line == "<<<" || line == "<<<config") {
      Case c{ctx, "", line == "<<<config"};
      while (std::getline(in, line) && line != ">>>") c.text += line + "\n";
      cases.push_back(std::move(c));
      continue;
    }
    cases.push_back(Case{ctx, line});
  }
  return cases;
}

std::vector<Case> CorpusCases() {
  std::vector<Case> cases;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(testing::SourceDir() + "/tests/fixtures/hcl/corpus")) {
    files.push_back(entry.path());
  }
  // directory_iterator gives no fixed order, so the paths are sorted to keep the cases in the same
  // order on every run.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto text = base::ReadFile(f.string());
    EXPECT_TRUE(text.ok()) << f;
    // A file that can't be read is recorded as a failure and skipped.
    if (text.ok()) cases.push_back(Case{"full", text.value(), true});
  }
  return cases;
}

// Every operator, conditional, index, attribute, splat, `for`, template and
// call form over a grid of operands of every kind and state.
std::vector<Case> GeneratedCases() {
  const std::vector<std::string> atoms = {
      "1",  "0",  "-2.5", "\"3\"", "\"x\"", "true", "false", "null", "s",  "n",        "b",       "ns",
      "us", "un", "ub",   "ud",    "l",     "st",   "m",     "o",    "t",  "lo",       "ul",      "uo",
      "[]", "{}", "nl",   "nosuch", "[1, \"a\"]", "{a = 1}", "{id = 7}", "[\"1\", \"0\"]"};
  const std::vector<std::string> operands = {"1", "0", "-2.5", "\"3\"", "\"x\"", "true", "false", "null",
                                             "ns", "un", "ub", "ud", "us", "l", "o", "nosuch"};
  const std::vector<std::string> ops = {"||", "&&", "==", "!=", "<", "<=", ">", ">=", "+", "-", "*", "/", "%"};
  const std::vector<std::string> keys = {"0", "1", "2", "-1", "1.5", "\"a\"", "\"id\"", "\"1\"", "true",
                                         "null", "un", "us", "ud", "[]", "nosuch"};
  const std::vector<std::string> calls = {"upper(X)", "add(X, 1)", "len(X)",    "first(X)",    "keys(X)",
                                          "join(\",\", X...)", "tuple(X)", "identity(X)", "strs(X)", "isnull(X)"};
  const std::vector<std::string> forms = {
      "!X", "-X", "X ? 1 : 2", "b ? X : 1", "b ? \"a\" : X", "b ? X : null", "!b ? null : X", "X.a", "X.id", "X.0",
      "X[*]", "X[*].id", "X.*.a", "[for v in X: v]", "[for k, v in X: k]", "{for k, v in X: k => v}",
      "{for k, v in X: v => k...}", "[for v in X: v if v]", "[for v in l: v if X]", "{for v in l: v => 1 if X}",
      "\"<${X}>\"", "\"${X}\"", "\"%{if X}y%{endif}\"", "\"%{for v in X}${v}%{endfor}\"", "{(X) = 1}", "[X, X]",
      "\"%{for k, v in X}${k}%{endfor}\"", "[for v in X: v][0]", "X[*] == X", "tuple(X...)",
      "{for k, v in X: k => v if v != null}", "[for k, v in X: [for w in X: w] if k == 0]"};
  const std::vector<std::string> literals = {"1", "-2.5", "\"3\"", "\"x\"", "true", "null", "[]", "{}",
                                             "[1, \"a\"]", "{a = 1}", "{id = 7}", "[\"1\", \"0\"]"};
  std::vector<Case> cases;
  // Replaces every X with x. The search starts again after the inserted text, so "[X, X]" with "l"
  // gives "[l, l]".
  auto subst = [](std::string form, const std::string& x) {
    for (size_t p = form.find('X'); p != std::string::npos; p = form.find('X', p + x.size())) form.replace(p, 1, x);
    return form;
  };
  // Every operator with every ordered pair of operands: 13 × 16 × 16 = 3328 cases.
  for (const auto& op : ops) {
    for (const auto& a : operands) {
      for (const auto& b : operands) cases.push_back(Case{"full", a + " " + op + " " + b});
    }
  }
  // For each of the 32 atoms: 32 forms, 10 calls and 15 index keys.
  for (const auto& a : atoms) {
    for (const auto& f : forms) cases.push_back(Case{"full", subst(f, a)});
    for (const auto& f : calls) cases.push_back(Case{"full", subst(f, a)});
    for (const auto& k : keys) cases.push_back(Case{"full", a + "[" + k + "]"});
  }
  for (const auto& a : atoms) {
    // A conditional on b for every ordered pair of atoms, so every pair of result types meets in
    // one conditional.
    for (const auto& b : atoms) cases.push_back(Case{"full", "b ? " + a + " : " + b});
  }
  // Without any context, and with tables that are there but empty.
  for (const std::string ctx : {"none", "empty"}) {
    for (const auto& a : literals) {
      for (const auto& f : forms) cases.push_back(Case{ctx, subst(f, a)});
    }
  }
  return cases;
}

// ---- the reference program ----

// The full path of `name` on PATH, or empty.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset PATH searches no directory.
  std::istringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry means the current directory. The first executable match wins.
    std::filesystem::path p = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

// Builds the reference program into the build tree; empty when Go or the
// Debian packages are missing.
std::string BuildReference(std::string& why) {
  // why is set on each path that returns "".
  std::string go = FindProgram("go");
  if (go.empty()) {
    why = "the go program is not installed";
    return "";
  }
  const std::string gocode = "/usr/share/gocode";
  if (!std::filesystem::exists(gocode + "/src/github.com/hashicorp/hcl/v2") ||
      !std::filesystem::exists(gocode + "/src/github.com/zclconf/go-cty/cty")) {
    why = "the Debian HCL and cty Go packages are not installed";
    return "";
  }
  std::string bin = testing::BinaryDir() + "/hcl_eval_reference";
  testing::RunOptions opts;
  // GO111MODULE=off builds in GOPATH mode. The GOPATH puts the build tree's directory before the
  // system source tree, and the build cache also stays in the build tree.
  opts.env = {{"GOPATH", testing::BinaryDir() + "/gopath:" + gocode},
              {"GO111MODULE", "off"},
              {"GOFLAGS", ""},
              {"GOCACHE", testing::BinaryDir() + "/gocache"}};
  // The binary is rebuilt on every run.
  auto r = testing::Run(go, {"build", "-o", bin, testing::SourceDir() + "/bench/hcl_reference/eval/main.go"}, opts);
  if (r.exitCode != 0) {
    why = "cannot build the reference program: " + r.err;
    return "";
  }
  return bin;
}

TEST(HclEvalDifferentialTest, MatchesReferenceImplementation) {
  std::string why;
  std::string ref = BuildReference(why);
  if (ref.empty()) {
    const char* require = std::getenv("QUODRA_TEST_REQUIRE_SERVICES");
    // Missing tools skip the test unless QUODRA_TEST_REQUIRE_SERVICES is exactly "1", in which
    // case the test fails with the reason.
    if (require != nullptr && std::string(require) == "1") FAIL() << why;
    GTEST_SKIP() << why;
  }

  json contextSpec = json::parse(kContexts);
  Contexts contexts(contextSpec);
  std::vector<Case> cases = FixtureCases();
  for (auto& c : CorpusCases()) cases.push_back(std::move(c));
  for (auto& c : GeneratedCases()) cases.push_back(std::move(c));

  // The context spec goes into the cases file unchanged, so both sides build their contexts from
  // the same JSON. The case order is the order compared below.
  json file = {{"contexts", contextSpec}, {"cases", json::array()}};
  for (const Case& c : cases) {
    file["cases"].push_back(c.config ? json{{"ctx", c.ctx}, {"config", c.text}} : json{{"ctx", c.ctx}, {"expr", c.text}});
  }
  testing::TempDir dir;
  std::string casePath = dir.Write("cases.json", file.dump());
  // The reference prints one JSON line per result, and compare reads one line per result in case
  // order.
  auto run = testing::Run(ref, {"eval", casePath});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::istringstream refOut(run.out);

  // Our side, in the same order: one line per expression, one per attribute
  // of a configuration (or one for its parse errors).
  size_t compared = 0, differences = 0;
  auto compare = [&](const std::string& text, const json& ours) {
    std::string refLine;
    // The ASSERT leaves only the lambda, so the loop goes on and each later case also records a
    // failure.
    ASSERT_TRUE(std::getline(refOut, refLine)) << "the reference printed fewer results, at " << text;
    json theirs = json::parse(refLine);
    ++compared;
    if (theirs == ours) return;
    // The key is the text, or "text#attribute" for a configuration attribute, which is the form
    // looked up in kExpectedDifferences.
    std::string key = ours["name"].get<std::string>().empty() ? text : text + "#" + ours["name"].get<std::string>();
    // Listed or explained differences aren't counted.
    if (kExpectedDifferences.count(key) != 0 || !ExplainDifference(theirs, ours).empty()) return;
    ++differences;
    ADD_FAILURE() << "expression: " << key << "\n  reference: " << theirs.dump() << "\n  ours:      " << ours.dump();
  };
  for (const Case& c : cases) {
    const EvalContext* ctx = contexts.Get(c.ctx);
    Diagnostics parse;
    if (c.config) {
      auto f = ParseConfig(c.text, "case.hcl", parse);
      // A configuration that fails to parse gives a single line with an empty name and no
      // evaluation.
      if (parse.HasErrors()) {
        compare(c.text, Line("", parse, nullptr, ctx));
        continue;
      }
      // Otherwise there is one line per top-level attribute in body order, each with empty parse
      // diagnostics.
      for (const Attribute& a : f->body().attributes) {
        compare(c.text, Line(std::string(a.name), Diagnostics(), a.expr, ctx));
      }
      continue;
    }
    auto e = ParseExpression(c.text, "expr.hcl", parse);
    // An expression that fails to parse still gives one line, with its parse diagnostics and an
    // empty value.
    compare(c.text, Line("", parse, e.get(), ctx));
  }
  std::string rest;
  // The reference output must end exactly at our last result.
  EXPECT_FALSE(std::getline(refOut, rest)) << "the reference printed more results: " << rest;
  EXPECT_EQ(differences, 0u) << "of " << compared << " results";
}

}  // namespace
}  // namespace quodra::platform::hcl
