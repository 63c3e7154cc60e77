/*
 * Drives Parser through whole fixture projects. LoadVariables reads the root file, variable files,
 * command-line values and data sources and builds the full evaluation context, and
 * ParseConfigWithVariables then decodes a DecodeTarget against that context. A test provider
 * answers the catalog data-source type and counts its reads, so tests can check caching. Coverage
 * includes the precedence of variable sources, validation and lookup errors, empty and missing
 * paths, the parser's own file cache and decode targets.
 */
#include "hcl/parser.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "hcl/output_display.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace quodra::hcl {
namespace {

namespace cty = platform::cty;
namespace fs = std::filesystem;
using V = cty::Value;

// Answers every catalog data source with an id derived from its name or
// schema attribute.
class CatalogProvider : public DataSourceProvider {
 public:
  base::Result<DataTable> Read(const DataSource& source, const EvalContext&) override {
    std::string base = source.Name;
    // The "name" attribute replaces the source name as the base, and a "schema" attribute
    // overrides both with schema.Name. For schema "STAGING_APP#id" and source "users" the id is
    // "STAGING_APP#id.users#id", so one read's id can feed another.
    if (const auto* name = source.Config.contains("name") ? &source.Config.at("name") : nullptr) base = name->as_string();
    if (const auto* schema = source.Config.contains("schema") ? &source.Config.at("schema") : nullptr) {
      base = schema->as_string() + "." + source.Name;
    }
    // Every call is counted, so repeated reads of a source show up in the total.
    ++reads;
    return DataTable{{"id", V::StringVal(base + "#id")}};
  }
  // Schema reports an empty schema and Validate accepts every source.
  base::Result<DataSourceSchema> Schema(const std::string&) override { return DataSourceSchema{}; }
  base::Error Validate(const DataSource&) override { return base::Error(); }

  int reads = 0;
};

// A copy of a fixture project in a fresh directory.
class ProjectTest : public ::testing::Test {
 protected:
  void CopyFixture(const std::string& name) {
    // The copy gives each test a writable project without touching the source tree.
    fs::copy(fs::path(testing::SourceDir()) / "tests/fixtures/projects" / name, dir.path(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  // Root yields null if either the root or the attribute is missing, and Text renders null as
  // "<absent>" so a failed lookup reads clearly in the failure message.
  static const V* Root(const EvalContext& ctx, const std::string& root, const std::string& name) {
    const V* r = ctx.FindVariable(root);
    return r == nullptr ? nullptr : r->Find(name);
  }
  static std::string Text(const V* v) { return v == nullptr ? "<absent>" : v->GoString(); }

  testing::TempDir dir;
};

TEST_F(ProjectTest, FullProjectThroughThePipeline) {
  CopyFixture("full");
  Parser parser = NewParserWithWorkingDir(dir.path().string());
  auto provider = std::make_shared<CatalogProvider>();
  parser.dataSourceManager().RegisterProvider("catalog", provider);
  // Command-line values arrive as strings; "3" becomes the number 3, as the replicas check below
  // shows.
  ASSERT_FALSE(parser.LoadVariables(dir / "main.qd", {}, {{"db_password", "s3cret"}, {"replicas", "3"}}));

  auto ctx = parser.getFullEvaluationContext();
  // quodra.qdvars in the working directory beats the default.
  EXPECT_EQ(Text(Root(ctx, "var", "environment")), V::StringVal("staging").GoString());
  EXPECT_EQ(Text(Root(ctx, "var", "replicas")), V::IntVal(3).GoString());
  EXPECT_EQ(Text(Root(ctx, "local", "schema_name")), V::StringVal("STAGING_APP").GoString());
  EXPECT_EQ(Text(Root(ctx, "output", "users_table")), V::StringVal("STAGING_APP#id.users#id").GoString());
  // This project has no module blocks, so the context has no "module" root.
  EXPECT_EQ(ctx.FindVariable("module"), nullptr);
  EXPECT_NE(ctx.FindFunction("upper"), nullptr);
  // Two data sources, each read exactly once.
  EXPECT_EQ(provider->reads, 2);

  OutputDisplayOptions options;
  OutputDisplayer displayer{&parser.outputManager(), &options, nullptr};
  EXPECT_EQ(displayer.DisplayOutputs().value(),
            "password = <sensitive>\n"
            "region = \"eu-west-1\"\n"
            "replica_count = 6\n"
            "schema = \"STAGING_APP\" # Schema name\n"
            "summary = \"STAGING_APP:6\"\n"
            "users_table = \"STAGING_APP#id.users#id\"\n");
}

TEST_F(ProjectTest, WithoutADataSourceProvider) {
  CopyFixture("full");
  Parser parser = NewParserWithWorkingDir(dir.path().string());
  EXPECT_EQ(parser.LoadVariables(dir / "main.qd", {}, {{"db_password", "x"}}).message(),
            "no provider registered for data source type: catalog");
}

TEST_F(ProjectTest, ValidationAndVariableErrorsEndThePipeline) {
  CopyFixture("full");
  struct Case {
    std::map<std::string, std::string> vars;
    std::string message;
  };
  // The cases: a number out of range, a value outside the allowed set, a required variable with no
  // value, an undeclared name (which suggests the close match), and text that is not a number.
  const Case cases[] = {
      {{{"db_password", "x"}, {"replicas", "11"}}, "validation failed for variable replicas: replicas must be between 1 and 10"},
      {{{"db_password", "x"}, {"environment", "qa"}},
       "validation failed for variable environment: environment must be dev, staging or prod"},
      {{}, "variable 'db_password' is required but no value was provided. Set it via:"},
      {{{"db_password", "x"}, {"replica", "2"}},
       "failed to set command line variable replica: variable 'replica' is not declared. Did you mean one of: "
       "[replicas]?"},
      {{{"db_password", "x"}, {"replicas", "two"}},
       "failed to set command line variable replicas: variable value validation failed: "},
  };
  for (const auto& c : cases) {
    Parser parser = NewParserWithWorkingDir(dir.path().string());
    // Each case gets a fresh parser and provider, so earlier values cannot carry over.
    parser.dataSourceManager().RegisterProvider("catalog", std::make_shared<CatalogProvider>());
    auto err = parser.LoadVariables(dir / "main.qd", {}, c.vars);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with(c.message)) << err.message();
  }
}

TEST_F(ProjectTest, SecondRunKeepsCommandLineValues) {
  CopyFixture("full");
  Parser parser = NewParserWithWorkingDir(dir.path().string());
  auto provider = std::make_shared<CatalogProvider>();
  parser.dataSourceManager().RegisterProvider("catalog", provider);
  ASSERT_FALSE(parser.LoadVariables(dir / "main.qd", {}, {{"db_password", "x"}, {"replicas", "4"}}));

  // The second run is what plan and apply do after loading the variables.
  DecodeTarget target;
  target.KeepRemain = true;
  // No variable files or command-line values are passed here, yet the values from the first run
  // are kept.
  ASSERT_FALSE(parser.ParseConfigWithVariables(dir / "main.qd", target, {}, {}));
  auto ctx = parser.getFullEvaluationContext();
  EXPECT_EQ(Text(Root(ctx, "var", "replicas")), V::IntVal(4).GoString());
  EXPECT_EQ(Text(Root(ctx, "output", "replica_count")), V::IntVal(8).GoString());
  EXPECT_EQ(Text(Root(ctx, "local", "prefix")), V::StringVal("staging_app").GoString());
  // The data sources were answered from the cache.
  EXPECT_EQ(provider->reads, 2);
}

TEST_F(ProjectTest, NamedVariableFiles) {
  dir.Write("main.qd", "variable \"a\" {}\nvariable \"b\" {}\n");
  // 12345678901234567890 is beyond the 64-bit integer range, and the check below expects its exact
  // digits back.
  auto named = dir.Write("prod.qdvars.json", "{\"a\": \"named\", \"b\": 12345678901234567890}");
  dir.Write("x.auto.qdvars", "a = \"auto\"\nb = 1\n");
  Parser parser = NewParserWithWorkingDir(dir.path().string());
  // The named file wins over x.auto.qdvars, so a is "named" and not "auto".
  ASSERT_FALSE(parser.LoadVariables(dir / "main.qd", {named}, {}));
  auto ctx = parser.getFullEvaluationContext();
  EXPECT_EQ(Text(Root(ctx, "var", "a")), V::StringVal("named").GoString());
  EXPECT_EQ(Root(ctx, "var", "b")->AsNumber().ToString(), "12345678901234567890");

  Parser missing = NewParserWithWorkingDir(dir.path().string());
  auto err = missing.LoadVariables(dir / "main.qd", {dir / "none.qdvars"}, {});
  // The missing file's path appears twice, once in the outer message and once in the cause.
  EXPECT_EQ(err.message(), "failed to load .qdvars files: failed to load .qdvars file " +
                               (dir / "none.qdvars") + ": variable file does not exist: " + (dir / "none.qdvars"));
}

TEST_F(ProjectTest, BrokenAutomaticFileStopsThePipeline) {
  dir.Write("main.qd", "variable \"a\" {\n  default = \"d\"\n}\n");
  // A variable block is not an attribute, so extracting attributes from this .qdvars file fails
  // and the load stops.
  dir.Write("b.auto.qdvars", "variable \"x\" {}\n");
  Parser parser = NewParserWithWorkingDir(dir.path().string());
  auto err = parser.LoadVariables(dir / "main.qd", {}, {});
  EXPECT_TRUE(err.message().starts_with("failed to load automatic variable files: failed to extract attributes "
                                        "from .qdvars file " +
                                        (dir / "b.auto.qdvars") + ": "))
      << err.message();
}

TEST_F(ProjectTest, EmptyAndMissingPaths) {
  Parser parser = NewParser();
  // An empty path loads nothing and still leaves var, local, data and output as empty objects.
  ASSERT_FALSE(parser.LoadVariables("", {}, {}));
  auto ctx = parser.getFullEvaluationContext();
  for (const char* root : {"var", "local", "data", "output"}) {
    ASSERT_NE(ctx.FindVariable(root), nullptr) << root;
    EXPECT_TRUE(ctx.FindVariable(root)->RawEquals(V::EmptyObject())) << root;
  }
  EXPECT_EQ(ctx.FindVariable("module"), nullptr);

  auto missing = dir / "missing.qd";
  EXPECT_TRUE(parser.LoadVariables(missing, {}, {}).message().starts_with("failed to read config file: ")) << missing;
  // ParseFile reports the missing file itself, without the wrapping LoadVariables adds.
  EXPECT_EQ(parser.ParseFile(missing).error().message(), "file does not exist: " + missing);
}

TEST_F(ProjectTest, ParseFileReturnsTheFirstParse) {
  auto path = dir.Write("main.qd", "a = 1\n");
  Parser parser = NewParser();
  auto first = parser.ParseFile(path);
  ASSERT_TRUE(first.ok());
  dir.Write("main.qd", "b = 2\n");
  auto second = parser.ParseFile(path);
  ASSERT_TRUE(second.ok());
  // ParseFile keeps its first tree per path, so the rewritten file comes back as the old tree.
  EXPECT_EQ(second.value().get(), first.value().get());

  auto broken = dir.Write("broken.qd", "a = \n");
  EXPECT_TRUE(parser.ParseFile(broken).error().message().starts_with("failed to parse HCL file: "));
  dir.Write("broken.qd", "a = 1\n");
  // The failed parse is kept and fails again.
  EXPECT_TRUE(parser.ParseFile(broken).error().message().starts_with("failed to parse HCL file: "));
}

TEST_F(ProjectTest, DecodeTargets) {
  auto path = dir.Write("main.qd", "variable \"name\" {\n  default = \"app\"\n}\nlocals = {\n  n = 2\n}\n"
                                   "title = \"${upper(var.name)}-${local.n}\"\n");
  {
    Parser parser = NewParser();
    DecodeTarget target;
    // title is decoded as a string in the loaded context: upper("app") joined with local.n gives
    // "APP-2". The block entry asks for variable blocks labelled "name".
    target.Attributes = {{"title", true, cty::Type::String()}, {"locals", false, cty::Type::Dynamic()}};
    target.Blocks = {{"variable", {"name"}}};
    ASSERT_FALSE(parser.ParseConfigWithVariables(path, target, {}, {}));
    EXPECT_EQ(target.Values.at("title").AsString(), "APP-2");
    EXPECT_EQ(target.DecodedBlocks.size(), 1u);
  }
  {
    Parser parser = NewParser();
    DecodeTarget nothing;
    // An empty target fails on this file because its content is not expected, while the empty file
    // below decodes fine.
    auto err = parser.ParseConfigWithVariables(path, nothing, {}, {});
    EXPECT_TRUE(err.message().starts_with("failed to decode config: ")) << err.message();
  }
  {
    Parser parser = NewParser();
    DecodeTarget nothing;
    ASSERT_FALSE(parser.ParseConfigWithVariables(dir.Write("empty.qd", ""), nothing, {}, {}));
  }
  {
    Parser parser = NewParser();
    DecodeTarget nothing;
    auto err = parser.ParseConfigWithVariables(dir / "missing.qd", nothing, {}, {});
    // A missing file fails while loading the variables, before any decoding.
    EXPECT_TRUE(err.message().starts_with("failed to load variables: failed to read config file: ")) << err.message();
  }
}

TEST_F(ProjectTest, DuplicateLocalInOneFileStillFails) {
  // Two keys named a in one locals object fail even though their values differ.
  auto path = dir.Write("main.qd", "locals = {\n  a = upper(\"x\")\n  a = lower(\"x\")\n}\n");
  Parser parser = NewParser();
  EXPECT_EQ(parser.LoadVariables(path, {}, {}).message(),
            "failed to process local value a: local value a is already defined");
}

}  // namespace
}  // namespace quodra::hcl
