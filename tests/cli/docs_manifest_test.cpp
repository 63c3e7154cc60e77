// The documentation manifest of small command trees: the command map and
// categories, statistics, the ten validation rules, the JSON files and the
// Markdown summary.
#include <time.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "cli/docs/manifest.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quodra::cli::docs {
namespace {

namespace fs = std::filesystem;
using platform::cli::Command;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Gives the command a Run that succeeds, which makes the manifest count it as runnable; only
// runnable commands are held to the long-description and example rules, so a plain Command such as
// "group" escapes them.
std::unique_ptr<Command> Runnable(std::string use) {
  auto c = std::make_unique<Command>(std::move(use));
  c->Run = [](Command&, const std::vector<std::string>&) -> base::Error { return {}; };
  return c;
}

// tool (group), build (dev, one flag, one example), check (qa, no texts),
// group > leaf (dev, two examples).
std::unique_ptr<Command> SmallTree() {
  // The root has no Run and no category, and its Long holds '<', '>' and '&' so the JSON test can
  // check their escaping; its Short and Long reappear verbatim in the Markdown summary.
  auto root = std::make_unique<Command>("tool");
  root->Short = "A tool";
  root->Long = "Tool <long> & more";
  auto build = Runnable("build [dir]");
  build->Short = "Build it";
  build->Long = "Builds.";
  build->Example = "tool build .";
  build->Annotations = {{"category", "dev"}};
  // A null destination pointer is enough here; this is the tree's only flag, giving total_flags of
  // 1.
  build->Flags().BoolVar(nullptr, "fast", "f", false, "go fast");
  root->AddCommand(std::move(build));
  auto check = Runnable("check");
  check->Annotations = {{"category", "qa"}};
  root->AddCommand(std::move(check));
  auto group = std::make_unique<Command>("group");
  group->Short = "Group";
  auto leaf = Runnable("leaf");
  leaf->Short = "Leaf";
  leaf->Long = "Leaf.";
  // The statistics expect three examples in all, one from build and two from this text, so the
  // comment line and the blank line add none.
  leaf->Example = "# Run the leaf\ntool group leaf\n\ntool group leaf -x";
  leaf->Annotations = {{"category", "dev"}};
  group->AddCommand(std::move(leaf));
  root->AddCommand(std::move(group));
  return root;
}

// A zone three hours east of UTC for the test's lifetime, so that offsets
// and local times show.
class FixedZone {
 public:
  // TZ is set first and tzset then makes the C library re-read it, so local-time conversions in
  // the generator see the +3 hour zone.
  FixedZone() : env_(std::make_unique<testing::ScopedEnv>("TZ", "QQQ-3")) { ::tzset(); }
  // Resetting env_ first restores the previous TZ, and only then does tzset reload it; with the
  // order reversed the test zone would stay in force for later tests.
  ~FixedZone() {
    env_.reset();
    ::tzset();
  }

 private:
  // Held by pointer so the destructor can end it before its own tzset call; a plain member would
  // be destroyed only after the destructor body has run.
  std::unique_ptr<testing::ScopedEnv> env_;
};

// Returns the command keys in the map's iteration order, which the expectations show to be sorted,
// e.g. "tool group" before "tool group leaf".
std::vector<std::string> Keys(const DocumentationManifest& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.commands) keys.push_back(k);
  return keys;
}

// Flattens each issue to type|severity|path|message so a whole list compares in one matcher;
// manifest-wide issues have an empty path and show as "error||...".
std::vector<std::string> Describe(const std::vector<ValidationIssue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.type + "|" + i.severity + "|" + i.command_path + "|" + i.message);
  return out;
}

TEST(DocsManifestTest, CommandMapCategoriesAndStatistics) {
  auto root = SmallTree();
  // Only the first field surfaces here, as quodra_version, while version stays the manifest
  // format's own "1.0.0".
  const VersionInfo info{"1.4.2", "abc", "2026-01-01", "7", "g++", "linux/amd64"};
  auto m = NewManifestGenerator(&info).GenerateManifest(root.get());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->version, "1.0.0");
  EXPECT_EQ(m->quodra_version, "1.4.2");
  // Keys are the names joined by spaces from the root, so the use string's "[dir]" never appears
  // in "tool build".
  EXPECT_THAT(Keys(*m), ElementsAre("tool", "tool build", "tool check", "tool group", "tool group leaf"));
  EXPECT_THAT(m->categories["dev"], ElementsAre("tool build", "tool group leaf"));
  EXPECT_THAT(m->categories["qa"], ElementsAre("tool check"));
  EXPECT_EQ(m->root_command.path, "tool");
  ASSERT_EQ(m->root_command.subcommands.size(), 3u);
  // Index 2 is group, the third child added, so children keep their insertion order under
  // root_command.
  EXPECT_EQ(m->root_command.subcommands[2].subcommands.at(0).path, "tool group leaf");
  // Every entry carries its own subtree.
  EXPECT_EQ(m->commands["tool group"].subcommands.at(0).name, "leaf");

  // Worked numbers: five commands counting root and group; examples 1 + 2 = 3 over two commands;
  // long descriptions on tool, build and leaf give 3; categories on build, check and leaf give 3;
  // example coverage is 2/5 = 40 percent.
  const ManifestStatistics& s = m->statistics;
  EXPECT_EQ(s.total_commands, 5);
  EXPECT_EQ(s.total_flags, 1);
  EXPECT_EQ(s.total_examples, 3);
  EXPECT_EQ(s.commands_by_category, (std::map<std::string, std::int64_t>{{"dev", 2}, {"qa", 1}}));
  EXPECT_EQ(s.coverage_analysis.commands_with_examples, 2);
  EXPECT_EQ(s.coverage_analysis.commands_with_long_desc, 3);
  EXPECT_EQ(s.coverage_analysis.commands_with_categories, 3);
  // 3/5 = 60 percent; the long-description and category counts are both 3, so this tree does not
  // tell which of them drives the figure.
  EXPECT_DOUBLE_EQ(s.coverage_analysis.documentation_coverage, 60);
  EXPECT_DOUBLE_EQ(s.coverage_analysis.example_coverage, 40);

  // Without version info the generator's version is "dev".
  EXPECT_EQ(NewManifestGenerator(nullptr).version, "dev");
  // A null root is refused with an error instead of yielding an empty manifest.
  auto missing = NewManifestGenerator(nullptr).GenerateManifest(nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "root command cannot be nil");
}

TEST(DocsManifestTest, SiblingsWithOneNameShareOnePath) {
  Command root("r");
  root.Short = "r";
  for (const char* text : {"first", "second"}) {
    auto c = std::make_unique<Command>("dup");
    c->Short = text;
    c->Annotations = {{"category", "c"}};
    root.AddCommand(std::move(c));
  }
  const ManifestGenerator g = NewManifestGenerator(nullptr);
  auto m = g.GenerateManifest(&root);
  ASSERT_TRUE(m.ok());
  EXPECT_THAT(Keys(*m), ElementsAre("r", "r dup"));
  // total_commands counts map entries, 2 here, although three commands were walked.
  EXPECT_EQ(m->statistics.total_commands, 2);
  ASSERT_EQ(m->root_command.subcommands.size(), 2u);
  // The record walked later wins.
  EXPECT_EQ(m->commands["r dup"].short_, m->root_command.subcommands[1].short_);
  // Category lists keep one entry per walked command, duplicates included, and
  // commands_by_category counts them too, giving 2 against a single map entry.
  EXPECT_THAT(m->categories["c"], ElementsAre("r dup", "r dup"));
  EXPECT_EQ(m->statistics.commands_by_category["c"], 2);
  // Neither duplicate has a Run, so no runnable-command rule applies, and both category entries
  // resolve to an existing key, so no issue is raised.
  EXPECT_TRUE(g.ValidateManifest(*m).empty());
}

TEST(DocsManifestTest, OnlyHiddenChildren) {
  testing::TempDir dir;
  Command root("r");
  root.Short = "r";
  // AddCommand returns the added child, which is marked hidden in place.
  root.AddCommand(Runnable("h"))->Hidden = true;
  ManifestGenerator g = NewManifestGenerator(nullptr);
  auto m = g.GenerateManifest(&root);
  ASSERT_TRUE(m.ok());
  // The hidden child is left out of the map, yet has_subcommands on the root stays true.
  EXPECT_THAT(Keys(*m), ElementsAre("r"));
  EXPECT_TRUE(m->root_command.has_subcommands);
  EXPECT_TRUE(g.ValidateManifest(*m).empty());
  // WriteManifest returns an error value that is empty on success, hence ASSERT_FALSE.
  ASSERT_FALSE(g.WriteManifest(*m, dir / "m.json"));
  auto j = nlohmann::json::parse(*base::ReadFile(dir / "m.json"));
  // The empty subcommands list is dropped from the JSON rather than written as an empty array,
  // while has_subcommands is still written as true.
  EXPECT_FALSE(j["root_command"].contains("subcommands"));
  EXPECT_EQ(j["root_command"]["has_subcommands"], true);

  // WithHiddenCommands yields an option applied to the generator's own extractor, so the next
  // GenerateManifest on the same g includes hidden commands.
  WithHiddenCommands()(g.Extractor());
  m = g.GenerateManifest(&root);
  ASSERT_TRUE(m.ok());
  EXPECT_THAT(Keys(*m), ElementsAre("r", "r h"));
}

TEST(DocsManifestTest, TheTenRules) {
  auto root = SmallTree();
  // An example that lacks the command name; by default it goes unreported, as the first
  // expectation shows.
  root->FindCommand("build")->Example = "quodra make";
  ManifestGenerator g = NewManifestGenerator(nullptr);
  auto m = g.GenerateManifest(root.get());
  ASSERT_TRUE(m.ok());
  // Only "check" breaks rules here: it is runnable with no Short, Long or Example; the group has
  // no Long either but is not runnable.
  EXPECT_THAT(Describe(g.ValidateManifest(*m)),
              ElementsAre("missing_short_description|warning|tool check|Command is missing short description",
                          "missing_long_description|info|tool check|Runnable command is missing long description",
                          "missing_examples|warning|tool check|Runnable command has no usage examples"));

  // Break the manifest: no versions, a record under a wrong key (its
  // parent's child and its category entry then dangle), a category entry
  // naming a command of another category.
  m->version.clear();
  m->quodra_version.clear();
  // The node is moved out and reinserted under a new key, so the record keeps its path "tool group
  // leaf" while its map key no longer matches it.
  auto leaf = m->commands.extract("tool group leaf");
  leaf.key() = "tool group leaf2";
  m->commands.insert(std::move(leaf));
  m->categories["qa"].push_back("tool build");
  // Turns on the example rule for this generator; now "quodra make" is flagged because it lacks
  // "build".
  WithExampleValidation()(g.Extractor());
  // Issues come manifest-wide first, then per command in key order, then from the category lists
  // by category name, dev before qa.
  EXPECT_THAT(
      Describe(g.ValidateManifest(*m)),
      ElementsAre(
          "missing_version|error||Manifest is missing version information",
          "missing_quodra_version|warning||Manifest is missing Quodra version information",
          "invalid_example|error|tool build|Example command 'quodra make' does not include command name 'build'",
          "missing_short_description|warning|tool check|Command is missing short description",
          "missing_long_description|info|tool check|Runnable command is missing long description",
          "missing_examples|warning|tool check|Runnable command has no usage examples",
          "missing_subcommand|warning|tool group|Subcommand 'tool group leaf' not found in commands map",
          "path_mismatch|error|tool group leaf2|Command path mismatch: map key 'tool group leaf2' != command path "
          "'tool group leaf'",
          "category_orphan|error|tool group leaf|Category 'dev' references non-existent command 'tool group leaf'",
          "category_mismatch|warning|tool build|Command 'tool build' in category 'qa' but has category 'dev'"));
}

TEST(DocsManifestTest, JSONFilesAndTimes) {
  FixedZone zone;
  testing::TempDir dir;
  auto root = SmallTree();
  // The format is given in upper case here, and the write below still succeeds.
  ManifestGenerator g = NewManifestGenerator(nullptr, {WithOutputFormat("JSON")});
  auto m = g.GenerateManifest(root.get());
  ASSERT_TRUE(m.ok());
  // 3 * 3600 = 10800 seconds, the FixedZone offset, carried by both the manifest time and each
  // command's extraction time.
  EXPECT_EQ(m->generated_at.offsetSeconds, 3 * 3600);
  EXPECT_EQ(m->commands["tool"].extracted_at.offsetSeconds, 3 * 3600);

  const std::string path = dir / "a/b/docs.json";
  // The missing directories a/b are created by WriteManifest.
  ASSERT_FALSE(g.WriteManifest(*m, path));
  const std::string text = *base::ReadFile(path);
  EXPECT_THAT(text, StartsWith("{\n  \"version\": \"1.0.0\",\n  \"generated_at\": \""));
  // The fractional seconds are optional, one to nine digits, and the offset is written as +03:00
  // rather than Z.
  EXPECT_THAT(text, MatchesRegex(R"(.*"generated_at": "[0-9T:-]+(\.[0-9]{1,9})?\+03:00",.*)"));
  EXPECT_THAT(text, HasSubstr(R"("long": "Tool \u003clong\u003e \u0026 more")"));
  // The file ends at the closing brace, with no trailing newline.
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0644));

  // ordered_json keeps the keys in file order so their sequence itself can be checked.
  const auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("version", "generated_at", "quodra_version", "root_command", "commands",
                                "categories", "statistics"));
  keys.clear();
  for (const auto& [k, v] : j["commands"]["tool group leaf"].items()) keys.push_back(k);
  // The leaf has no flags and no subcommands and neither key appears, so empty lists are omitted.
  EXPECT_THAT(keys, ElementsAre("name", "use", "short", "long", "example", "category", "usage_examples", "path",
                                "has_subcommands", "is_runnable", "extracted_at"));
  // The default value is written as the string "false", not as a JSON boolean.
  EXPECT_EQ(j["commands"]["tool build"]["flags"][0],
            nlohmann::ordered_json::parse(R"({"name":"fast","shorthand":"f","usage":"go fast","type":"bool",
                                              "default_value":"false"})"));
  EXPECT_EQ(j["statistics"]["coverage_analysis"]["documentation_coverage"], 60);

  // The directory is created before the format is checked, so an unsupported format leaves an
  // empty "c" but no file.
  g.outputFormat = "yaml";
  const std::string other = dir / "c/docs.json";
  base::Error err = g.WriteManifest(*m, other);
  EXPECT_EQ(err.message(), "unsupported output format: yaml");
  EXPECT_TRUE(fs::is_directory(dir / "c"));
  EXPECT_FALSE(fs::exists(other));
}

TEST(DocsManifestTest, ValidationReport) {
  testing::TempDir dir;
  const ManifestGenerator g = NewManifestGenerator(nullptr);
  // With no issues the report has a zero count, an empty object for severities and null, not an
  // empty array, for the list.
  ASSERT_FALSE(g.ExportValidationReport({}, dir / "empty.json"));
  EXPECT_THAT(*base::ReadFile(dir / "empty.json"),
              MatchesRegex("\\{\n  \"generated_at\": \"[^\"]+\",\n  \"total_issues\": 0,\n"
                           "  \"issues_by_severity\": \\{\\},\n  \"issues\": null\n\\}"));

  // Aggregate order is type, severity, message, command path, then a fifth field that is empty
  // here and does not show in the JSON.
  const std::vector<ValidationIssue> issues = {{"missing_version", "error", "m1", "", ""},
                                               {"missing_examples", "warning", "m2", "a b", ""},
                                               {"missing_examples", "warning", "m3", "a c", ""}};
  ASSERT_FALSE(g.ExportValidationReport(issues, dir / "r.json"));
  const auto j = nlohmann::ordered_json::parse(*base::ReadFile(dir / "r.json"));
  EXPECT_EQ(j["total_issues"], 3);
  // Counts per severity: one error and two warnings.
  EXPECT_EQ(j["issues_by_severity"], nlohmann::ordered_json::parse(R"({"error":1,"warning":2})"));
  EXPECT_EQ(j["issues"][1], nlohmann::ordered_json::parse(
                                R"({"type":"missing_examples","severity":"warning","message":"m2","command_path":"a b"})"));

  // No directory is made for the report.
  const std::string nested = dir / "no/r.json";
  // Unlike WriteManifest, the report writer makes no directories, so a missing parent fails the
  // write and the message names the path.
  base::Error err = g.ExportValidationReport(issues, nested);
  EXPECT_THAT(err.message(), StartsWith("failed to write validation report to " + nested + ": "));
  EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(DocsManifestTest, MarkdownSummary) {
  FixedZone zone;
  auto root = SmallTree();
  const VersionInfo info{"1.4.2", "", "", "", "", ""};
  const ManifestGenerator g = NewManifestGenerator(&info);
  auto m = g.GenerateManifest(root.get());
  ASSERT_TRUE(m.ok());
  // Rendered in the +3 zone this shows as 2023-11-15 01:13:20 below, with no offset in the text.
  m->generated_at = base::Time::FromUnix(1700000000);  // 2023-11-14T22:13:20Z
  m->categories["dev"].push_back("tool gone");         // skipped silently
  // The dev heading counts all three list entries, yet only the two commands found in the map get
  // a line; a missing Short leaves "- `tool check` - ", and percentages carry one decimal place.
  EXPECT_EQ(g.GenerateMarkdownSummary(*m),
            "# Quodra CLI Documentation\n\n"
            "**Version:** 1.4.2  \n"
            "**Generated:** 2023-11-15 01:13:20  \n"
            "**Total Commands:** 5  \n\n"
            "## Statistics\n\n"
            "- **Total Commands:** 5\n"
            "- **Total Flags:** 1\n"
            "- **Total Examples:** 3\n"
            "- **Documentation Coverage:** 60.0%\n"
            "- **Example Coverage:** 40.0%\n\n"
            "## Commands by Category\n\n"
            "### dev (3 commands)\n\n"
            "- `tool build` - Build it\n"
            "- `tool group leaf` - Leaf\n"
            "\n"
            "### qa (1 commands)\n\n"
            "- `tool check` - \n"
            "\n"
            "## Root Command\n\n"
            "**Command:** `tool`\n\n"
            "A tool\n\n"
            "Tool <long> & more\n\n"
            "## Documentation Coverage Analysis\n\n"
            "- Commands with examples: 2/5 (40.0%)\n"
            "- Commands with long descriptions: 3/5 (60.0%)\n"
            "- Commands with categories: 3/5 (60.0%)\n\n");
}

}  // namespace
}  // namespace quodra::cli::docs
