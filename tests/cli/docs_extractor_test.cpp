// Reading documentation records off small command trees.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/docs/metadata.h"

namespace quodra::cli::docs {
namespace {

using platform::cli::Command;
using ::testing::ElementsAre;

std::unique_ptr<Command> Runnable(std::string use) {
  auto c = std::make_unique<Command>(std::move(use));
  c->Run = [](Command&, const std::vector<std::string>&) -> base::Error { return {}; };
  return c;
}

TEST(DocsExtractorTest, AnnotationsAreReadByTheirForms) {
  auto cmd = Runnable("sync [target]");
  cmd->Annotations = {
      {"category", "ops"},
      {"tags", ""},  // one empty tag
      {"experimental", "True"},  // only exactly "true" counts
      {"requires_project", "true"},
      {"safe_mode", "yes"},
      {"see_also", "quodra a , quodra b,,"},
      {"notes", " first | | last "},
      {"warnings", "only"},
      {"deprecated", "use other"},
  };
  auto m = CommandMetadataExtractor{}.ExtractMetadata(cmd.get());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->name, "sync");
  EXPECT_EQ(m->use, "sync [target]");
  EXPECT_EQ(m->category, "ops");
  EXPECT_THAT(m->tags, ElementsAre(""));
  EXPECT_FALSE(m->experimental_api);
  EXPECT_TRUE(m->requires_project);
  EXPECT_FALSE(m->safe_mode);
  EXPECT_THAT(m->see_also, ElementsAre("quodra a", "quodra b", "", ""));
  EXPECT_THAT(m->notes, ElementsAre("first", "", "last"));
  EXPECT_THAT(m->warnings, ElementsAre("only"));
  EXPECT_EQ(m->deprecated, "use other");
  EXPECT_TRUE(m->prerequisites.empty());
  EXPECT_TRUE(m->is_runnable);
  EXPECT_FALSE(m->has_subcommands);
  EXPECT_EQ(m->path, "sync");

  cmd->Annotations["experimental"] = "true";
  m = CommandMetadataExtractor{}.ExtractMetadata(cmd.get());
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->experimental_api);
}

TEST(DocsExtractorTest, FlagsInNameOrderWithTheirMarks) {
  auto cmd = Runnable("gen");
  std::string s;
  cmd->Flags().StringVar(&s, "package", "p", "", "package name").MarkRequired();
  cmd->Flags().StringVar(&s, "name", "", "", "Required: the application name");
  cmd->Flags().IntVar(nullptr, "count", "c", 3, "how many");
  cmd->Flags().BoolVar(nullptr, "secret", "", false, "internal switch").Hide();
  cmd->Flags().StringVar(&s, "mode", "", "fast", "mode").Deprecate("use --speed");
  cmd->PersistentFlags().StringSliceVar(nullptr, "tag", "", {"a", "b"}, "tags");
  cmd->Annotations = {{"flag_package_env", "GEN_PACKAGE"}, {"flag_mode_values", "fast, slow"}};

  auto m = CommandMetadataExtractor{}.ExtractMetadata(cmd.get());
  ASSERT_TRUE(m.ok());
  struct Want {
    std::string name, shorthand, type, def;
    bool required;
  };
  const std::vector<Want> want = {
      {"count", "c", "int", "3", false},
      {"name", "", "string", "", true},
      {"package", "p", "string", "", true},
      {"tag", "", "stringSlice", "[a,b]", false},
  };
  ASSERT_EQ(m->flags.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const FlagMetadata& f = m->flags[i];
    EXPECT_EQ(f.name, want[i].name);
    EXPECT_EQ(f.shorthand, want[i].shorthand) << f.name;
    EXPECT_EQ(f.type, want[i].type) << f.name;
    EXPECT_EQ(f.default_value, want[i].def) << f.name;
    EXPECT_EQ(f.required, want[i].required) << f.name;
    EXPECT_FALSE(f.hidden) << f.name;
  }
  EXPECT_EQ(m->flags[2].env_var, "GEN_PACKAGE");
  EXPECT_EQ(m->flags[2].usage, "package name");

  // A deprecated flag is hidden too.
  CommandMetadataExtractor withHidden;
  WithHiddenCommands()(withHidden);
  m = withHidden.ExtractMetadata(cmd.get());
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->flags.size(), 6u);
  const FlagMetadata& mode = m->flags[1];
  EXPECT_EQ(mode.name, "mode");
  EXPECT_TRUE(mode.hidden);
  EXPECT_EQ(mode.deprecated, "use --speed");
  EXPECT_THAT(mode.valid_values, ElementsAre("fast", "slow"));
  EXPECT_EQ(m->flags[4].name, "secret");
  EXPECT_TRUE(m->flags[4].hidden);
}

TEST(DocsExtractorTest, ExamplesParsedPerBlock) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;  // command, description
  };
  const std::vector<Case> cases = {
      // The comment names the command: no description.
      {"version", "# Show documentation version info\nquodra docs version", {{"quodra docs version", ""}}},
      {"version", "  # Print the build\n  quodra version\n\n  quodra version --detailed\n",
       {{"quodra version", "Print the build"}, {"quodra version --detailed", ""}}},
      // A lone comment line is its own command line.
      {"run", "# just a note", {{"# just a note", "just a note"}}},
      // The description may come from a later line; the name test is case-sensitive.
      {"run", "quodra run\n# Runs everything", {{"quodra run", "Runs everything"}}},
      {"run", "# about run\n# second note\nquodra run", {{"# second note", "second note"}}},
      {"run", "a\n\n\n\nb", {{"a", ""}, {"b", ""}}},
      {"run", " \n\n\t", {}},
  };
  for (const Case& c : cases) {
    auto cmd = Runnable(c.name);
    cmd->Example = c.text;
    auto m = CommandMetadataExtractor{}.ExtractMetadata(cmd.get());
    ASSERT_TRUE(m.ok());
    std::vector<std::pair<std::string, std::string>> got;
    for (const UsageExample& e : m->usage_examples) {
      got.emplace_back(e.command, e.description);
      EXPECT_EQ(e.title, "Example usage of " + c.name);
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(DocsExtractorTest, SubtreeInNameOrderHiddenOnlyOnRequest) {
  Command root("app");
  root.AddCommand(Runnable("zeta"));
  Command* alpha = root.AddCommand(std::make_unique<Command>("alpha"));
  alpha->AddCommand(Runnable("inner"));
  root.AddCommand(Runnable("ghost"))->Hidden = true;

  auto m = CommandMetadataExtractor{}.ExtractMetadata(&root);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->subcommands.size(), 2u);
  EXPECT_EQ(m->subcommands[0].path, "app alpha");
  EXPECT_FALSE(m->subcommands[0].is_runnable);
  ASSERT_EQ(m->subcommands[0].subcommands.size(), 1u);
  EXPECT_EQ(m->subcommands[0].subcommands[0].path, "app alpha inner");
  EXPECT_EQ(m->subcommands[1].path, "app zeta");

  CommandMetadataExtractor withHidden;
  withHidden.includeHidden = true;
  m = withHidden.ExtractMetadata(&root);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->subcommands.size(), 3u);
  EXPECT_EQ(m->subcommands[1].name, "ghost");

  auto missing = CommandMetadataExtractor{}.ExtractMetadata(nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "command cannot be nil");
}

TEST(DocsExtractorTest, RecordRules) {
  auto cmd = Runnable("deploy");
  cmd->Example = "quodra deploy now\n\nquodra ship it";
  auto m = CommandMetadataExtractor{}.ExtractMetadata(cmd.get());
  ASSERT_TRUE(m.ok());

  const auto types = [](const std::vector<ValidationIssue>& issues) {
    std::vector<std::string> out;
    for (const auto& i : issues) out.push_back(i.type + "/" + i.severity + "/" + i.command_path + "/" + i.message);
    return out;
  };
  EXPECT_THAT(types(CommandMetadataExtractor{}.ValidateMetadata(*m)),
              ElementsAre("missing_short_description/warning/deploy/Command is missing short description",
                          "missing_long_description/info/deploy/Runnable command is missing long description"));
  CommandMetadataExtractor checking;
  WithExampleValidation()(checking);
  EXPECT_THAT(types(checking.ValidateMetadata(*m)),
              ElementsAre("missing_short_description/warning/deploy/Command is missing short description",
                          "missing_long_description/info/deploy/Runnable command is missing long description",
                          "invalid_example/error/deploy/Example command 'quodra ship it' does not include "
                          "command name 'deploy'"));

  // White space only yields no usage example: a runnable command then
  // lacks examples; a group does not.
  cmd->Short = "s";
  cmd->Long = "l";
  cmd->Example = "  \n ";
  m = CommandMetadataExtractor{}.ExtractMetadata(cmd.get());
  ASSERT_TRUE(m.ok());
  EXPECT_THAT(types(checking.ValidateMetadata(*m)),
              ElementsAre("missing_examples/warning/deploy/Runnable command has no usage examples"));
  cmd->Run = nullptr;
  m = CommandMetadataExtractor{}.ExtractMetadata(cmd.get());
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(checking.ValidateMetadata(*m).empty());
}

}  // namespace
}  // namespace quodra::cli::docs
