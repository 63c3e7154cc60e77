// `quodra new` through the real binary in a temporary directory.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/hcl/parser.h"
#include "providers/naming.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/registry_process.h"
#include "support/run_log_output.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ApplicationError;
using testing::WithoutRecords;

// Fixture for `quodra new`. The projects are expected under root_/work, where Read and Tree look.
class NewTest : public ::testing::Test {
 protected:
  // options_ is built from root_ in the initializer list. This relies on root_ being declared
  // before options_, since members are constructed in declaration order.
  NewTest() : options_(testing::PluginSandbox(root_, {})) {}

  // Copies the base options per run, so standard input given to one run does not carry over to
  // later ones.
  testing::RunResult Quodra(std::vector<std::string> args, const std::string& in = "") {
    testing::RunOptions o = options_;
    o.stdinText = in;
    return testing::RunQuodra(args, o);
  }
  fs::path Work() const { return root_.path() / "work"; }
  std::string Read(const std::string& name) const { return base::ReadFile((Work() / name).string()).value(); }

  // The regular files and the directories below the project, relative.
  std::set<std::string> Tree(const std::string& project, bool dirs) const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(Work() / project)) {
      // Comparing is_directory() with `dirs` splits the entries: true gives directories only,
      // false gives everything else.
      if (e.is_directory() == dirs) out.insert(fs::relative(e.path(), Work() / project).string());
    }
    return out;
  }

  testing::TempDir root_;
  testing::RunOptions options_;
};

TEST_F(NewTest, EachTemplateWritesItsFilesInCanonicalFormWithoutAPassword) {
  struct Case {
    std::string name;
    std::set<std::string> files;
    std::set<std::string> dirs;
  };
  // The expected files and directories for each template. "files" and its subdirectories hold no
  // files, so they appear only among the directories.
  const std::vector<Case> cases = {
      {"minimal", {"main.qd", ".qdvars", ".gitignore"}, {}},
      {"standard",
       {"providers.qd", "variables.qd", "main.qd", "outputs.qd", ".qdvars", ".gitignore"},
       {"files"}},
      {"data-platform",
       {"providers.qd", "variables.qd", "main.qd", "data/objects.qd", "data/classifications.qd", "data/policies.qd",
        "outputs.qd", ".qdvars", ".gitignore"},
       {"data", "files", "files/sql", "files/python", "files/configs"}},
      {"enterprise",
       {"providers.qd", "variables.qd", "main.qd", "data/objects.qd", "data/classifications.qd", "data/policies.qd",
        "modules/common/data-platform.qd", "environments/dev/dev.qdvars", "environments/staging/staging.qdvars",
        "environments/prod/prod.qdvars", "outputs.qd", ".qdvars", "README.md", ".gitignore"},
       {"data", "modules", "modules/common", "environments", "environments/dev", "environments/staging",
        "environments/prod", "files", "files/sql", "files/python", "files/configs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = "p-" + c.name;
    // Every template gets the same four providers, so each one must declare both password
    // variables.
    auto r = Quodra({"new", project, "-t", c.name, "--providers", "postgres,mysql,kafka,dagster"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(Tree(project, false), c.files);
    EXPECT_EQ(Tree(project, true), c.dirs);

    std::string providerText;
    for (const std::string& file : c.files) {
      const std::string text = Read(project + "/" + file);
      EXPECT_THAT(text, Not(HasSubstr("vqzmtwrk"))) << file;
      // Only .qd files are parsed; .qdvars, .gitignore and README.md are only checked for the
      // string above.
      if (file.size() < 3 || file.substr(file.size() - 3) != ".qd") continue;
      platform::hcl::Diagnostics diags;
      auto parsed = platform::hcl::ParseConfig(text, file, diags);
      EXPECT_FALSE(diags.HasErrors()) << file << ": " << diags.Text();
      // The password variables: declared once, sensitive, without a default.
      for (const auto& block : parsed->body().blocks) {
        if (block.type != "variable" || block.labels.size() != 1) continue;
        const std::string label(block.labels[0]);
        if (label != "postgres_password" && label != "mysql_password") continue;
        EXPECT_EQ(block.body->FindAttribute("default"), nullptr) << label;
        EXPECT_NE(block.body->FindAttribute("sensitive"), nullptr) << label;
        // The labels pile up across the whole project in set order of file names. The exact string
        // expected below means each variable is declared once in the project, postgres first.
        providerText += label + ";";
      }
      // Any file holding a provider block must take both passwords from the variables.
      if (text.find("provider \"") != std::string::npos) {
        EXPECT_THAT(text, HasSubstr("password = var.postgres_password"));
        EXPECT_THAT(text, HasSubstr("password = var.mysql_password"));
      }
    }
    EXPECT_EQ(providerText, "postgres_password;mysql_password;");

    testing::RunOptions inProject = options_;
    inProject.cwd = (Work() / project).string();
    // Runs inside the project directory, so `-r` checks the whole generated tree.
    auto check = testing::RunQuodra({"fmt", "--check", "-r"}, inProject);
    EXPECT_EQ(check.exitCode, 0) << check.out;
  }
}

TEST_F(NewTest, ProviderListsShapeTheBlocksAndTheSuccessText) {
  auto ordered = Quodra({"new", "ordered", "--providers", "mysql,postgres"});
  ASSERT_EQ(ordered.exitCode, 0) << ordered.out;
  const std::string main = Read("ordered/main.qd");
  // The order given in `--providers` decides the order of the provider and resource blocks.
  EXPECT_LT(main.find("provider \"mysql\""), main.find("provider \"postgres\""));
  EXPECT_LT(main.find("create \"mysql_table\""), main.find("create \"postgres_table\""));
  EXPECT_THAT(WithoutRecords(ordered.out), HasSubstr("   Providers: mysql, postgres\n"));

  // An unknown provider is not an error: the sections get a "No configuration needed" placeholder.
  auto unknown = Quodra({"new", "unknown", "--providers", "oracle"});
  ASSERT_EQ(unknown.exitCode, 0);
  const std::string none = Read("unknown/main.qd");
  EXPECT_THAT(none, HasSubstr("# Providers\n# No configuration needed\n# Variables"));
  EXPECT_THAT(none, HasSubstr("# Resources\n# No configuration needed\n# Outputs"));

  // An empty value is postgres in the files and nothing in the text.
  auto empty = Quodra({"new", "empty", "--providers="});
  ASSERT_EQ(empty.exitCode, 0);
  EXPECT_THAT(Read("empty/main.qd"), HasSubstr("provider \"postgres\""));
  EXPECT_THAT(WithoutRecords(empty.out), HasSubstr("   Providers: \n"));

  // A blank after a comma is part of the next name.
  auto blank = Quodra({"new", "blank", "--providers", "postgres, mysql"});
  ASSERT_EQ(blank.exitCode, 0);
  // " mysql" with its leading blank matches no provider, so no mysql block is written. The success
  // text still echoes it, giving two spaces after the comma.
  EXPECT_THAT(Read("blank/main.qd"), Not(HasSubstr("mysql")));
  EXPECT_THAT(WithoutRecords(blank.out), HasSubstr("   Providers: postgres,  mysql\n"));

  // With no `-t`, the template is minimal; the next steps begin by changing into the project.
  auto minimal = WithoutRecords(ordered.out);
  EXPECT_THAT(minimal, HasSubstr("\n✅ Quodra project created successfully!\n   Project: ordered\n   Template: minimal\n"));
  EXPECT_THAT(minimal, HasSubstr("   1. cd ordered\n"));
}

TEST_F(NewTest, DirectoryChecksForceAndRefusals) {
  fs::create_directory(Work() / "empty");
  // An empty existing directory is accepted without `--force`.
  EXPECT_EQ(Quodra({"new", "empty"}).exitCode, 0);

  fs::create_directory(Work() / "full");
  root_.Write("work/full/main.qd", "old");
  root_.Write("work/full/keep.txt", "mine");
  // A non-empty directory is refused and left as it was.
  auto refused = Quodra({"new", "full"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(ApplicationError(refused.out),
            "directory 'full' already exists and is not empty (use --force to overwrite)");
  EXPECT_EQ(Read("full/main.qd"), "old");

  // `--force` rewrites the template's files but keeps files the template does not write.
  auto forced = Quodra({"new", "full", "--force"});
  EXPECT_EQ(forced.exitCode, 0) << forced.out;
  EXPECT_THAT(Read("full/main.qd"), HasSubstr("provider \"postgres\""));
  EXPECT_EQ(Read("full/keep.txt"), "mine");

  // An unknown template fails before the project directory is created.
  auto badTemplate = Quodra({"new", "never", "-t", "huge"});
  EXPECT_EQ(badTemplate.exitCode, 1);
  EXPECT_EQ(ApplicationError(badTemplate.out), "failed to create project from template: template 'huge' not found");
  EXPECT_FALSE(fs::exists(Work() / "never"));

  auto noName = Quodra({"new"});
  EXPECT_EQ(noName.exitCode, 1);
  EXPECT_EQ(ApplicationError(noName.out),
            "project name is required. Use 'quodra new <project-name>' or 'quodra new --interactive'");

  // `--list-templates` wins over a project name and an unknown template. It exits 0 and creates
  // nothing, as checked after the loop.
  for (std::vector<std::string> args : {std::vector<std::string>{"new", "--list-templates"},
                                        std::vector<std::string>{"new", "x", "--list-templates", "-t", "nope"}}) {
    auto list = Quodra(args);
    EXPECT_EQ(list.exitCode, 0);
    const std::string text = WithoutRecords(list.out);
    EXPECT_EQ(text.rfind("📋 Available Quodra Project Templates\n" + std::string(36, '=') + "\n\n🏗️  minimal\n", 0), 0u)
        << text;
    EXPECT_THAT(text, HasSubstr("🏗️  enterprise\n   Full enterprise structure with environments, modules, and "
                                "complete governance\n   Creates: Full enterprise structure + modules/ + "
                                "environments/\n\nUsage Examples:\n"));
  }
  EXPECT_FALSE(fs::exists(Work() / "x"));
}

// A new project plans after `init` as it stands, with the SQLite plug-in
// installed from a registry under the provider name postgres; its password
// comes only from the variable.
TEST_F(NewTest, NewProjectPlansAfterInitWithThePasswordVariable) {
  // The registry serves the SQLite plug-in for this platform under the name postgres, the default
  // project's provider.
  testing::RegistryProcess registry(root_ / "registry");
  const std::string platform = providers::GetPlatform();
  auto up = registry.Upload("postgres", "1.0.0", platform,
                            base::ReadFile(testing::BuiltProgram("plugins/quodra-provider-sqlite")).value());
  registry.PublishVersion("postgres", "1.0.0", platform, up, up.checksum);
  ASSERT_EQ(Quodra({"new", "p"}).exitCode, 0);
  testing::RunOptions inProject = options_;
  inProject.cwd = (Work() / "p").string();
  // The registry address reaches `init` only through the environment of the runs inside the
  // project.
  inProject.env["QUODRA_SERVICES.REGISTRY.BASE_URL"] = registry.BaseURL();

  auto init = testing::RunQuodra({"init"}, inProject);
  ASSERT_EQ(init.exitCode, 0) << init.out << init.err;
  EXPECT_THAT(WithoutRecords(init.out), HasSubstr("✅ Installed postgres successfully\n"));
  EXPECT_TRUE(fs::exists(Work() / "p/.quodra/providers/quodra/postgres/1.0.0" / platform / "quodra-provider-postgres"));

  // Without a value for the password variable, plan fails and names it.
  auto missing = testing::RunQuodra({"plan", "-c", "main.qd"}, inProject);
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(ApplicationError(missing.out), HasSubstr("variable 'postgres_password' is required"));

  // The value comes from a QUODRA_VAR_ variable, and it must not appear in any output.
  inProject.env["QUODRA_VAR_postgres_password"] = "from-the-environment";
  auto planned = testing::RunQuodra({"plan", "-c", "main.qd"}, inProject);
  EXPECT_EQ(planned.exitCode, 0) << planned.out << planned.err;
  EXPECT_THAT(WithoutRecords(planned.out), HasSubstr("+ TABLE.users_dev (CREATE"));
  EXPECT_THAT(planned.out + planned.err, Not(HasSubstr("from-the-environment")));
}

TEST_F(NewTest, WizardOnStandardInput) {
  // In interactive mode, the name and `-t` on the command line are ignored. The answers give the
  // name "wiz", then blank lines select the minimal template and the postgres provider.
  auto defaults = Quodra({"new", "--interactive", "ignored-name", "-t", "enterprise"}, "wiz\n\n\n");
  ASSERT_EQ(defaults.exitCode, 0) << defaults.out;
  const std::string text = WithoutRecords(defaults.out);
  EXPECT_THAT(text, HasSubstr("Project name: \nAvailable templates:\n  1. minimal - Single main.qd file - perfect "
                              "for simple projects\n"));
  EXPECT_THAT(text, HasSubstr("   Template: minimal\n   Providers: postgres\n"));
  EXPECT_THAT(text, Not(HasSubstr("Environments")));
  EXPECT_TRUE(fs::exists(Work() / "wiz/main.qd"));
  EXPECT_FALSE(fs::exists(Work() / "ignored-name"));

  // Answer 4 selects enterprise. The provider answer " kafka , " is echoed as "kafka, ", and the
  // blank environments answer keeps dev,staging,prod.
  auto enterprise = Quodra({"new", "--interactive"}, "corp\n4\n kafka , \n\n");
  ASSERT_EQ(enterprise.exitCode, 0) << enterprise.out;
  const std::string corp = WithoutRecords(enterprise.out);
  EXPECT_THAT(corp, HasSubstr("\nEnvironments (comma-separated) [dev,staging,prod]: "));
  EXPECT_THAT(corp, HasSubstr("   Providers: kafka, \n"));
  EXPECT_THAT(corp, HasSubstr("   ├── dev/\n   ├── staging/\n   ├── prod/\n   README.md"));
  EXPECT_THAT(Read("corp/providers.qd"), HasSubstr("provider \"kafka\""));

  // An answer of 0, 5 or a non-number is refused with the same message.
  for (const char* answer : {"0", "5", "x"}) {
    auto bad = Quodra({"new", "--interactive"}, std::string("b\n") + answer + "\n\n");
    EXPECT_EQ(bad.exitCode, 1) << answer;
    EXPECT_EQ(ApplicationError(bad.out), "invalid template selection. Please choose 1-4") << answer;
  }

  struct Cut {
    std::string input;
    std::string prefix;
  };
  // Each input stops partway through an answer. The error prefix names the prompt whose read
  // failed.
  for (const Cut& c : std::vector<Cut>{{"half", "failed to read project name: "},
                                       {"n\n", "failed to read template selection: "},
                                       {"n\n2\npostgres", "failed to read provider types: "},
                                       {"n\n4\n\nde", "failed to read environments: "}}) {
    auto cut = Quodra({"new", "--interactive"}, c.input);
    EXPECT_EQ(cut.exitCode, 1) << c.input;
    EXPECT_EQ(ApplicationError(cut.out).rfind(c.prefix, 0), 0u) << ApplicationError(cut.out);
  }
  // No cut-short run leaves a project behind.
  EXPECT_FALSE(fs::exists(Work() / "n"));
}

}  // namespace
}  // namespace quodra
