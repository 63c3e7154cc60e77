/*
 * Exercises the module manager from source strings to evaluated module outputs. It covers sorting
 * sources into local, git and registry kinds, splitting git sources into URL, subdirectory and
 * ref, rejecting bad module blocks and sources, picking a module's main file, the file-type checks
 * on module files and the JSON form of a source. Most cases build a manager over a temporary
 * directory, call ParseModules on root text and then LoadModule by name, in that order. The later
 * tests run the whole Parser pipeline instead, where module inputs are checked against the
 * module's declared variables and module outputs feed the root's outputs.
 */
#include "hcl/module_manager.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "hcl/parser.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace quodra::hcl {
namespace {

namespace fs = std::filesystem;
using base::Error;

// An Error that tests false means success, which becomes the empty string. That lets every result
// go through starts_with or find, so a success fails a non-empty prefix check with a readable
// message.
std::string Message(const Error& err) { return err ? err.message() : ""; }

// Writes `name` into the module directory "m" of `dir`.
void WriteModule(const testing::TempDir& dir, const std::string& name, const std::string& content) {
  // Write is given the nested path "m/<name>", so the directory has to exist first.
  // create_directories does nothing when "m" is already there, so writing several files into one
  // module is fine.
  fs::create_directories(dir.path() / "m");
  dir.Write("m/" + name, content);
}

TEST(ModuleManagerTest, ClassifiesAndSplitsSources) {
  struct Case {
    std::string source;
    std::string type;
  };
  // A leading "./", "../" or "/" makes a source local. A "git::" prefix, a ".github" path part or
  // a ".git" suffix makes it git. Any other slash path of two or three parts counts as registry,
  // even though both registry forms fail later when the source is resolved.
  const Case types[] = {
      {"./net", "local"},           {"../net", "local"},          {"/opt/net", "local"},
      {"git::https://h/r", "git"},  {"modules/.github/net", "git"}, {"https://h/r.git", "git"},
      {"acme/net/aws", "registry"}, {"acme/net", "registry"},
  };
  for (const auto& c : types) EXPECT_EQ(detectSourceType(c.source), c.type) << c.source;

  struct Split {
    std::string source;
    GitSource want;
  };
  // Per these cases, "//" after a ".git" repository starts the subdirectory, "?ref=" gives the ref
  // and a "#" fragment is dropped. A URL with no ".git" keeps every "//" and has no subdirectory.
  // Credentials are stripped: ssh keeps only the user name, https drops user and password, and
  // "git::" is removed from an scp-style address.
  const Split splits[] = {
      {"git::https://h/r.git?ref=v1", {"https://h/r.git", "", "v1"}},
      {"https://h:8443/r.git//modules/net?ref=feature/x#frag", {"https://h:8443/r.git", "modules/net", "feature/x"}},
      {"https://h/a//b//c", {"https://h/a//b//c", "", ""}},
      {"ssh://deploy:secret@h/r.git", {"ssh://deploy@h/r.git", "", ""}},
      {"https://user:pw@h/r.git", {"https://h/r.git", "", ""}},
      {"git::git@h:org/r.git", {"git@h:org/r.git", "", ""}},
  };
  // Each field is compared on its own so a failure names both the field and the source string.
  for (const auto& c : splits) {
    GitSource got = parseGitSource(c.source);
    EXPECT_EQ(got.URL, c.want.URL) << c.source;
    EXPECT_EQ(got.Subdir, c.want.Subdir) << c.source;
    EXPECT_EQ(got.Ref, c.want.Ref) << c.source;
  }
  // SHA-256 of "https://h/r.git:" (an empty ref keeps the colon).
  EXPECT_EQ(generateCacheKey("https://h/r.git", ""), "91454738de897ab6");
}

// Each case parses one root block and loads module "a" only if parsing succeeded. Only a prefix is
// expected because decoder diagnostics follow it. A missing source fails decoding, while an empty
// string fails the later required check. An absolute path is looked up under the manager's
// directory. "./" resolves to that directory itself, which has no main file.
TEST(ModuleManagerTest, RefusesBadBlocksAndSources) {
  testing::TempDir dir;
  struct Case {
    std::string text;
    std::string error;  // prefix of the ParseModules or LoadModule error
  };
  const Case cases[] = {
      {R"(module "a" {})", "failed to decode module a: "},
      {R"(module "a" { source = "" })", "module a: source is required"},
      {R"(module "a" { source = var.where })", "failed to decode module a: "},
      {R"(module "a" {
  source = "./x"
  inner {}
})", "failed to decode module a: "},
      {R"(module { source = "./x" })", "failed to extract module blocks: "},
      {R"(module "a" { source = "acme/net" })",
       "failed to resolve source for module a: invalid registry source format: acme/net (expected: "
       "namespace/name/provider)"},
      {R"(module "a" { source = "acme/net/aws" })",
       "failed to resolve source for module a: registry module sources are not supported: acme/net/aws"},
      {R"(module "a" { source = "/opt/net" })",
       "failed to resolve source for module a: local module path does not exist: " + (dir / "opt/net")},
      {R"(module "a" { source = "./" })",
       "failed to load config for module a: no main configuration file found in " + dir.path().string()},
  };
  for (const auto& c : cases) {
    // A fresh manager per case keeps the module "a" of one case out of the next.
    auto m = NewModuleManager(dir.path().string());
    Error err = m->ParseModules(dir / "main.qd", c.text);
    if (!err) err = m->LoadModule(base::Context::Background(), "a");
    EXPECT_TRUE(Message(err).starts_with(c.error)) << c.text << "\n" << Message(err);
  }
}

// The main file of a module directory: main.qd, main.hcl, module.qd,
// module.hcl, the first present.
TEST(ModuleManagerTest, FindsTheMainFileInOrder) {
  const std::vector<std::string> names{"main.qd", "main.hcl", "module.qd", "module.hcl"};
  // Each round writes only the names from index first onward, so names[first] is the earliest file
  // present and must be taken as main. For example, first = 2 writes module.qd and module.hcl, and
  // output from_2 must appear.
  for (std::size_t first = 0; first < names.size(); ++first) {
    testing::TempDir dir;
    for (std::size_t i = first; i < names.size(); ++i) {
      // Each file declares its own output from_i, so the loaded outputs show which files were
      // read.
      WriteModule(dir, "" + names[i], "output \"from_" + std::to_string(i) + "\" { value = " + std::to_string(i) + " }\n");
    }
    auto m = NewModuleManager(dir.path().string());
    ASSERT_FALSE(m->ParseModules("main.qd", R"(module "a" { source = "./m" })"));
    ASSERT_FALSE(m->LoadModule(base::Context::Background(), "a"));
    const auto& outputs = m->Configs().at("a").Outputs;
    EXPECT_TRUE(outputs.contains("from_" + std::to_string(first))) << names[first];
    // main.qd and main.hcl are never merged as additional files.
    EXPECT_EQ(outputs.contains("from_1"), first == 1) << names[first];
  }
}

// Every file of a module is read once as a regular file of bounded size
// inside the module: a device, a FIFO, or a link leading out of the module
// fails the load naming the file, at once.
TEST(ModuleManagerTest, ModuleFilesMustBeRegularFilesInsideTheModule) {
  // plant puts the offending file in place before the load, and error is a substring the load's
  // message must contain.
  struct Case {
    std::string what;
    std::function<void(const testing::TempDir&)> plant;
    std::string error;
  };
  const Case cases[] = {
      {"main file linked to a device",
       [](const testing::TempDir& d) { fs::create_symlink("/dev/zero", d.path() / "m/main.qd"); },
       "m/main.qd is not a regular file"},
      {"main file a FIFO", [](const testing::TempDir& d) { ::mkfifo((d.path() / "m/main.qd").c_str(), 0644); },
       "m/main.qd is not a regular file"},
      {"additional file linked out of the module",
       [](const testing::TempDir& d) {
         // The main file here is a regular file, so the failure must come from extra.qd. That file
         // links to secret.qd in the directory above the module.
         d.Write("m/main.qd", "output \"x\" { value = 1 }\n");
         d.Write("secret.qd", "output \"y\" { value = 2 }\n");
         fs::create_symlink(d.path() / "secret.qd", d.path() / "m/extra.qd");
       },
       "outside"},
      {"main file linked to /proc",
       [](const testing::TempDir& d) { fs::create_symlink("/proc/self/environ", d.path() / "m/main.qd"); },
       "m/main.qd is not a regular file"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    // The module directory is created before plant because the symlink and FIFO calls need their
    // parent to exist.
    fs::create_directories(dir.path() / "m");
    c.plant(dir);
    auto m = NewModuleManager(dir.path().string());
    ASSERT_FALSE(m->ParseModules("main.qd", R"(module "a" { source = "./m" })"));
    Error err = m->LoadModule(base::Context::Background(), "a");
    // A substring match is used because the message carries the full path ahead of "m/main.qd".
    EXPECT_NE(Message(err).find(c.error), std::string::npos) << c.what << ": " << Message(err);
  }
}

TEST(ModuleManagerTest, LoadsTheFixtureModule) {
  // The manager is rooted at the fixture project so "./modules/net" resolves inside the source
  // tree.
  auto m = NewModuleManager(testing::SourceDir() + "/tests/fixtures/modules/project");
  ASSERT_FALSE(m->ParseModules("main.qd", R"(module "net" { source = "./modules/net" })"));
  ASSERT_FALSE(m->LoadModule(base::Context::Background(), "net"));
  const ModuleConfig& c = m->Configs().at("net");
  EXPECT_EQ(c.Source.Type, "local");
  EXPECT_EQ(c.Variables.size(), 3u);
  EXPECT_EQ(c.Variables.at("names").Validation.size(), 1u);
  ASSERT_EQ(c.Providers.size(), 1u);  // the additional file's provider is not taken
  EXPECT_EQ(c.Providers[0].Type, "postgres");
  EXPECT_EQ(c.Providers[0].Alias, "replica");
  ASSERT_EQ(c.Resources.size(), 2u);
  EXPECT_EQ(c.Resources[0].Address, "table.users");
  EXPECT_EQ(c.Resources[1].Address, "schema.app");
  EXPECT_TRUE(c.Resources[0].Config.at("name").ends_with("modules/net/main.qd:27,3-17"))
      << c.Resources[0].Config.at("name");
  EXPECT_TRUE(c.Outputs.contains("first_name"));  // merged; broken.hcl skipped
}

TEST(ModuleManagerTest, SerialisesSources) {
  ModuleSource local;
  local.Type = "local";
  local.OriginalSource = "./net";
  local.ResolvedPath = "p/net";
  local.CacheKey = "local:p/net";
  // Unix time zero serialises as "1970-01-01T00:00:00Z".
  local.LastFetched = base::Time::FromUnix(0);
  EXPECT_EQ(ModuleSourceJSON(local),
            R"({"type":"local","original_source":"./net","resolved_path":"p/net","cache_key":"local:p/net",)"
            R"("last_fetched":"1970-01-01T00:00:00Z"})");
  ModuleSource git = local;
  git.Type = "git";
  git.Ref = "v<1>";
  git.Metadata = {{"git_url", "u"}, {"commit_hash", "c"}};
  // The local form has no "ref" or "metadata" keys because its Ref and Metadata are empty. Here
  // both appear, with metadata keys sorted even though git_url was given first.
  EXPECT_EQ(ModuleSourceJSON(git),
            R"({"type":"git","original_source":"./net","resolved_path":"p/net","ref":"v\u003c1\u003e",)"
            R"("cache_key":"local:p/net","last_fetched":"1970-01-01T00:00:00Z",)"
            R"("metadata":{"commit_hash":"c","git_url":"u"}})");
}

TEST(ModuleManagerTest, ModuleFilesOutsideTheSchemaFail) {
  // Each text is valid HCL outside the module schema: a top-level attribute, an unknown block
  // type, and a resource with one label. All three fail at content extraction, inside the "failed
  // to load config" wrapping.
  const std::string cases[] = {
      "name = \"x\"\n",
      "table \"t\" {}\n",
      "resource \"only_type\" {}\n",
  };
  for (const auto& text : cases) {
    testing::TempDir dir;
    WriteModule(dir, "main.qd", text);
    auto m = NewModuleManager(dir.path().string());
    ASSERT_FALSE(m->ParseModules("main.qd", R"(module "a" { source = "./m" })"));
    EXPECT_TRUE(Message(m->LoadModule(base::Context::Background(), "a"))
                    .starts_with("failed to load config for module a: failed to load module configuration: "
                                 "failed to extract module content: "))
        << text;
  }
}

// The whole pipeline: the root's outputs read the module's outputs, the
// module gets a list and a map evaluated in the root's context and keeps
// its own default for the input it is not given.
TEST(ModuleManagerTest, RootOutputsReadModuleOutputs) {
  std::string root = testing::SourceDir() + "/tests/fixtures/modules/project";
  Parser p = NewParserWithWorkingDir(root);
  // The fixture's prefix variable gets "web" from the command-line values; no variable files are
  // passed.
  ASSERT_FALSE(p.LoadVariables(root + "/main.qd", {}, {{"prefix", "web"}}));
  const auto& outputs = p.outputManager().Outputs();
  EXPECT_EQ(outputs.at("summary").EvaluatedValue->AsString(), "web,db/prod/eu");
  EXPECT_EQ(outputs.at("first").EvaluatedValue->AsString(), "web");
  // Once a module is loaded the full context gains a "module" root. The project in parser_test has
  // no module blocks and lacks that root.
  const auto* module = p.getFullEvaluationContext().FindVariable("module");
  ASSERT_NE(module, nullptr);
}

TEST(ModuleManagerTest, InputsAreCheckedAgainstTheDeclarations) {
  // n has no default. opt defaults to ["d"] and must stay under three elements, and the output
  // joins both as "n:opt...".
  const std::string module = R"(
variable "n" { type = number }
variable "opt" {
  type    = list(string)
  default = ["d"]
  validation {
    condition     = length(var.opt) < 3
    error_message = "too many"
  }
}
output "x" { value = "${var.n}:${join(",", var.opt)}" }
)";
  struct Case {
    std::string inputs;
    std::string want;  // the output, or the start of the error
  };
  // "2" converts to the number 2. var.root is evaluated in the root's context and gives "r", so
  // the output is "2:a,r". The remaining cases cover a missing n, an undeclared input, a list
  // given for a number, three elements against the length check, and a root reference that fails
  // to evaluate.
  const Case cases[] = {
      {"n = 1", "1:d"},
      {"n = \"2\"\n opt = [\"a\", var.root]", "2:a,r"},
      {"", "failed to evaluate modules: failed to evaluate module a: module a: variable n has no default and no "
           "input was given"},
      {"n = 1\n extra = 2", "failed to evaluate modules: failed to evaluate module a: module a: input extra is not a "
                            "declared variable of the module"},
      {"n = [1]", "failed to evaluate modules: failed to evaluate module a: module a: invalid value for variable n: "},
      {"n = 1\n opt = [\"a\", \"b\", \"c\"]",
       "failed to evaluate modules: failed to evaluate module a: module a: validation failed for variable opt: too many"},
      {"n = local.missing", "failed to evaluate modules: failed to evaluate module a: module a: failed to evaluate "
                            "input n: "},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    WriteModule(dir, "main.qd", module);
    // The root declares root with default "r", calls module "a" with the case's inputs and exposes
    // module.a.x as its own output x.
    std::string main = dir.Write("main.qd", "variable \"root\" { default = \"r\" }\nmodule \"a\" {\n source = \"./m\"\n " +
                                                c.inputs + "\n}\noutput \"x\" { value = module.a.x }\n");
    Parser p = NewParserWithWorkingDir(dir.path().string());
    Error err = p.LoadVariables(main, {}, {});
    // A failing load is matched by prefix and a successful one by the output's exact text, so want
    // holds whichever the case expects.
    if (err) {
      EXPECT_TRUE(Message(err).starts_with(c.want)) << c.inputs << "\n" << Message(err);
    } else {
      EXPECT_EQ(p.outputManager().Outputs().at("x").EvaluatedValue->AsString(), c.want) << c.inputs;
    }
  }
}

TEST(ModuleManagerTest, ModulesDoNotSeeTheCallersVariablesOrLocals) {
  // The module's output refers to the caller's var or local root, which the module's own context
  // lacks, so evaluating that output fails.
  for (const std::string ref : {"var.root", "local.l"}) {
    testing::TempDir dir;
    WriteModule(dir, "main.qd", "output \"x\" { value = " + ref + " }\n");
    std::string main = dir.Write("main.qd", R"(variable "root" { default = "r" }
locals = { l = "l" }
module "a" { source = "./m" }
)");
    Parser p = NewParserWithWorkingDir(dir.path().string());
    Error err = p.LoadVariables(main, {}, {});
    EXPECT_NE(Message(err).find("failed to evaluate output expression"), std::string::npos) << ref << Message(err);
  }
}

// A module whose source is the project itself loads the project's file
// once, as a module; its own module blocks are recorded, not loaded again.
TEST(ModuleManagerTest, SelfSourcedModuleLoadsOnce) {
  testing::TempDir dir;
  std::string main = dir.Write("main.qd", R"(
variable "v" { default = "root" }
module "self" {
  source = "./"
  v      = "inner"
}
output "x" { value = var.v }
)");
  Parser p = NewParserWithWorkingDir(dir.path().string());
  ASSERT_FALSE(p.LoadVariables(main, {}, {}));
  auto* stage = p.moduleStage();
  ASSERT_NE(stage, nullptr);
  // dynamic_cast on a reference throws if the stage is not a ModuleManager, which ends the test as
  // a failure.
  const auto& manager = dynamic_cast<const ModuleManager&>(*stage);
  EXPECT_EQ(manager.Configs().size(), 1u);
  // The module's own "self" block is recorded as a child but not loaded again, which is why
  // Configs holds one entry.
  EXPECT_EQ(manager.Configs().at("self").ChildModules.size(), 1u);
  // Inside the module v is the input "inner", while the root's output keeps the root's default.
  EXPECT_EQ(manager.Modules().at("self").Outputs.at("x").AsString(), "inner");
  EXPECT_EQ(p.outputManager().Outputs().at("x").EvaluatedValue->AsString(), "root");
}

}  // namespace
}  // namespace quodra::hcl
