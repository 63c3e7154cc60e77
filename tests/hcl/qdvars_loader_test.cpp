/*
 * Exercises QdvarsLoader, which reads variable files into a VarTable keyed by name: a path ending
 * exactly in .json is read as JSON, and anything else as HCL. Each test writes files into a fresh
 * temporary directory and calls LoadVarFile, LoadVarFiles, findAutoQdvarsFiles or LoadAutoVarFiles
 * on a new loader. Values are checked through their GoString text, and errors by message prefix.
 * Automatic discovery reads workingDir, so that field must be set before the automatic calls.
 */
#include "hcl/qdvars_loader.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quodra::hcl {
namespace {

namespace cty = platform::cty;
using V = cty::Value;

std::string Text(const VarTable& t, const std::string& name) {
  auto it = t.find(name);
  return it == t.end() ? "<none>" : it->second.GoString();
}

// Attributes that need var references or function calls are dropped without failing the load.
// Context-free expressions are evaluated: 2 * 3 becomes 6 and the conditional picks "yes".
TEST(QdvarsLoaderTest, HCLFileLeavesOutAttributesThatNeedContext) {
  testing::TempDir dir;
  auto path = dir.Write("vars.qdvars", R"(
name    = "orders"
count   = 2 * 3
enabled = true ? "yes" : "no"
tags    = ["a", "b"]
nothing = null
region  = var.default_region
upper   = upper("x")
)");
  QdvarsLoader loader;
  auto t = loader.LoadVarFile(path);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(Text(t.value(), "name"), V::StringVal("orders").GoString());
  EXPECT_EQ(Text(t.value(), "count"), V::IntVal(6).GoString());
  EXPECT_EQ(Text(t.value(), "enabled"), V::StringVal("yes").GoString());
  EXPECT_EQ(Text(t.value(), "tags"), V::TupleVal({V::StringVal("a"), V::StringVal("b")}).GoString());
  // A literal null is kept as an entry holding the default-constructed Value, unlike the two
  // dropped names checked next by count.
  EXPECT_EQ(Text(t.value(), "nothing"), V().GoString());
  EXPECT_EQ(t.value().count("region"), 0u);
  EXPECT_EQ(t.value().count("upper"), 0u);
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold, so the exact digit text shows that
// JSON numbers are kept at full precision.
TEST(QdvarsLoaderTest, JSONFileKeepsEveryDigit) {
  testing::TempDir dir;
  auto path = dir.Write("vars.qdvars.json",
                        R"({"big": 9007199254740993, "list": [1, "a"], "obj": {"k": 0.1}, "dup": 1, "dup": 2})");
  QdvarsLoader loader;
  auto t = loader.LoadVarFile(path);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t.value().at("big").AsNumber().ToString(), "9007199254740993");
  EXPECT_EQ(Text(t.value(), "list"), V::TupleVal({V::IntVal(1), V::StringVal("a")}).GoString());
  // A JSON object becomes an object type with a type for each key, not a map.
  EXPECT_EQ(t.value().at("obj").type(), cty::Type::Object({{"k", cty::Type::Number()}}));
  // With a repeated key, the later value, 2, is the one kept.
  EXPECT_EQ(Text(t.value(), "dup"), V::IntVal(2).GoString());
}

// Each failure kind has its own message prefix. Most expected texts end at the colon because the
// parser's detail that follows is not pinned.
TEST(QdvarsLoaderTest, Failures) {
  testing::TempDir dir;
  auto block = dir.Write("block.qdvars", "variable \"x\" {}\n");
  auto broken = dir.Write("broken.qdvars", "x = \n");
  auto array = dir.Write("array.qdvars.json", "[1, 2]");
  auto upperJson = dir.Write("VARS.JSON", "{\"a\": 1}");
  // A directory carrying a variable-file name exists but cannot be read, giving the read error
  // rather than the does-not-exist one.
  std::filesystem::create_directory(dir.path() / "dir.qdvars");
  QdvarsLoader loader;
  struct Case {
    std::string path, prefix;
  };
  const Case cases[] = {
      {block, "failed to extract attributes from .qdvars file " + block + ": "},
      {broken, "failed to parse HCL .qdvars file " + broken + ": "},
      {array, "failed to parse JSON .qdvars file " + array + ": the top-level value is an array, not an object"},
      // The suffix test is exact: an upper-case .JSON file is read as HCL.
      {upperJson, "failed to parse HCL .qdvars file " + upperJson + ": "},
      {dir / "dir.qdvars", "failed to read .qdvars file " + (dir / "dir.qdvars") + ": "},
      {dir / "missing.qdvars", "variable file does not exist: " + (dir / "missing.qdvars")},
  };
  for (const auto& c : cases) {
    auto t = loader.LoadVarFile(c.path);
    ASSERT_FALSE(t.ok()) << c.path;
    EXPECT_TRUE(t.error().message().starts_with(c.prefix)) << t.error().message();
  }
  // A file that failed to parse fails again when asked for a second time.
  auto again = loader.LoadVarFile(broken);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().message().starts_with("failed to parse HCL .qdvars file "));
}

// Files apply in list order, so b's x overrides a's while a's y survives. One failing file fails
// the whole call, and the inner message is wrapped after the failing path.
TEST(QdvarsLoaderTest, NamedFilesMergeInOrderAndFailAsAWhole) {
  testing::TempDir dir;
  auto a = dir.Write("a.qdvars", "x = \"a\"\ny = \"a\"\n");
  auto b = dir.Write("b.qdvars.json", "{\"x\": \"b\"}");
  QdvarsLoader loader;
  auto t = loader.LoadVarFiles({a, b});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(Text(t.value(), "x"), V::StringVal("b").GoString());
  EXPECT_EQ(Text(t.value(), "y"), V::StringVal("a").GoString());

  auto missing = dir / "none.qdvars";
  auto failed = loader.LoadVarFiles({a, missing});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "failed to load .qdvars file " + missing + ": variable file does not exist: " + missing);
}

// The fixed-name files load first, quodra.qdvars then quodra.qdvars.json. Next come all
// *.auto.qdvars files sorted by name, then all *.auto.qdvars.json files; d shows the split, since
// a.auto.qdvars.json still overrides z.auto.qdvars. other.qdvars is not loaded automatically, and
// hidden files are not skipped.
TEST(QdvarsLoaderTest, AutomaticFilesInTheirOrder) {
  testing::TempDir dir;
  dir.Write("quodra.qdvars", "a = \"fixed\"\nb = \"fixed\"\nc = \"fixed\"\nd = \"fixed\"\n");
  dir.Write("quodra.qdvars.json", "{\"b\": \"fixed-json\"}");
  dir.Write("z.auto.qdvars", "c = \"z\"\nd = \"z\"\n");
  dir.Write(".hidden.auto.qdvars", "e = \"hidden\"\n");
  dir.Write("a.auto.qdvars.json", "{\"d\": \"a-json\"}");
  dir.Write("other.qdvars", "a = \"not automatic\"\n");
  QdvarsLoader loader;
  loader.workingDir = dir.path().string();

  auto found = loader.findAutoQdvarsFiles();
  ASSERT_TRUE(found.ok());
  // Discovery lists only the .auto files, HCL ones before JSON ones; the leading dot of .hidden
  // sorts before z.
  EXPECT_EQ(found.value(), (std::vector<std::string>{dir / ".hidden.auto.qdvars", dir / "z.auto.qdvars",
                                                     dir / "a.auto.qdvars.json"}));
  // Filled with the last file that set each name, so b is credited to the JSON fixed file and a to
  // the HCL one.
  VarOrigins origins;
  auto loaded = loader.LoadAutoVarFiles(&origins);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const VarTable& t = loaded.value();
  EXPECT_EQ(Text(t, "a"), V::StringVal("fixed").GoString());
  EXPECT_EQ(Text(t, "b"), V::StringVal("fixed-json").GoString());
  EXPECT_EQ(Text(t, "c"), V::StringVal("z").GoString());
  EXPECT_EQ(Text(t, "d"), V::StringVal("a-json").GoString());
  EXPECT_EQ(Text(t, "e"), V::StringVal("hidden").GoString());
  EXPECT_EQ(origins, (VarOrigins{{"a", dir / "quodra.qdvars"},
                                 {"b", dir / "quodra.qdvars.json"},
                                 {"c", dir / "z.auto.qdvars"},
                                 {"d", dir / "a.auto.qdvars.json"},
                                 {"e", dir / ".hidden.auto.qdvars"}}));
}

// An automatic file that does not parse fails the load, naming the file.
TEST(QdvarsLoaderTest, BrokenAutomaticFileFailsTheLoad) {
  // quodra.qdvars.json is given HCL text, so a fixed-name JSON file that does not parse fails the
  // load just as an automatic one does.
  const std::pair<std::string, std::string> cases[] = {
      {"broken.auto.qdvars", "failed to parse HCL .qdvars file "},
      {"quodra.qdvars.json", "failed to parse JSON .qdvars file "},
      {"block.auto.qdvars", "failed to extract attributes from .qdvars file "},
  };
  for (const auto& [name, prefix] : cases) {
    // Each case gets its own directory so only one broken file sits beside the valid
    // quodra.qdvars.
    testing::TempDir dir;
    dir.Write("quodra.qdvars", "a = 1\n");
    std::string path = dir.Write(name, name == "block.auto.qdvars" ? "variable \"x\" {}\n" : "x = \n");
    QdvarsLoader loader;
    loader.workingDir = dir.path().string();
    auto loaded = loader.LoadAutoVarFiles();
    ASSERT_FALSE(loaded.ok()) << name;
    // The message carries the broken file's full path after the kind-specific prefix.
    EXPECT_TRUE(loaded.error().message().starts_with(prefix + path + ": ")) << loaded.error().message();
  }
}

}  // namespace
}  // namespace quodra::hcl
