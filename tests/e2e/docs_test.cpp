// `quodra docs` through the real binary, documenting the real command tree.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ApplicationError;
using testing::WithoutRecords;

class DocsTest : public ::testing::Test {
 protected:
  // Every run is "quodra docs …" in the temporary directory with the test's chosen environment.
  testing::RunResult Docs(std::vector<std::string> args) {
    args.insert(args.begin(), "docs");
    testing::RunOptions options;
    options.cwd = dir_.path().string();
    options.env = env_;
    return testing::RunQuodra(args, options);
  }
  nlohmann::json ReadJSON(const std::string& name) {
    auto text = base::ReadFile(dir_ / name);
    EXPECT_TRUE(text.ok()) << name;
    // A missing file gives a null JSON value after the failed expectation.
    return text.ok() ? nlohmann::json::parse(*text) : nlohmann::json();
  }
  // The number after `label` in `text` (-1 when absent).
  static double Number(const std::string& text, const std::string& label) {
    std::smatch match;
    // The label is used as a regular expression, followed by an optional colon, a space and digits
    // or dots; "Total Commands: 42" gives 42.
    if (!std::regex_search(text, match, std::regex(label + ":? ([0-9.]+)"))) return -1;
    return std::stod(match[1]);
  }

  testing::TempDir dir_;
  std::map<std::string, std::string> env_;
};

// The record at `names` below the root record, through the nested subcommands.
const nlohmann::json* Nested(const nlohmann::json& record, const std::vector<std::string>& names) {
  const nlohmann::json* cur = &record;
  for (const std::string& name : names) {
    if (!cur->contains("subcommands")) return nullptr;
    const nlohmann::json* next = nullptr;
    for (const auto& sub : cur->at("subcommands")) {
      // The loop does not stop at a match, so if two subcommands share a name the last one is
      // returned.
      if (sub.at("name") == name) next = &sub;
    }
    if (next == nullptr) return nullptr;
    cur = next;
  }
  return cur;
}

// Returns the first flag with that name, or nullptr when the record has none.
const nlohmann::json* Flag(const nlohmann::json& record, const std::string& name) {
  for (const auto& f : record.at("flags")) {
    if (f.at("name") == name) return &f;
  }
  return nullptr;
}

TEST_F(DocsTest, GenerateDocumentsTheWholeTree) {
  // Only --output chooses the path.
  env_["QUODRA_DOCS_OUTPUT"] = dir_ / "elsewhere.json";
  auto r = Docs({"generate", "-o", "out/docs.json", "--markdown-summary", "--include-stats=false"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.json"));
  const nlohmann::json j = ReadJSON("out/docs.json");
  const nlohmann::json& commands = j["commands"];
  // Built-in commands such as help and completion and nested groups are all listed under their
  // full paths.
  for (const char* path : {"quodra", "quodra help", "quodra completion", "quodra registry start",
                           "quodra providers offline create", "quodra docs", "quodra docs generate",
                           "quodra docs version", "quodra docs validate"}) {
    EXPECT_TRUE(commands.contains(path)) << path;
  }
  const nlohmann::json* start = Nested(j["root_command"], {"registry", "start"});
  ASSERT_NE(start, nullptr);
  EXPECT_EQ((*start)["path"], "quodra registry start");
  ASSERT_NE(Nested(j["root_command"], {"providers", "offline", "create"}), nullptr);

  const nlohmann::json& gen = commands["quodra docs generate"];
  EXPECT_EQ(gen["category"], "development");
  EXPECT_EQ(gen["tags"], nlohmann::json({"generation", "manifest", "json", "documentation"}));
  EXPECT_EQ(gen["safe_mode"], true);
  // The key is absent rather than false for a command that does not change state.
  EXPECT_FALSE(gen.contains("modifies_state"));
  EXPECT_EQ(gen["notes"], nlohmann::json({"Output file will be created if it doesn't exist", "Overwrites existing files"}));
  ASSERT_NE(Flag(gen, "output"), nullptr);
  EXPECT_EQ((*Flag(gen, "output"))["env_var"], "QUODRA_DOCS_OUTPUT");
  EXPECT_EQ((*Flag(gen, "output"))["shorthand"], "o");
  EXPECT_EQ((*Flag(gen, "output"))["default_value"], "docs.json");
  EXPECT_EQ((*Flag(gen, "format"))["valid_values"], nlohmann::json({"json"}));
  EXPECT_EQ(commands["quodra docs validate"]["category"], "validation");
  EXPECT_EQ(commands["quodra docs version"]["category"], "information");
  EXPECT_THAT(j["categories"]["development"], Contains("quodra docs"));
  EXPECT_THAT(j["categories"]["development"], Contains("quodra docs generate"));
  EXPECT_EQ(commands["quodra docs"]["see_also"], nlohmann::json({"quodra version", "quodra validate"}));
  EXPECT_EQ(commands["quodra docs"]["usage_examples"].size(), 4u);

  // The parser's required mark is enough.
  const nlohmann::json* package = Flag(commands["quodra generate models"], "package");
  ASSERT_NE(package, nullptr);
  EXPECT_EQ((*package)["required"], true);
  EXPECT_FALSE(Flag(commands["quodra generate config"], "package")->contains("required"));

  // The statistics are written whatever --include-stats says, and the
  // printed summary agrees with them.
  const nlohmann::json& s = j["statistics"];
  // Statistics are written even with --include-stats=false and count every entry of commands.
  EXPECT_EQ(s["total_commands"], commands.size());
  const std::string out = WithoutRecords(r.out);
  EXPECT_THAT(out, StartsWith("✅ Documentation manifest generated successfully!\n\n📊 Summary:\n"));
  EXPECT_EQ(Number(out, "Total Commands"), s["total_commands"].get<double>());
  EXPECT_EQ(Number(out, "Total Flags"), s["total_flags"].get<double>());
  EXPECT_EQ(Number(out, "Total Examples"), s["total_examples"].get<double>());
  // The coverage figures are printed to one decimal place, formatted here from the manifest's
  // values.
  EXPECT_THAT(out, HasSubstr(fmt::format("   Documentation Coverage: {:.1f}%\n   Example Coverage: {:.1f}%\n\n",
                                         s["coverage_analysis"]["documentation_coverage"].get<double>(),
                                         s["coverage_analysis"]["example_coverage"].get<double>())));
  EXPECT_THAT(out, HasSubstr(fmt::format("   development: {} commands\n", j["categories"]["development"].size())));
  EXPECT_THAT(out, HasSubstr("💾 Manifest written to: out/docs.json\n\nTo view the complete manifest:\n"
                             "  cat out/docs.json | jq .\n\n📄 Markdown summary: out/docs.md\n"));

  // The summary's header carries the same version the manifest records.
  const std::string md = base::ReadFile(dir_ / "out/docs.md").value();
  EXPECT_THAT(md, StartsWith("# Quodra CLI Documentation\n\n**Version:** " + j["quodra_version"].get<std::string>()));
  EXPECT_THAT(md, HasSubstr("- `quodra docs generate` - "));
}

TEST_F(DocsTest, FormatsAndSummaryPaths) {
  // Format names are accepted in upper case; output defaults to docs.json, and no summary is
  // written without --markdown-summary.
  auto r = Docs({"generate", "--format", "JSON"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(fs::is_regular_file(dir_ / "docs.json"));
  EXPECT_FALSE(fs::exists(dir_ / "docs.md"));

  // The output directory is created before the format is rejected, so y/ exists but docs.yaml does
  // not.
  r = Docs({"generate", "--format", "yaml", "-o", "y/docs.yaml"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(ApplicationError(r.out), "failed to write manifest: unsupported output format: yaml");
  EXPECT_TRUE(fs::is_directory(dir_ / "y"));
  EXPECT_FALSE(fs::exists(dir_ / "y/docs.yaml"));

  // The summary's name swaps the last extension for .md or appends .md: "a.b/c.json" → "a.b/c.md",
  // "out" → "out.md", and a dot in a directory name such as "docs.d" is not taken as an extension.
  for (const auto& [output, summary] : std::vector<std::pair<std::string, std::string>>{
           {"out", "out.md"}, {"docs.d/manifest", "docs.d/manifest.md"}, {"a.b/c.json", "a.b/c.md"}}) {
    r = Docs({"generate", "-o", output, "--markdown-summary"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_regular_file(dir_ / output)) << output;
    EXPECT_TRUE(fs::is_regular_file(dir_ / summary)) << summary;
  }
}

TEST_F(DocsTest, VersionPrintsTheBuild) {
  auto version = testing::RunQuodra({"--version"});
  ASSERT_EQ(version.exitCode, 0);
  // The version is what --version prints after the "quodra version " prefix, and docs version must
  // show the same text.
  const std::string v = WithoutRecords(version.out).substr(std::string("quodra version ").size());
  auto r = Docs({"version"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string out = WithoutRecords(r.out);
  EXPECT_THAT(out, StartsWith("Quodra Documentation System\n===========================\n\nQuodra Version: " + v));
  EXPECT_THAT(out, HasSubstr("Build Commit: "));
  EXPECT_THAT(out, HasSubstr("\nPlatform: "));
  EXPECT_THAT(out, HasSubstr("\nDocumentation Features:\n• Manifest Format Version: 1.0.0\n"));
}

TEST_F(DocsTest, ValidateTheRealTree) {
  // --fail-on-issues still exits 0, which holds because the report lists no error-level issues.
  auto r = Docs({"validate", "--fail-on-issues", "--report", "r.json"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string out = WithoutRecords(r.out);
  EXPECT_THAT(out, StartsWith("📋 Documentation Validation Report\n==================================\n\n"));
  const nlohmann::json report = ReadJSON("r.json");
  EXPECT_EQ(Number(out, "Found"), report["total_issues"].get<double>());
  EXPECT_FALSE(report["issues_by_severity"].contains("error"));
  for (const auto& [severity, label] : {std::pair{"warning", "Warning"}, std::pair{"info", "Info"}}) {
    const double want = report["issues_by_severity"].value(severity, 0);
    // The label must start a line indented by three spaces so other text cannot match; a zero
    // count prints no line, so -1 is expected.
    EXPECT_EQ(Number(out, std::string("\n   ") + label), want > 0 ? want : -1) << severity;
  }
  EXPECT_THAT(out, HasSubstr("💾 Validation report written to: r.json\n"));
}

}  // namespace
}  // namespace quodra
