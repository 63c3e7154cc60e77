// The plan renderings, the output preview and the plan file, on small plans
// built here and on project files in a temporary directory.
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "plan/plan_file.h"
#include "plan/plan_json.h"
#include "plan/render.h"
#include "support/temp_dir.h"

namespace quodra::plan {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Fills only the fields that the renderings group and label by. SQL, Reason and ID stay empty
// unless a test sets them.
Change MakeChange(std::string type, std::string risk, std::string resourceType, std::string name,
                  std::string action) {
  Change c;
  c.Type = std::move(type);
  c.Risk = std::move(risk);
  c.Resource.Type = std::move(resourceType);
  c.Resource.Name = std::move(name);
  c.Action = std::move(action);
  return c;
}

// Holds one LOW create, one HIGH rename and one change with a risk no rendering knows, SEVERE. The
// summary is built from these changes, then given 1500 ms, which the text shows as 1.5s.
Plan TwoRiskPlan() {
  Plan p;
  p.Version = "v1";
  p.Timestamp = base::Time::FromUnix(1700000000);
  p.Database = "main";
  p.Provider = "sqlite";
  auto low = MakeChange("CREATE", "LOW", "TABLE", "users", "Create table users");
  low.SQL = {"CREATE TABLE users (id INTEGER)"};
  auto high = MakeChange("RENAME", "HIGH", "COLUMN", "email", "Rename column");
  high.Reason = "renamed in configuration";
  auto odd = MakeChange("UPDATE", "SEVERE", "VIEW", "v", "never listed");
  p.Changes = std::vector<Change>{low, high, odd};
  p.Warnings = std::vector<Warning>{{"WARN", "check backups", "", "before applying"}};
  p.Summary = BuildSummary(*p.Changes);
  p.Summary.EstimatedDuration = std::chrono::milliseconds(1500);
  return p;
}

TEST(RenderTest, TextGroupsByRiskAndSkipsUnknownRisks) {
  Plan p = TwoRiskPlan();
  p.Summary.RequiresApproval = true;
  // The HIGH group comes before the LOW group. The SEVERE change appears in no group, yet Total
  // changes still counts all three, and empty Reason or SQL lines are left out.
  EXPECT_EQ(generatePlanTextOutput(p),
            "Plan: 1 to create, 1 to update, 0 to destroy\n\n"
            "🟠 HIGH Risk Changes:\n"
            "  ↻ COLUMN.email (RENAME - 🟠 HIGH)\n"
            "    Rename column\n"
            "    Reason: renamed in configuration\n\n\n"
            "🟢 LOW Risk Changes:\n"
            "  + TABLE.users (CREATE - 🟢 LOW)\n"
            "    Create table users\n"
            "    SQL:\n"
            "      CREATE TABLE users (id INTEGER)\n\n\n"
            "⚠️  Warnings:\n"
            "  • check backups\n"
            "    before applying\n\n"
            "Summary:\n"
            "  Total changes: 3\n"
            "  Estimated duration: 1.5s\n"
            "  📋 Requires manual approval\n");
}

// Every format has a short path for an empty change list. JSON still emits metadata with low risk,
// and with Explain set it emits explanations as null.
TEST(RenderTest, EmptyPlanInEveryFormat) {
  Plan p;
  p.Changes = std::vector<Change>{};
  UnifiedPlanOptions o;
  o.Explain = true;
  std::ostringstream text, table, json;
  // A null preview callback adds nothing after the text.
  ASSERT_FALSE(displayPlanAsText(p, nullptr, text));
  EXPECT_EQ(text.str(), "Plan: 0 to create, 0 to update, 0 to destroy\n\nNo changes required.\n");
  ASSERT_FALSE(displayPlanAsTable(p, o, table));
  EXPECT_EQ(table.str(), "✅ No changes required - infrastructure matches configuration\n");
  ASSERT_FALSE(displayPlanAsJSON(p, std::chrono::nanoseconds(0), o, json));
  auto doc = nlohmann::json::parse(json.str());
  EXPECT_EQ(doc["metadata"]["resource_count"], 0);
  EXPECT_EQ(doc["metadata"]["risk_level"], "low");
  EXPECT_EQ(doc["metadata"]["execution_time"], "0s");
  EXPECT_TRUE(doc.contains("explanations"));
  EXPECT_TRUE(doc["explanations"].is_null());
}

TEST(RenderTest, TablePadsByCharacters) {
  Plan p = TwoRiskPlan();
  p.Summary.HasDestructive = true;
  std::ostringstream out;
  ASSERT_FALSE(displayPlanAsTable(p, {}, out));
  // The column widths are 8, 20, 30, 10 and 40, each separated by a space.
  std::string dashes = std::string(8, '-') + " " + std::string(20, '-') + " " +
                       std::string(30, '-') + " " + std::string(10, '-') + " " +
                       std::string(40, '-') + "\n";
  // Padding counts characters rather than bytes, so the emoji risk labels stay aligned. The
  // unknown risk shows as UNKNOWN, and UPDATE uses the ~ mark.
  EXPECT_EQ(out.str(),
            "\n📋 Execution Plan (3 changes)\n\n"
            "ACTION   TYPE                 RESOURCE                       RISK       DESCRIPTION\n" +
                dashes +
                "+        TABLE                TABLE.users                    🟢 LOW      Create table users\n"
                "↻        COLUMN               COLUMN.email                   🟠 HIGH     Rename column\n"
                "~        VIEW                 VIEW.v                         ⚪ UNKNOWN  never listed\n"
                "\nSummary:\n  📊 Total changes: 3\n  ⚠️  Contains destructive changes\n  📋 Requires manual approval\n");
}

TEST(RenderTest, JSONDocument) {
  Plan p = TwoRiskPlan();
  UnifiedPlanOptions o;
  o.ConfigFile = "main.qd";
  o.Format = "json";
  o.Explain = true;
  o.Detailed = true;
  std::ostringstream out;
  log::RunLogger logger(&out);
  // The logger shares the output stream, and the whole output must still parse as a single JSON
  // document.
  ASSERT_FALSE(displayPlanStructured(p, logger, std::chrono::milliseconds(2), o, nullptr, out));
  ASSERT_EQ(out.str().back(), '\n');
  // ordered_json keeps document order, which shows the top-level members come out in alphabetical
  // order.
  auto doc = nlohmann::ordered_json::parse(out.str());
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("command", "explanations", "metadata", "plan",
                                           "schema_version", "timestamp"));
  EXPECT_EQ(doc["command"]["args"], nlohmann::json::array({"main.qd"}));
  EXPECT_EQ(doc["command"]["flags"]["detailed"], "true");
  EXPECT_EQ(doc["command"]["flags"]["use-state"], "true");
  EXPECT_EQ(doc["command"]["flags"]["format"], "json");
  // One HIGH change makes the plan risk high, and 2 ms is written as 2ms.
  EXPECT_EQ(doc["metadata"]["risk_level"], "high");
  EXPECT_EQ(doc["metadata"]["execution_time"], "2ms");
  EXPECT_EQ(doc["schema_version"], "v0.1");
  ASSERT_EQ(doc["explanations"].size(), 1u);
  EXPECT_EQ(doc["explanations"][0]["id"], "plan_overview");
  EXPECT_EQ(doc["explanations"][0]["context"]["total_changes"], 3);
  // The plan member is the plan file's text, every line one level further in.
  std::string nested = EncodePlan(p);
  // Drops the final newline, then indents every following line by two spaces. at moves on by three
  // to step past the newline and the two inserted spaces.
  nested.pop_back();
  for (std::size_t at = 0; (at = nested.find('\n', at)) != std::string::npos; at += 3) {
    nested.insert(at + 1, "  ");
  }
  EXPECT_THAT(out.str(), HasSubstr("\n  \"plan\": " + nested + ",\n  \"schema_version\": "));

  // Setting HasDestructive raises the risk to critical and adds a second explanation.
  p.Summary.HasDestructive = true;
  std::ostringstream destructive;
  ASSERT_FALSE(displayPlanAsJSON(p, {}, o, destructive));
  doc = nlohmann::json::parse(destructive.str());
  EXPECT_EQ(doc["metadata"]["risk_level"], "critical");
  EXPECT_EQ(doc["explanations"][1]["id"], "destructive_changes");

}

// A stream buffer that takes nothing, like an output whose every write fails.
class RefusingBuffer : public std::streambuf {
 protected:
  // overflow returning eof and xsputn returning 0 make every write fail and set the stream's
  // badbit.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(RenderTest, EveryRenderingFailsWhenTheOutputRefusesTheWrite) {
  Plan p;
  UnifiedPlanOptions o;
  // Every format must report the same error for an empty plan, rather than return success.
  for (const char* format : {"json", "table", "text"}) {
    o.Format = format;
    RefusingBuffer buffer;
    std::ostream refusing(&buffer);
    log::RunLogger logger;
    auto err = displayPlanStructured(p, logger, {}, o, nullptr, refusing);
    ASSERT_TRUE(err) << format;
    EXPECT_EQ(err.message(), "failed to write to standard output") << format;
  }
}

TEST(RenderTest, LargeJSONDocumentGoesOutWhole) {
  // Several megabytes, so the document reaches the stream in many pieces.
  Plan p;
  p.Changes.emplace();
  for (int i = 0; i < 20000; ++i) {
    auto c = MakeChange("CREATE", "LOW", "TABLE", "t" + std::to_string(i), "Create table");
    c.SQL = {"CREATE TABLE t" + std::to_string(i) + " (id INTEGER PRIMARY KEY, name TEXT)"};
    p.Changes->push_back(std::move(c));
  }
  p.Summary = BuildSummary(*p.Changes);
  UnifiedPlanOptions o;
  o.Format = "json";
  std::ostringstream out;
  ASSERT_FALSE(displayPlanAsJSON(p, {}, o, out));
  // 4u << 20 is 4 MiB, well above what a single buffered write would hold.
  ASSERT_GT(out.str().size(), 4u << 20);
  auto doc = nlohmann::ordered_json::parse(out.str());
  // The plan member must equal the plan file's encoding, which shows that no piece was dropped or
  // cut.
  EXPECT_EQ(doc["plan"], nlohmann::ordered_json::parse(EncodePlan(p)));
  EXPECT_EQ(doc["metadata"]["resource_count"], 20000);
}

TEST(RenderTest, FormatChoiceIsExact) {
  Plan p;
  p.Changes = std::vector<Change>{};
  // Only the lowercase "json" selects JSON. "JSON" and unknown names both fall back to text.
  for (const char* format : {"JSON", "text", "whatever"}) {
    UnifiedPlanOptions o;
    o.Format = format;
    std::ostringstream out;
    log::RunLogger logger(&out);
    ASSERT_FALSE(displayPlanStructured(p, logger, {}, o, nullptr, out));
    EXPECT_THAT(out.str(), ::testing::StartsWith("Plan: 0 to create")) << format;
  }
}

TEST(RenderTest, TextRenderingEndsWithThePreviewAndFailsWithIt) {
  Plan p;
  std::ostringstream out;
  // The preview text is appended after the plan text.
  ASSERT_FALSE(displayPlanAsText(p, [] { return std::string("\nPREVIEW\n"); }, out));
  EXPECT_THAT(out.str(), ::testing::EndsWith("No changes required.\n\nPREVIEW\n"));

  std::ostringstream failed;
  // When the preview fails, its error is returned and nothing is written, so the preview is
  // produced before any output.
  auto err = displayPlanAsText(p, [] { return base::Result<std::string>(base::Error::New("bad output")); },
                               failed);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "bad output");
  EXPECT_EQ(failed.str(), "");
}

class SavePlanFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // Each test runs with a fresh temporary directory as its working directory, so relative plan
  // paths land inside it.
  testing::ChangeDir cd_{dir_.path()};
};

TEST_F(SavePlanFileTest, RefusedPathsCreateNothing) {
  struct Case {
    std::string path;
    std::string message;
  };
  // Absolute paths and these dotted forms are refused, each with the offending path echoed in the
  // message.
  const std::vector<Case> cases = {
      {"/tmp/p.json", "absolute file paths not allowed for security reasons: /tmp/p.json"},
      {"../p.json", "path traversal not allowed in filename: ../p.json"},
      {"a/../../p.json", "path traversal not allowed in filename: a/../../p.json"},
      {"my..plan", "path traversal not allowed in filename: my..plan"},
      {"sub/../..", "path traversal not allowed in filename: sub/../.."},
  };
  for (const auto& c : cases) {
    auto err = savePlanToFile(TwoRiskPlan(), c.path, "json");
    ASSERT_TRUE(err) << c.path;
    EXPECT_EQ(err.message(), c.message);
  }
  // Refused paths must leave the directory empty, without even creating parent folders.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(SavePlanFileTest, JSONFileReadsBackEqual) {
  Plan p = TwoRiskPlan();
  // The plans directory does not exist yet and is created for the file.
  ASSERT_FALSE(savePlanToFile(p, "plans/p.json", "json"));
  auto text = base::ReadFile("plans/p.json");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, EncodePlan(p));
  EXPECT_EQ(text->back(), '\n');
  auto back = LoadPlanFromFile("plans/p.json");
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Loading the file and encoding it again gives the same text, so the file round-trips.
  EXPECT_EQ(EncodePlan(*back), EncodePlan(p));
}

TEST_F(SavePlanFileTest, OtherFormatsWriteTextAndModeFollowsTheMask) {
  // Under umask 027 the test expects mode 0640, showing that the file's permissions follow the
  // process mask.
  mode_t old = ::umask(027);
  // Unlike the refused cases, a/../p.txt is accepted and writes p.txt in the working directory,
  // with the text rendering for the table format.
  auto err = savePlanToFile(TwoRiskPlan(), "a/../p.txt", "table");
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(*base::ReadFile("p.txt"), generatePlanTextOutput(TwoRiskPlan()));
  struct stat st {};
  ASSERT_EQ(::stat("p.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A rewrite replaces the file whole.
  ASSERT_FALSE(savePlanToFile(Plan{}, "p.txt", "JSON"));
  EXPECT_EQ(*base::ReadFile("p.txt"), generatePlanTextOutput(Plan{}));
}

TEST_F(SavePlanFileTest, WorkingDirectoryItselfFailsAndKeepsNothing) {
  // Saving onto the directory itself fails and leaves no file behind, including any temporary one.
  EXPECT_TRUE(savePlanToFile(TwoRiskPlan(), ".", "json"));
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

}  // namespace
}  // namespace quodra::plan
