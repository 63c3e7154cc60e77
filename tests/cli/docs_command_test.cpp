// The `docs` commands attached under small trees built here: hidden
// commands and flags, the validation gate and its report, what a failed
// summary or report write does.
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "cli/commands/docs.h"
#include "support/temp_dir.h"

namespace quodra::cli::commands {
namespace {

namespace fs = std::filesystem;
using platform::cli::Command;
using ::testing::HasSubstr;
using ::testing::Not;

std::unique_ptr<Command> Runnable(std::string use, std::string shortText) {
  auto c = std::make_unique<Command>(std::move(use));
  c->Short = std::move(shortText);
  c->Long = "Long text.";
  c->Run = [](Command&, const std::vector<std::string>&) -> base::Error { return {}; };
  return c;
}

// A root "app" with `docs`, a runnable "work" whose second example does not
// name it, and a hidden "secret" with a hidden flag.
class DocsCommandTest : public ::testing::Test {
 protected:
  DocsCommandTest() : root_("app"), logger_(&log_) {
    root_.Short = "The app";
    auto work = Runnable("work", "Do work");
    work->Example = "app work\n\napp run";
    root_.AddCommand(std::move(work));
    auto secret = Runnable("secret", "Hidden one");
    secret->Hidden = true;
    secret->Example = "app secret";
    secret->Flags().BoolVar(nullptr, "quiet-mode", "", false, "hidden switch").Hide();
    root_.AddCommand(std::move(secret));
    root_.AddCommand(NewDocsCommand(&info_, &logger_));
    root_.SetOut(out_);
    root_.SetErr(err_);
    root_.SilenceErrors = true;
    root_.SilenceUsage = true;
  }

  base::Error Run(std::vector<std::string> args) { return root_.Execute(args); }

  nlohmann::json ReadJSON(const std::string& path) {
    auto text = base::ReadFile(path);
    EXPECT_TRUE(text.ok()) << path;
    return text.ok() ? nlohmann::json::parse(*text) : nlohmann::json();
  }

  testing::TempDir dir_;
  VersionInfo info_{"2.0.0", "c0ffee", "2026-12-01T00:00:00Z", "9", "g++ 12", "linux/amd64"};
  Command root_;
  std::ostringstream out_, err_, log_;
  log::RunLogger logger_;
};

TEST_F(DocsCommandTest, HiddenCommandsAndFlagsOnlyOnRequest) {
  const std::string plain = dir_ / "plain.json";
  ASSERT_FALSE(Run({"docs", "generate", "-o", plain}));
  nlohmann::json j = ReadJSON(plain);
  EXPECT_FALSE(j["commands"].contains("app secret"));
  // The parser's own commands exist while a command runs.
  EXPECT_TRUE(j["commands"].contains("app help"));
  EXPECT_TRUE(j["commands"].contains("app completion bash"));
  EXPECT_EQ(j["statistics"]["total_commands"], j["commands"].size());

  const std::string full = dir_ / "full.json";
  ASSERT_FALSE(Run({"docs", "generate", "-o", full, "--include-hidden"}));
  j = ReadJSON(full);
  ASSERT_TRUE(j["commands"].contains("app secret"));
  bool sawHiddenFlag = false;
  for (const auto& f : j["commands"]["app secret"]["flags"]) {
    if (f["name"] == "quiet-mode") sawHiddenFlag = f.value("hidden", false);
  }
  EXPECT_TRUE(sawHiddenFlag);
  EXPECT_EQ(j["commands"].size(), ReadJSON(plain)["commands"].size() + 1);
}

TEST_F(DocsCommandTest, FailOnIssuesOnlyForErrorsAndAfterTheReport) {
  const std::string report = dir_ / "r.json";
  // Without --examples only warnings and info: the gate passes.
  ASSERT_FALSE(Run({"docs", "validate", "--fail-on-issues", "--report", report}));
  EXPECT_THAT(out_.str(), Not(HasSubstr("## Error Issues")));
  EXPECT_THAT(out_.str(), HasSubstr("💾 Validation report written to: " + report + "\n"));
  EXPECT_THAT(log_.str(), HasSubstr("\"msg\":\"Documentation validation completed\""));
  EXPECT_EQ(ReadJSON(report)["issues_by_severity"].value("error", 0), 0);
  fs::remove(report);

  out_.str("");
  base::Error err = Run({"docs", "validate", "--examples", "--fail-on-issues", "--report", report});
  ASSERT_TRUE(err);
  const nlohmann::json j = ReadJSON(report);
  const int warnings = j["issues_by_severity"].value("warning", 0);
  EXPECT_EQ(err.message(), fmt::format("validation failed with 1 errors and {} warnings", warnings));
  EXPECT_THAT(out_.str(), HasSubstr("## Error Issues (1)\n\n"
                                    "- **app work**: Example command 'app run' does not include command name "
                                    "'work'\n\n"));
  EXPECT_THAT(out_.str(), HasSubstr(fmt::format("⚠️  Found {} validation issues:\n\n   Error: 1\n",
                                                j["total_issues"].get<int>())));
  EXPECT_THAT(out_.str(), HasSubstr("💾 Validation report written to: "));
}

TEST_F(DocsCommandTest, UnwritableSummaryAndReportOnlyWarn) {
  fs::create_directories(dir_ / "out/m.md");
  const std::string manifest = dir_ / "out/m.json";
  ASSERT_FALSE(Run({"docs", "generate", "-o", manifest, "--markdown-summary"}));
  EXPECT_TRUE(fs::is_regular_file(manifest));
  EXPECT_THAT(log_.str(), HasSubstr("\"msg\":\"Failed to write markdown summary\""));
  EXPECT_THAT(out_.str(), HasSubstr("\n📄 Markdown summary: " + dir_ / "out/m.md" + "\n"));

  out_.str("");
  ASSERT_FALSE(Run({"docs", "validate", "--report", dir_ / "missing/r.json"}));
  EXPECT_THAT(log_.str(), HasSubstr("\"msg\":\"Failed to write validation report\""));
  EXPECT_THAT(out_.str(), Not(HasSubstr("💾")));
}

TEST_F(DocsCommandTest, ManifestIssuesPrintWithAnEmptyPath) {
  Command root("bare");
  root.Short = "Bare";
  VersionInfo noVersion;
  root.AddCommand(NewDocsCommand(&noVersion, nullptr));
  std::ostringstream out;
  root.SetOut(out);
  ASSERT_FALSE(root.Execute({"docs", "validate"}));
  EXPECT_THAT(out.str(), HasSubstr("## Warning Issues ("));
  EXPECT_THAT(out.str(), HasSubstr("- ****: Manifest is missing Quodra version information\n"));
}

TEST_F(DocsCommandTest, Version) {
  ASSERT_FALSE(Run({"docs", "version"}));
  EXPECT_EQ(out_.str(),
            "Quodra Documentation System\n===========================\n\n"
            "Quodra Version: 2.0.0\nBuild Commit: c0ffee\nBuild Date: 2026-12-01T00:00:00Z\n"
            "C++ Toolchain: g++ 12\nPlatform: linux/amd64\n\n"
            "Documentation Features:\n• Manifest Format Version: 1.0.0\n• Reflection-based metadata extraction\n"
            "• JSON manifest generation\n• Documentation validation\n• Coverage analysis\n"
            "• Markdown summary generation\n• CI/CD integration support\n");

  Command root("bare");
  root.AddCommand(NewDocsCommand(nullptr, nullptr));
  std::ostringstream out;
  root.SetOut(out);
  ASSERT_FALSE(root.Execute({"docs", "version"}));
  EXPECT_THAT(out.str(), HasSubstr("===\n\nQuodra Version: dev\n\nDocumentation Features:\n"));
}

}  // namespace
}  // namespace quodra::cli::commands
