/*
 * Tests the command-line flag parser by putting one flag of each kind on a "run" subcommand and
 * driving it through the root command's Execute. Each case builds a fresh Flags fixture, so the
 * bound variables and each flag's Changed state start from their defaults. Parse puts "run" in
 * front of the words so they reach the subcommand. The tests check value text, bound variables,
 * typed getters, error messages, type names, default texts, deprecation output, and the listing of
 * inherited and built-in flags.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cli/command.h"

namespace quodra::platform::cli {
namespace {

using base::Error;
using namespace std::chrono_literals;

// One command with a flag of every kind, each bound to a variable.
struct Flags {
  // Output and error text go to the out and err string streams instead of the process streams, and
  // the deprecation test reads the warning back from err.
  Flags() {
    root.SilenceErrors = true;
    root.SilenceUsage = true;
    root.SetOut(out);
    root.SetErr(err);
    auto cmd = std::make_unique<Command>("run");
    // The callback captures this, so the fixture must stay at its address while Run can still be
    // called. It records the positional words left over after flag parsing, which
    // BoundVariablesAndGetters checks.
    cmd->Run = [this](Command&, const std::vector<std::string>& a) -> Error {
      args = a;
      return {};
    };
    FlagSet& f = cmd->Flags();
    // Arguments are target pointer, long name, shorthand, default and usage. An empty shorthand
    // gives the flag no short form, which is why error texts show "--big" alone but "-p, --port".
    f.BoolVar(&b, "bool", "b", false, "");
    f.BoolVar(&other, "other", "o", false, "");
    f.StringVar(&s, "name", "n", "default", "");
    f.IntVar(&i, "port", "p", 0, "");
    f.Int64Var(&i64, "big", "", 0, "");
    f.DoubleVar(&d, "ratio", "", 0.5, "");
    // The 10min default is shown as "10m0s" in TypesAndDefaultTexts.
    f.DurationVar(&dur, "timeout", "", 10min, "");
    // Setting the flag on the command line replaces the {"default"} entry rather than adding to
    // it: "--tag a,b -t c" yields [a,b,c], with no "default".
    f.StringSliceVar(&slice, "tag", "t", {"default"}, "");
    f.StringArrayVar(&array, "var", "", {}, "");
    f.StringToStringVar(&map, "label", "l", {}, "");
    // A count takes no default; each bare occurrence adds one ("-LLL" gives 3), while "--level=7"
    // sets the count directly.
    f.CountVar(&count, "level", "L", "");
    // AddCommand takes ownership of the subcommand and returns a raw pointer, which stays usable
    // only as long as root does.
    run = root.AddCommand(std::move(cmd));
  }

  // The line is taken by value, so inserting "run" never changes the caller's vector.
  Error Parse(std::vector<std::string> line) {
    line.insert(line.begin(), "run");
    return root.Execute(line);
  }

  Command root{"prog"};
  Command* run = nullptr;
  std::ostringstream out, err;
  bool b = false, other = false;
  std::string s;
  int i = 0;
  std::int64_t i64 = 0;
  double d = 0;
  std::chrono::nanoseconds dur{};
  std::vector<std::string> slice, array, args;
  FlagSet::StringMap map;
  int count = 0;
};

// Each case sets one flag and checks the flag's ValueText() afterwards. Integers accept prefixes:
// "0x1F" is 31, "-0o17" is -15, "0b101" is 5, and a leading zero means octal, so "010" is 8. In
// "-bn v2" the last shorthand in the cluster takes the next word as its value. Labels given again
// overwrite earlier keys and print sorted by key.
TEST(CliFlags, ValuesFromTheCommandLine) {
  struct Case {
    std::vector<std::string> line;
    std::string flag;   // the flag whose value text is checked
    std::string value;  // its ValueText() afterwards
  };
  const Case cases[] = {
      {{"--bool"}, "bool", "true"},
      {{"--bool=false"}, "bool", "false"},
      {{"-b", "--bool=0"}, "bool", "false"},
      {{"-b=false"}, "bool", "false"},
      {{"-bo"}, "other", "true"},
      {{"--name", "x"}, "name", "x"},
      {{"--name="}, "name", ""},
      {{"-nvalue"}, "name", "value"},
      {{"-n=v"}, "name", "v"},
      {{"-bn", "v2"}, "name", "v2"},
      {{"--name", "-x"}, "name", "-x"},
      {{"--port", "8080"}, "port", "8080"},
      {{"-p0x1F"}, "port", "31"},
      {{"-p", "-0o17"}, "port", "-15"},
      {{"--port=0b101"}, "port", "5"},
      {{"--port=010"}, "port", "8"},
      {{"--big=9223372036854775807"}, "big", "9223372036854775807"},
      {{"--ratio", "1e3"}, "ratio", "1000"},
      {{"--ratio=+2.25"}, "ratio", "2.25"},
      {{"--timeout", "1m30s"}, "timeout", "1m30s"},
      {{"--tag", "a,b", "-t", "c"}, "tag", "[a,b,c]"},
      {{"--tag", "\"x,y\",z"}, "tag", "[\"x,y\",z]"},
      {{"--tag="}, "tag", "[]"},
      {{"--var", "a=1,b=2", "--var", "c"}, "var", "[\"a=1,b=2\",c]"},
      {{"--label", "a=1,b=2", "-l", "c=3", "--label", "a=9"}, "label", "[a=9,b=2,c=3]"},
      {{"--label", "where=x,y"}, "label", "[\"where=x,y\"]"},
      {{"-LLL"}, "level", "3"},
      {{"--level", "--level"}, "level", "2"},
      {{"--level=7"}, "level", "7"},
  };
  // A new fixture per case keeps values from one line out of the next. SCOPED_TRACE names the
  // failing line in the test output.
  for (const auto& c : cases) {
    Flags f;
    SCOPED_TRACE(::testing::PrintToString(c.line));
    const Error err = f.Parse(c.line);
    ASSERT_TRUE(err.ok()) << err.message();
    const Flag* flag = f.run->LookupFlag(c.flag);
    EXPECT_EQ(flag->ValueText(), c.value);
    // Changed is true even when the value given equals the default, as with "--bool=false".
    EXPECT_TRUE(flag->Changed());
  }
}

// "--" ends flag parsing, so the "--bool" and "-" after it become positional arguments, like "a"
// before the flags. Flags and positionals may be mixed freely before "--".
TEST(CliFlags, BoundVariablesAndGetters) {
  Flags f;
  ASSERT_TRUE(f.Parse({"a", "-b", "--tag", "x,y", "--var", "p,q", "--label", "k=v", "--timeout=2s",
                       "-p", "7", "--big", "-5", "--ratio", "0.25", "-LL", "--", "--bool", "-"})
                  .ok());
  EXPECT_EQ(f.args, (std::vector<std::string>{"a", "--bool", "-"}));
  EXPECT_TRUE(f.b);
  EXPECT_EQ(f.s, "default");
  EXPECT_EQ(f.i, 7);
  EXPECT_EQ(f.i64, -5);
  EXPECT_EQ(f.d, 0.25);
  EXPECT_EQ(f.dur, 2s);
  EXPECT_EQ(f.slice, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(f.array, (std::vector<std::string>{"p,q"}));
  EXPECT_EQ(f.map, (FlagSet::StringMap{{"k", "v"}}));
  EXPECT_EQ(f.count, 2);

  const Command& c = *f.run;
  EXPECT_EQ(*c.GetBool("bool"), true);
  EXPECT_EQ(*c.GetString("name"), "default");
  EXPECT_EQ(*c.GetInt("port"), 7);
  EXPECT_EQ(*c.GetInt64("big"), -5);
  EXPECT_EQ(*c.GetDouble("ratio"), 0.25);
  EXPECT_EQ(*c.GetDuration("timeout"), 2s);
  EXPECT_EQ(*c.GetStringSlice("tag"), f.slice);
  EXPECT_EQ(*c.GetStringArray("var"), f.array);
  EXPECT_EQ(*c.GetStringToString("label"), f.map);
  EXPECT_EQ(*c.GetCount("level"), 2);
  // "name" never appears on the line, so s keeps "default" and the flag counts as unchanged.
  EXPECT_FALSE(c.FlagChanged("name"));
  // A typed getter used on a flag of another type returns an error naming both type names rather
  // than converting.
  EXPECT_EQ(c.GetInt("level").error().message(), "trying to get int value of flag of type count");
  EXPECT_EQ(c.GetStringArray("tag").error().message(),
            "trying to get stringArray value of flag of type stringSlice");
}

// With a null target the flag set keeps its own storage, which is read back only through the typed
// getters. Repeated "-i" values are appended after comma splitting.
TEST(CliFlags, OwnStorageWithoutAVariable) {
  Command cmd("prog");
  cmd.Run = [](Command&, const std::vector<std::string>&) -> Error { return {}; };
  cmd.Flags().StringSliceVar(nullptr, "item", "i", {}, "");
  cmd.Flags().DurationVar(nullptr, "wait", "", 5s, "");
  ASSERT_TRUE(cmd.Execute({"-i", "a", "-i", "b,c"}).ok());
  EXPECT_EQ(*cmd.GetStringSlice("item"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*cmd.GetDuration("wait"), 5s);
}

// Value errors quote the argument, the flag's display form and a message in Go strconv or time
// style. "2147483648" is one above the largest 32-bit int. "08" fails because the leading zero
// makes it octal. In "-bp" the cluster ends at p with no word left for its value.
TEST(CliFlags, BadValues) {
  struct Case {
    std::vector<std::string> line;
    std::string error;
  };
  const Case cases[] = {
      {{"--bool=maybe"},
       "invalid argument \"maybe\" for \"-b, --bool\" flag: strconv.ParseBool: parsing \"maybe\": "
       "invalid syntax"},
      {{"--port", "abc"},
       "invalid argument \"abc\" for \"-p, --port\" flag: strconv.ParseInt: parsing \"abc\": invalid "
       "syntax"},
      {{"-p", "2147483648"},
       "invalid argument \"2147483648\" for \"-p, --port\" flag: strconv.ParseInt: parsing "
       "\"2147483648\": value out of range"},
      {{"--big=9223372036854775808"},
       "invalid argument \"9223372036854775808\" for \"--big\" flag: strconv.ParseInt: parsing "
       "\"9223372036854775808\": value out of range"},
      {{"--port=0x"},
       "invalid argument \"0x\" for \"-p, --port\" flag: strconv.ParseInt: parsing \"0x\": invalid "
       "syntax"},
      {{"--port=08"},
       "invalid argument \"08\" for \"-p, --port\" flag: strconv.ParseInt: parsing \"08\": invalid "
       "syntax"},
      {{"--ratio=1e999"},
       "invalid argument \"1e999\" for \"--ratio\" flag: strconv.ParseFloat: parsing \"1e999\": value "
       "out of range"},
      {{"--ratio=1.5x"},
       "invalid argument \"1.5x\" for \"--ratio\" flag: strconv.ParseFloat: parsing \"1.5x\": invalid "
       "syntax"},
      {{"--timeout", "soon"},
       "invalid argument \"soon\" for \"--timeout\" flag: time: invalid duration \"soon\""},
      {{"--tag", "a\"b"},
       "invalid argument \"a\\\"b\" for \"-t, --tag\" flag: parse error on line 1, column 2: bare \" "
       "in non-quoted field"},
      {{"--tag", "\"ab\"c"},
       "invalid argument \"\\\"ab\\\"c\" for \"-t, --tag\" flag: parse error on line 1, column 5: "
       "extraneous or missing \" in quoted-field"},
      {{"--label", "novalue"},
       "invalid argument \"novalue\" for \"-l, --label\" flag: novalue must be formatted as key=value"},
      {{"--label", "a=1,b=2,c"},
       "invalid argument \"a=1,b=2,c\" for \"-l, --label\" flag: c must be formatted as key=value"},
      {{"-bx"}, "unknown shorthand flag: 'x' in -x"},
      {{"---bool"}, "bad flag syntax: ---bool"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-p"}, "flag needs an argument: 'p' in -p"},
      {{"-bp"}, "flag needs an argument: 'p' in -p"},
  };
  for (const auto& c : cases) {
    Flags f;
    SCOPED_TRACE(::testing::PrintToString(c.line));
    EXPECT_EQ(f.Parse(c.line).message(), c.error);
  }
}

// Type names use Go's spellings, so the double flag reports "float64". No flag is Changed before
// any parse.
TEST(CliFlags, TypesAndDefaultTexts) {
  Flags f;
  struct Case {
    std::string flag, type, def;
  };
  const Case cases[] = {
      {"bool", "bool", "false"},
      {"name", "string", "default"},
      {"port", "int", "0"},
      {"big", "int64", "0"},
      {"ratio", "float64", "0.5"},
      {"timeout", "duration", "10m0s"},
      {"tag", "stringSlice", "[default]"},
      {"var", "stringArray", "[]"},
      {"label", "stringToString", "[]"},
      {"level", "count", "0"},
  };
  for (const auto& c : cases) {
    const Flag* flag = f.run->LookupFlag(c.flag);
    ASSERT_NE(flag, nullptr) << c.flag;
    EXPECT_EQ(flag->Type(), c.type) << c.flag;
    EXPECT_EQ(flag->DefValue(), c.def) << c.flag;
    EXPECT_FALSE(flag->Changed());
  }
  Command cmd("x");
  // In default texts, entries containing a comma or a leading space are quoted.
  EXPECT_EQ(cmd.Flags().StringSliceVar(nullptr, "s", "", {"a,b", "c", " d"}, "").DefValue(),
            "[\"a,b\",c,\" d\"]");
  // Map defaults print sorted by key whatever order they were given in.
  EXPECT_EQ(cmd.Flags().StringToStringVar(nullptr, "m", "", {{"b", "2"}, {"a", "1"}}, "").DefValue(),
            "[a=1,b=2]");
}

// A deprecated flag still parses and sets its value. Using it writes a warning to the error
// stream, and it is left out of the usage text.
TEST(CliFlags, DeprecatedFlagWarnsAndHides) {
  Flags f;
  f.run->LookupFlag("name")->Deprecate("use --other instead");
  ASSERT_TRUE(f.Parse({"--name", "x"}).ok());
  EXPECT_EQ(f.err.str(), "Flag --name has been deprecated, use --other instead\n");
  EXPECT_EQ(f.run->UsageText().find("--name"), std::string::npos);
  EXPECT_EQ(f.run->LookupFlag("name")->Deprecated(), "use --other instead");
}

TEST(CliFlags, AllFlagsListsInheritedAndBuiltInFlagsByName) {
  Command root("prog");
  root.PersistentFlags().BoolVar(nullptr, "verbose", "v", false, "");
  auto child = std::make_unique<Command>("sub");
  child->Run = [](Command&, const std::vector<std::string>&) -> Error { return {}; };
  child->Flags().StringVar(nullptr, "alpha", "", "", "");
  Command* sub = root.AddCommand(std::move(child));
  // AllFlags is read after Execute. The listing contains the child's own flag, the root's
  // persistent flag and "help", ordered by name.
  ASSERT_TRUE(root.Execute({"sub"}).ok());
  std::vector<std::string> names;
  for (const Flag* fl : sub->AllFlags()) names.push_back(fl->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "help", "verbose"}));
}

}  // namespace
}  // namespace quodra::platform::cli
