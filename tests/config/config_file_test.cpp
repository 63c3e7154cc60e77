/*
 * Checks how ReadConfigFile reads a settings file into one map of values, choosing a reader by
 * extension: dotenv lines, YAML, TOML or JSON. Keys come back lower-cased in every format. Dotenv
 * values stay text, while the structured formats keep their scalar types and write dates as text.
 * Errors carry the file path, and for dotenv the line number. A top level that is not a map and
 * very deep nesting are both rejected, and FileExtension, which picks the reader, is pinned on its
 * own.
 */
#include "config/config_file.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quodra::config {
namespace {

using base::Value;
using quodra::testing::TempDir;

// Wraps a map in a Value so expected nested maps read compactly.
Value M(Value::Map m) { return Value(std::move(m)); }

// A dotenv key is split at its dots into nested maps and lower-cased, and a repeated key, in any
// case, takes the later line. Comment lines, blank lines, an export prefix, CRLF endings and
// surrounding spaces are dropped. An unquoted value ends at a # only after whitespace, so x#y
// stays whole. Double quotes process escapes, single quotes keep text literally, and only the
// first = separates key from value.
TEST(ReadConfigFile, DotenvLinesBecomeNestedTexts) {
  struct Case {
    const char* name;
    const char* text;
    Value want;
  } cases[] = {
      {"dotted keys nest, any case", "DATABASE.Port=5433\ndatabase.host=db\n",
       M({{"database", M({{"port", "5433"}, {"host", "db"}})}})},
      {"comments, blanks, export, CRLF", "# note\r\n\r\nexport debug=true\r\n  log_level = warn  \r\n",
       M({{"debug", "true"}, {"log_level", "warn"}})},
      {"inline comment ends an unquoted value", "a=x # note\nb=x#y\n",
       M({{"a", "x"}, {"b", "x#y"}})},
      {"quoted values", "a=\"p#w\\n\\\"q\\\"\" # c\nb='lit\\n #x'\nc=\n",
       M({{"a", "p#w\n\"q\""}, {"b", "lit\\n #x"}, {"c", ""}})},
      {"later line wins", "a=1\nA=2\n", M({{"a", "2"}})},
      {"value keeps further equals signs", "url=postgres://h/db?x=1\n",
       M({{"url", "postgres://h/db?x=1"}})},
  };
  for (const auto& c : cases) {
    // A fresh directory per case keeps earlier cases' files out of the way.
    TempDir dir;
    auto got = ReadConfigFile(dir.Write("settings.env", c.text));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Each message is the path, the 1-based line number and the fault. A dotted key clashes with a
// plain value under the same prefix in either order, and the error falls on whichever line comes
// second.
TEST(ReadConfigFile, MalformedDotenvNamesTheLine) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a=1\nno equals sign\n", ": line 2: expected a key=value line"},
      {"=1\n", ": line 1: invalid key"},
      {"a..b=1\n", ": line 1: invalid key"},
      {"a b=1\n", ": line 1: invalid key"},
      {"a=\"open\n", ": line 1: the quoted value is not closed"},
      {"a='x' y\n", ": line 1: text follows the quoted value"},
      {"database=x\ndatabase.port=1\n", ": line 2: key database.port conflicts with the value of database"},
      {"database.port=1\ndatabase=x\n", ": line 2: key database conflicts with the keys beneath it"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.Write("bad.dotenv", c.text);
    auto got = ReadConfigFile(path);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), path + c.want);
  }
}

// Plain YAML scalars take the type their text reads as, so a map of "any"
// values holds the same types as from JSON or TOML.
TEST(ReadConfigFile, YamlScalarsResolveToTypes) {
  // A leading zero still reads as decimal, so 05432 gives 5432, and 0x1F gives 31. yes stays text
  // while False becomes a boolean. A date, a dotted version and a block scalar stay text, the
  // block keeping its final newline, and the !!str tag forces text. The mapping keys Upper and
  // Inner come back lower-cased.
  TempDir dir;
  auto got = ReadConfigFile(dir.Write("s.yml",
                                      "dec: 05432\n"
                                      "hex: 0x1F\n"
                                      "neg: -3\n"
                                      "quoted: \"5\"\n"
                                      "single: 'true'\n"
                                      "flt: 1.5\n"
                                      "exp: 1e3\n"
                                      "inf: -.inf\n"
                                      "yes_word: yes\n"
                                      "bool: False\n"
                                      "tilde: ~\n"
                                      "empty:\n"
                                      "date: 2024-01-02\n"
                                      "dotted: 1.2.3\n"
                                      "block: |\n  12\n"
                                      "tagged: !!str 12\n"
                                      "Upper: {Inner: x}\n"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  const Value::Map& m = got->as_map();
  EXPECT_EQ(m.at("dec"), Value(5432));
  EXPECT_EQ(m.at("hex"), Value(31));
  EXPECT_EQ(m.at("neg"), Value(-3));
  EXPECT_EQ(m.at("quoted"), Value("5"));
  EXPECT_EQ(m.at("single"), Value("true"));
  EXPECT_EQ(m.at("flt"), Value(1.5));
  EXPECT_EQ(m.at("exp"), Value(1000.0));
  ASSERT_TRUE(m.at("inf").is_double());
  EXPECT_TRUE(std::isinf(m.at("inf").as_double()) && m.at("inf").as_double() < 0);
  EXPECT_EQ(m.at("yes_word"), Value("yes"));
  EXPECT_EQ(m.at("bool"), Value(false));
  EXPECT_TRUE(m.at("tilde").is_null());
  EXPECT_TRUE(m.at("empty").is_null());
  EXPECT_EQ(m.at("date"), Value("2024-01-02"));
  EXPECT_EQ(m.at("dotted"), Value("1.2.3"));
  EXPECT_EQ(m.at("block"), Value("12\n"));
  EXPECT_EQ(m.at("tagged"), Value("12"));
  EXPECT_EQ(m.at("upper"), M({{"inner", "x"}}));
}

// The extension is matched without regard to case, so .TOML is read as TOML. Hex 0x10 becomes 16,
// the local date becomes the text 2024-01-02, and the table name Database is lower-cased.
TEST(ReadConfigFile, TomlKeepsTypesAndWritesDatesAsText) {
  TempDir dir;
  auto got = ReadConfigFile(dir.Write("s.TOML",
                                      "when = 2024-01-02\n"
                                      "[Database]\n"
                                      "port = 0x10\n"
                                      "ratio = 0.5\n"
                                      "hosts = [\"a\", \"b\"]\n"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, M({{"when", "2024-01-02"},
                     {"database", M({{"port", 16},
                                     {"ratio", 0.5},
                                     {"hosts", Value(Value::List{Value("a"), Value("b")})}})}}));
}

// A JSON array, a YAML sequence and a lone YAML scalar are each rejected with the path at the
// front of the message.
TEST(ReadConfigFile, TopLevelMustBeAMap) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"a.json", "[1]", ": the top level is not a JSON object"},
      {"a.yaml", "- 1\n", ": the top level is not a YAML mapping"},
      {"b.yaml", "just text\n", ": the top level is not a YAML mapping"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.Write(c.name, c.text);
    auto got = ReadConfigFile(path);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), path + c.want);
  }
  // A YAML file holding only a comment reads as an empty map, not as an error.
  TempDir dir;
  auto empty = ReadConfigFile(dir.Write("empty.yaml", "# nothing here\n"));
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(*empty, Value(Value::Map{}));
}

// A hostile file must give an error, not exhaust the stack.
TEST(ReadConfigFile, DeepNestingFails) {
  // 100000 levels of nested arrays must be stopped by a depth limit. JSON names the limit in its
  // message, while YAML is only required to fail.
  TempDir dir;
  const int depth = 100000;
  std::string json = std::string(depth, '[') + std::string(depth, ']');
  auto got = ReadConfigFile(dir.Write("deep.json", "{\"a\": " + json + "}"));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("nested deeper than"), std::string::npos)
      << got.error().message();

  std::string yaml = "a: " + std::string(depth, '[') + std::string(depth, ']') + "\n";
  auto gotYaml = ReadConfigFile(dir.Write("deep.yaml", yaml));
  EXPECT_FALSE(gotYaml.ok());
}

// Only the last path element is searched, so the dots in b.c and a.d are ignored. Only the final
// dot counts, case is kept, and a name that starts with a dot, such as .env, is all extension.
TEST(FileExtension, TakesTheLastElementsLastDot) {
  EXPECT_EQ(FileExtension("a/b.c/config.Yaml"), ".Yaml");
  EXPECT_EQ(FileExtension("a.d/config"), "");
  EXPECT_EQ(FileExtension("x.tar.gz"), ".gz");
  EXPECT_EQ(FileExtension(".env"), ".env");
  EXPECT_EQ(FileExtension(""), "");
}

}  // namespace
}  // namespace quodra::config
