/*
 * Tests VariableManager, which collects declarations from HCL variable blocks and resolves each
 * variable's value from a default, automatic files, named files, the environment and the command
 * line. A value from a lower-ranked source than the current one is still type-checked but does not
 * replace it, and equal rank lets the later value win. Tests call ParseVariables first, then the
 * loaders, then FinalizeVariables, and read results through Value, Source and the evaluation
 * context. Calls that can fail return an error that tests false on success.
 */
#include "hcl/variables.h"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quodra::hcl {
namespace {

namespace cty = platform::cty;
using V = cty::Value;

// Sets an environment variable for the length of a test.
class ScopedEnv {
 public:
  // Overwrites any existing value, as the 1 flag asks, so the test's value is the one seen. The
  // destructor removes the variable so it cannot leak into later tests.
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_.c_str()); }

 private:
  // An owned copy of the name, kept until the destructor needs it for unsetenv.
  std::string name_;
};

std::string ValueText(const VariableManager& m, const std::string& name) {
  const V* v = m.Value(name);
  return v == nullptr ? "<none>" : v->GoString();
}

// Whatever mix of sources is present, the expected winner follows the ranking: command line, then
// environment, then named file, then automatic file, then default.
TEST(VariablesTest, PrecedenceOfTheFiveSources) {
  // Which sources offer a value, and which one must win.
  struct Case {
    bool autoFile, namedFile, env, commandLine;
    std::string want;
  };
  const Case cases[] = {
      {true, true, true, true, "cli"},     {true, true, true, false, "env"},   {true, true, false, false, "named"},
      {true, false, false, false, "auto"}, {false, false, false, false, "default"},
      {false, true, false, true, "cli"},   {true, false, true, false, "env"},
  };
  int n = 0;
  for (const auto& c : cases) {
    testing::TempDir dir;
    // A fresh variable name per case keeps one case's environment variable from matching another
    // case's declaration, and n also labels failures.
    std::string var = "prec" + std::to_string(n++);
    if (c.autoFile) dir.Write("quodra.qdvars", var + " = \"auto\"\n");
    // The named file is always written, empty when it offers no value, so LoadFromFiles always has
    // a readable path.
    std::string named = dir.Write("named.qdvars", c.namedFile ? var + " = \"named\"\n" : "");
    std::unique_ptr<ScopedEnv> env;
    // Held in a unique_ptr so the variable is set only for cases that need it and is removed at
    // the end of the iteration.
    if (c.env) env = std::make_unique<ScopedEnv>("QUODRA_VAR_" + var, "env");

    auto m = NewVariableManager(dir.path().string());
    // The declared default acts as the lowest-ranked source.
    ASSERT_FALSE(m.ParseVariables("main.qd", "variable \"" + var + "\" {\n  default = \"default\"\n}\n"));
    // The parser's order: automatic files, named files, environment, command line.
    ASSERT_FALSE(m.LoadAutoFiles());
    ASSERT_FALSE(m.LoadFromFiles({named}));
    ASSERT_FALSE(m.LoadEnvironmentVariables());
    if (c.commandLine) {
      ASSERT_FALSE(m.SetVariableFromString(var, "cli", VariableSource::CommandLine));
    }
    ASSERT_FALSE(m.FinalizeVariables());
    EXPECT_EQ(ValueText(m, var), V::StringVal(c.want).GoString()) << "case " << n - 1;
  }
}

TEST(VariablesTest, LowerRankLosesButIsStillChecked) {
  auto m = NewVariableManager(".");
  ASSERT_FALSE(m.ParseVariables("main.qd", "variable \"n\" {\n  type = number\n}\n"));
  ASSERT_FALSE(m.SetVariable("n", V::IntVal(5), VariableSource::CommandLine));
  EXPECT_FALSE(m.SetVariable("n", V::IntVal(7), VariableSource::Environment));
  EXPECT_EQ(ValueText(m, "n"), V::IntVal(5).GoString());
  // A Default value ranks lower still and would lose, yet "abc" is still checked against number
  // and refused.
  auto err = m.SetVariable("n", V::StringVal("abc"), VariableSource::Default);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("variable value validation failed: value \"abc\" is not "
                                        "compatible with type number"))
      << err.message();
  // Equal rank: the later value wins.
  ASSERT_FALSE(m.SetVariable("n", V::IntVal(9), VariableSource::CommandLine));
  EXPECT_EQ(ValueText(m, "n"), V::IntVal(9).GoString());
  // Source reports the rank of the value now held.
  EXPECT_EQ(m.Source("n"), VariableSource::CommandLine);
}

// Three prefixes are read: QUO_VAR_, TF_VAR_ and QUODRA_VAR_.
TEST(VariablesTest, EnvironmentPrefixesAndOrder) {
  auto m = NewVariableManager(".");
  ASSERT_FALSE(m.ParseVariables("main.qd", R"hcl(
variable "env_a" {}
variable "env_b" {}
variable "env_c" {}
variable "env_d" {}
variable "REGION" {}
variable "region" { default = "none" }
)hcl"));
  ScopedEnv a("QUO_VAR_env_a", "quo");
  ScopedEnv b("TF_VAR_env_b", "tf");
  // Set later, so later in the environment: it wins over the first.
  ScopedEnv c1("TF_VAR_env_c", "first");
  ScopedEnv c2("QUODRA_VAR_env_c", "second");
  // Only the first = separates the name from the value, so a value containing = is kept whole.
  ScopedEnv d("QUODRA_VAR_env_d", "a=b");
  // Only REGION is set, and lower-case region keeps its default because names match declarations
  // case-sensitively.
  ScopedEnv upper("QUODRA_VAR_REGION", "upper");
  // An undeclared name is passed over without error.
  ScopedEnv undeclared("QUODRA_VAR_not_declared_anywhere", "x");
  ASSERT_FALSE(m.LoadEnvironmentVariables());
  EXPECT_EQ(ValueText(m, "env_a"), V::StringVal("quo").GoString());
  EXPECT_EQ(ValueText(m, "env_b"), V::StringVal("tf").GoString());
  EXPECT_EQ(ValueText(m, "env_c"), V::StringVal("second").GoString());
  EXPECT_EQ(ValueText(m, "env_d"), V::StringVal("a=b").GoString());
  EXPECT_EQ(ValueText(m, "REGION"), V::StringVal("upper").GoString());
  EXPECT_EQ(ValueText(m, "region"), V::StringVal("none").GoString());
}

// Command-line text is read by the declared type. string keeps the text as given, number parses at
// full precision, and bool takes its fixed spellings. With no declared type the value is guessed,
// so "1" becomes true.
TEST(VariablesTest, TextsAreReadByTheDeclaredType) {
  auto m = NewVariableManager(".");
  ASSERT_FALSE(m.ParseVariables("main.qd", R"hcl(
variable "s" { type = string }
variable "n" { type = number }
variable "b" { type = bool }
variable "a" {}
variable "l" { type = list(number) }
)hcl"));
  struct Case {
    std::string name, text;
    V want;
  };
  const Case cases[] = {
      {"s", "007", V::StringVal("007")},
      {"s", "1", V::StringVal("1")},
      {"s", "true", V::StringVal("true")},
      {"n", "1", V::IntVal(1)},
      {"n", "007", V::IntVal(7)},
      {"n", "123456789012345678901234567890", V::NumberVal(*cty::Number::Parse("123456789012345678901234567890"))},
      {"n", "0.1", V::NumberVal(*cty::Number::Parse("0.1"))},
      {"b", "1", V::True()},
      {"b", "F", V::False()},
      {"b", "true", V::True()},
      {"a", "1", V::True()},
      {"a", "42", V::IntVal(42)},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(m.SetVariableFromString(c.name, c.text, VariableSource::CommandLine)) << c.name << "=" << c.text;
    EXPECT_TRUE(m.Value(c.name)->RawEquals(c.want)) << c.name << "=" << c.text << " gave " << ValueText(m, c.name);
  }
  // "1O" ends in a letter O, not a zero, and "yes" is not a bool spelling. A bare word cannot
  // become a list(number).
  const std::pair<std::string, std::string> refused[] = {{"n", "abc"}, {"n", "1O"}, {"b", "yes"}, {"l", "x"}};
  for (const auto& [name, text] : refused) {
    auto err = m.SetVariableFromString(name, text, VariableSource::CommandLine);
    ASSERT_TRUE(err) << name << "=" << text;
    EXPECT_TRUE(err.message().starts_with("variable value validation failed: ")) << err.message();
  }
}

// A refused environment value is named by a subject phrase instead of its text, and the default
// 5432 survives.
TEST(VariablesTest, RefusedEnvironmentValueFailsWithoutShowingIt) {
  auto m = NewVariableManager(".");
  ASSERT_FALSE(m.ParseVariables("main.qd", "variable \"port_env\" {\n  type = number\n  default = 5432\n}\n"));
  ScopedEnv bad("QUODRA_VAR_port_env", "secret-text");
  // Undeclared, so it is passed over and raises no error.
  ScopedEnv undeclared("QUODRA_VAR_port_env_undeclared", "[1]");
  auto err = m.LoadEnvironmentVariables();
  EXPECT_EQ(err.message(),
            "failed to set variable port_env from environment variable QUODRA_VAR_port_env: variable value "
            "validation failed: the environment's value of variable port_env is not compatible with type number: "
            "a number is required");
  EXPECT_EQ(ValueText(m, "port_env"), V::IntVal(5432).GoString());
}

// A value the declared type refuses fails the load naming the variable and
// the file it came from; names no block declares are passed over.
TEST(VariablesTest, RefusedFileValueNamesTheVariableAndFile) {
  // The same declaration is used by both the failing and the succeeding manager.
  const std::string declarations = "variable \"region\" {\n  type = string\n}\n";
  struct Case {
    std::string file, refused, fine;
    bool automatic;
  };
  // The rows cover a fixed-name JSON file and an automatic HCL file through LoadAutoFiles, and a
  // named file through LoadFromFiles. The undeclared name other appears both before and after
  // region.
  const Case cases[] = {
      {"quodra.qdvars.json", R"({"region": ["a", "b"], "other": [1]})", R"({"region": "a", "other": [1]})", true},
      {"x.auto.qdvars", "other = [1]\nregion = [\"a\", \"b\"]\n", "other = [1]\nregion = \"a\"\n", true},
      {"prod.qdvars", "region = [\"a\", \"b\"]\nother = {}\n", "region = \"a\"\nother = {}\n", false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::string path = dir.Write(c.file, c.refused);
    auto m = NewVariableManager(dir.path().string());
    ASSERT_FALSE(m.ParseVariables("main.qd", declarations));
    auto err = c.automatic ? m.LoadAutoFiles() : m.LoadFromFiles({path});
    EXPECT_EQ(err.message(), "failed to set variable region from " + path +
                                 ": variable value validation failed: value [\"a\",\"b\"] is not compatible with "
                                 "type string: string required")
        << c.file;
    // The refused value is not stored, and with no default the variable has no value at all.
    EXPECT_EQ(m.Value("region"), nullptr) << c.file;

    // The same path is rewritten with acceptable content and loaded into a new manager, so only
    // the value differs from the failing run.
    dir.Write(c.file, c.fine);
    auto ok = NewVariableManager(dir.path().string());
    ASSERT_FALSE(ok.ParseVariables("main.qd", declarations));
    EXPECT_FALSE(c.automatic ? ok.LoadAutoFiles() : ok.LoadFromFiles({path})) << c.file;
    EXPECT_EQ(ValueText(ok, "region"), V::StringVal("a").GoString()) << c.file;
  }
}

// For a sensitive variable the message replaces the value with a subject phrase. This holds both
// for command-line text and for a default checked while the declaration is parsed.
TEST(VariablesTest, RefusedValueOfSensitiveVariableIsNotShown) {
  auto m = NewVariableManager(".");
  ASSERT_FALSE(m.ParseVariables("main.qd", "variable \"db_port\" {\n  type = number\n  sensitive = true\n}\n"));
  auto err = m.SetVariableFromString("db_port", "S3cr3t-P4ssw0rd", VariableSource::CommandLine);
  EXPECT_EQ(err.message(),
            "variable value validation failed: value of sensitive variable db_port is not compatible with type "
            "number: a number is required");
  auto bad = NewVariableManager(".");
  err = bad.ParseVariables("main.qd",
                           "variable \"key\" {\n  type = number\n  sensitive = true\n  default = \"S3cr3t\"\n}\n");
  EXPECT_EQ(err.message(),
            "failed to process variable key: default value validation failed: value of sensitive variable key is not "
            "compatible with type number: a number is required");
}

TEST(VariablesTest, RequiredAndNotDeclaredMessages) {
  auto m = NewVariableManager(".");
  ASSERT_FALSE(m.ParseVariables("main.qd", R"hcl(
variable "port" {}
variable "environment" { default = "dev" }
variable "id" { default = 1 }
variable "instance_count" { default = 1 }
)hcl"));
  // port has no default and no source supplied one, so finalizing fails with instructions for each
  // source.
  auto required = m.FinalizeVariables();
  ASSERT_TRUE(required);
  EXPECT_EQ(required.message(),
            "variable 'port' is required but no value was provided. Set it via:\n"
            "  • Command line: --var 'port=value'\n"
            "  • Environment: export QUODRA_VAR_port=value\n"
            "  • Variable file: echo 'port = \"value\"' >> variables.qdvars");
  // Validating that one variable reports the same missing-value message.
  EXPECT_EQ(m.ValidateVariable("port").message(), required.message());

  // Declared names are listed sorted, not in declaration order.
  const std::string available = "Available variables: [environment id instance_count port]";
  // A suggestion appears only when isStringSimilar finds a declared name close to the unknown one,
  // and ip gets none.
  const std::pair<std::string, std::string> cases[] = {
      {"host", "variable 'host' is not declared. Did you mean one of: [port]? " + available},
      {"env", "variable 'env' is not declared. Did you mean one of: [environment]? " + available},
      {"ip", "variable 'ip' is not declared. " + available},
      // instance_count differs in length by more than two; port shares o and t.
      {"count", "variable 'count' is not declared. Did you mean one of: [port]? " + available},
  };
  for (const auto& [name, message] : cases) {
    EXPECT_EQ(m.SetVariable(name, V::StringVal("x"), VariableSource::CommandLine).message(), message);
  }
  auto empty = NewVariableManager(".");
  // With nothing declared, the message lists an empty set and offers no suggestion.
  EXPECT_EQ(empty.SetVariable("x", V::True(), VariableSource::CommandLine).message(),
            "variable 'x' is not declared. Available variables: []");
  // Identical strings are not counted as similar.
  EXPECT_FALSE(isStringSimilar("port", "port"));
}

// Type expressions are written unquoted as HCL calls, or quoted as a string that is parsed like a
// type string.
TEST(VariablesTest, TypeExpressions) {
  auto m = NewVariableManager(".");
  ASSERT_FALSE(m.ParseVariables("main.qd", R"hcl(
variable "person" {
  type    = object({ name = string, age = number, tags = list(string) })
  default = { name = "ann", age = "41", tags = [], extra = true }
}
variable "pair" {
  type    = tuple([string, number])
  default = ["a", "2"]
}
variable "quoted" {
  type    = "map(number)"
  default = { a = "1" }
}
variable "nothing" {
  type     = set(string)
  nullable = true
}
)hcl"));
  // Conversion to the object type drops the undeclared extra, turns "41" into 41 and makes the
  // empty tuple an empty list of string.
  EXPECT_EQ(ValueText(m, "person"),
            V::ObjectVal({{"name", V::StringVal("ann")},
                          {"age", V::IntVal(41)},
                          {"tags", V::EmptyList(cty::Type::String())}})
                .GoString());
  EXPECT_EQ(ValueText(m, "pair"), V::TupleVal({V::StringVal("a"), V::IntVal(2)}).GoString());
  EXPECT_EQ(ValueText(m, "quoted"), V::MapVal({{"a", V::IntVal(1)}}).value().GoString());
  // A nullable variable without a default holds a null of its declared type.
  EXPECT_EQ(ValueText(m, "nothing"), V::Null(cty::Type::Set(cty::Type::String())).GoString());

  // Each body is refused while parsing: unknown type names and functions, optional attributes, the
  // string "object", a default missing a required attribute, and a default that refers to a
  // variable.
  const std::pair<std::string, std::string> failures[] = {
      {"type = strng", "failed to process variable x: failed to evaluate type expression: unknown type \"strng\""},
      {"type = lst(string)",
       "failed to process variable x: failed to evaluate type expression: unknown type function \"lst\""},
      {"type = object({ a = optional(string) })",
       "failed to process variable x: failed to evaluate type expression: attribute a: optional attributes are "
       "not supported: every object attribute is required"},
      {"type = \"object\"",
       "failed to process variable x: failed to evaluate type expression: unsupported type string: object"},
      {"type = object({ a = string })\n default = { b = 1 }",
       "failed to process variable x: default value validation failed: value {\"b\":1} is not compatible with "
       "type object: attribute \"a\" is required"},
      {"default = upper(var.y)", "failed to process variable x: failed to evaluate default expression: expression "
                                 "evaluation failed: "},
  };
  for (const auto& [body, message] : failures) {
    // A fresh manager per body keeps one declaration's failure from affecting the next.
    auto fresh = NewVariableManager(".");
    auto err = fresh.ParseVariables("main.qd", "variable \"x\" {\n " + body + "\n}\n");
    ASSERT_TRUE(err) << body;
    EXPECT_TRUE(err.message().starts_with(message)) << err.message();
  }
}

// nullable lets opt stay null and still validate, whereas default = null without nullable leaves
// req required.
TEST(VariablesTest, NullDefaultsAndNullable) {
  auto m = NewVariableManager(".");
  ASSERT_FALSE(m.ParseVariables("main.qd", R"hcl(
variable "opt" {
  type     = number
  nullable = true
}
variable "req" {
  default = null
}
)hcl"));
  EXPECT_FALSE(m.ValidateVariable("opt"));
  auto err = m.FinalizeVariables();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("variable 'req' is required")) << err.message();
  // Variables are exposed under a single var object in the evaluation context, where opt is a
  // typed null.
  auto ctx = m.GetEvaluationContext();
  const V* var = ctx.FindVariable("var");
  ASSERT_NE(var, nullptr);
  EXPECT_TRUE(var->Find("opt")->RawEquals(V::Null(cty::Type::Number())));
}

// Rules run in order, and the first failing rule's error_message is the one reported.
TEST(VariablesTest, ValidationRules) {
  auto m = NewVariableManager(".");
  ASSERT_FALSE(m.ParseVariables("main.qd", R"hcl(
variable "name" {
  default = "orders"
  validation {
    condition     = length(var.name) > 2
    error_message = "too short"
  }
  validation {
    condition     = regex("^[a-z]+$", var.name)
    error_message = "lower-case letters only"
  }
}
variable "other" {
  default = "x"
  validation {
    condition     = var.name == "orders"
    error_message = "unused"
  }
}
variable "stringy" {
  default = "x"
  validation {
    condition     = "yes"
    error_message = "unused"
  }
}
variable "nothing" {
  type     = string
  nullable = true
  validation {
    condition     = starts_with(var.nothing, "a")
    error_message = "unused"
  }
}
)hcl"));
  EXPECT_FALSE(m.ValidateVariable("name"));
  // "Orders" passes the length rule but fails the lower-case regex.
  ASSERT_FALSE(m.SetVariable("name", V::StringVal("Orders"), VariableSource::CommandLine));
  EXPECT_EQ(m.ValidateVariable("name").message(), "validation failed for variable name: lower-case letters only");
  // "ab" fails the first rule, so the second rule's message is not reported.
  ASSERT_FALSE(m.SetVariable("name", V::StringVal("ab"), VariableSource::CommandLine));
  EXPECT_EQ(m.ValidateVariable("name").message(), "validation failed for variable name: too short");

  // The rule of other refers to var.name and fails to evaluate; the error gives the rule's index.
  auto other = m.ValidateVariable("other");
  EXPECT_TRUE(other.message().starts_with("failed to evaluate validation rule 0 for variable other: ")) << other.message();
  // A condition must yield a bool, and a string such as "yes" is not read as one.
  EXPECT_EQ(m.ValidateVariable("stringy").message(),
            "validation rule 0 for variable stringy must return a boolean, got string");
  // A null value passed to starts_with surfaces the function's null-argument error.
  auto nothing = m.ValidateVariable("nothing");
  EXPECT_NE(nothing.message().find("argument must not be null"), std::string::npos) << nothing.message();
}

TEST(VariablesTest, RedeclaringKeepsHigherRankedValues) {
  auto m = NewVariableManager(".");
  const std::string file = "variable \"size\" {\n  type = number\n  default = 1\n}\n";
  ASSERT_FALSE(m.ParseVariables("main.qd", file));
  ASSERT_FALSE(m.SetVariableFromString("size", "3", VariableSource::CommandLine));
  ASSERT_FALSE(m.ParseVariables("main.qd", file));
  EXPECT_EQ(ValueText(m, "size"), V::IntVal(3).GoString());
  EXPECT_EQ(m.Variables().at("size").ProcessedValue->GoString(), V::IntVal(3).GoString());
}

// Each declaration fails: a syntax error, an unknown attribute, a validation block without
// error_message, and a description that refers to a variable. No variable is kept after a failed
// parse.
TEST(VariablesTest, DeclarationErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"variable \"x\" {", "failed to parse HCL: "},
      {"variable \"x\" {\n  colour = 1\n}\n", "failed to decode variables: "},
      {"variable \"x\" {\n  validation {\n    condition = true\n  }\n}\n", "failed to decode variables: "},
      {"variable \"x\" {\n  description = var.y\n}\n", "failed to decode variables: "},
  };
  for (const auto& [content, prefix] : cases) {
    auto m = NewVariableManager(".");
    auto err = m.ParseVariables("main.qd", content);
    ASSERT_TRUE(err) << content;
    EXPECT_TRUE(err.message().starts_with(prefix)) << err.message();
    EXPECT_TRUE(m.Variables().empty());
  }
}

}  // namespace
}  // namespace quodra::hcl
