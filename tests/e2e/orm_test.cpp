// `quodra governance orm` through the real binary on the fixture projects.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.h"
#include "support/process.h"
#include "support/run_log_output.h"

namespace quodra {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds the path of a fixture under the source tree; this file uses django, typeorm and empty.
std::string Fixture(const std::string& name) { return testing::SourceDir() + "/tests/fixtures/orm/" + name; }

// No RunOptions are passed, so paths reach the binary only through arguments.
testing::RunResult Orm(std::vector<std::string> args) {
  args.insert(args.begin(), {"governance", "orm"});
  return testing::RunQuodra(args);
}

std::string Report(const testing::RunResult& r) { return testing::WithoutRecords(r.out); }

TEST(OrmE2ETest, ListOfTheDjangoProject) {
  const auto project = Fixture("django");
  auto r = Orm({"list", "-f", "JSON", "--project-path", project});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  auto j = nlohmann::json::parse(Report(r));
  ASSERT_EQ(j["schemas"].size(), 1u);
  EXPECT_EQ(j["schemas"][0]["framework"], "django");
  EXPECT_EQ(j["schemas"][0]["name"], "django_schema");
  // The three Django models count as models, not entities, so total_entities stays 0.
  EXPECT_EQ(j["schemas"][0]["model_count"], 3);
  EXPECT_EQ(j["schemas"][0]["path"], project);
  // A zero-valued date here would mean no file time was read.
  EXPECT_THAT(j["schemas"][0]["last_modified"].get<std::string>(), Not(HasSubstr("0001-01-01")));
  // by_framework maps each framework to its number of schemas.
  EXPECT_EQ(j["summary"]["by_framework"], nlohmann::json({{"django", 1}}));
  EXPECT_EQ(j["summary"]["total_entities"], 0);

  r = Orm({"list", "--explain", "--project-path", project});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // Models are listed as Tag, Post, Comment, each with its table name and field count.
  EXPECT_THAT(Report(r), HasSubstr("\n🏗️ DJANGO\n──────────\n• Version: 4.2\n• Models: 3\n"
                                   "  - Tag (blog_tags) - 1 fields\n  - Post (blog_posts) - 5 fields\n"
                                   "  - Comment (blog_comment) - 2 fields\n"));
  EXPECT_THAT(Report(r), HasSubstr("• Total Frameworks: 1\n• Total Schemas: 1\n• Total Models: 3\n"));
  EXPECT_THAT(testing::RecordMessages(r.out), ::testing::Contains("📋 Listing discovered ORM models"));

  r = Orm({"list", "--pattern", "POS", "--format", "table", "--project-path", project});
  // The table columns are padded to fixed widths, so the trailing spaces in the expected row
  // matter.
  EXPECT_THAT(Report(r), HasSubstr("django       4.2        3        0          0           \n"));
}

TEST(OrmE2ETest, ShowModelAndEntity) {
  // A model is addressed as framework.Model.
  auto r = Orm({"show", "django.Post", "--project-path", Fixture("django")});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // Field names are padded to 20 characters, a foreign key shows its column on an indented line,
  // and tags has the type Unknown.
  EXPECT_EQ(Report(r),
            "📦 MODEL: Post\n═══════════════════\nTable: blog_posts\n\n🏷️ FIELDS (5)\n─────────────\n"
            "• title                CharField\n"
            "• body                 TextField (nullable)\n"
            "• views                IntegerField\n"
            "• author               ForeignKey\n  └─ Column: author_id\n"
            "• tags                 Unknown\n");

  r = Orm({"show", "typeorm.User", "--project-path", Fixture("typeorm")});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // The TypeORM optional property keeps its "?" in the name and is marked nullable.
  EXPECT_THAT(Report(r), HasSubstr("• id                   number\n"
                                   "• email                varchar(100) (nullable)\n"
                                   "• age?                 int (nullable)\n"));

  r = Orm({"show", "django.Post", "-f", "json", "--project-path", Fixture("django")});
  auto j = nlohmann::json::parse(Report(r));
  EXPECT_EQ(j["table_name"], "blog_posts");
  EXPECT_EQ(j["indexes"], nlohmann::json::array());
  // An empty index list prints as an array but absent constraints print as null; YAML below shows
  // constraints as [].
  EXPECT_TRUE(j["constraints"].is_null());
  // Index 3 is author, the fourth field in the order shown above.
  EXPECT_EQ(j["fields"][3]["column_name"], "author_id");

  r = Orm({"show", "django.Post", "-f", "yaml", "--project-path", Fixture("django")});
  const auto yaml = Report(r);
  EXPECT_THAT(yaml, HasSubstr("name: Post\ntablename: blog_posts\nfields:\n    -   name: title\n"));
  EXPECT_THAT(yaml, HasSubstr("\nconstraints: []\nmeta: {}\n\n"));
  // YAML runs key words together (columnname) and indents nested fields by eight spaces.
  EXPECT_THAT(yaml, HasSubstr("        columnname: author_id\n        nullable: false\n        default: null\n"));
}

TEST(OrmE2ETest, EmptyProjectPrintsEmptyForms) {
  const auto empty = Fixture("empty");
  EXPECT_THAT(Report(Orm({"list", "--project-path", empty})),
              HasSubstr("No ORM schemas found in the project.\nTry specifying"));
  // The table form prints a shorter message than the text form.
  EXPECT_THAT(Report(Orm({"list", "-f", "table", "--project-path", empty})), HasSubstr("No ORM schemas found.\n"));
  // inspect takes the project as a positional argument, not --project-path.
  EXPECT_THAT(Report(Orm({"inspect", empty})), HasSubstr("⚠️ No ORM frameworks discovered in this project."));

  auto r = Orm({"list", "-f", "json", "--project-path", empty});
  auto j = nlohmann::json::parse(Report(r));
  EXPECT_TRUE(j["schemas"].is_null());
  EXPECT_EQ(j["summary"]["by_framework"], nlohmann::json::object());

  r = Orm({"list", "-f", "yaml", "--project-path", empty});
  EXPECT_THAT(Report(r), HasSubstr("schemas: []\nsummary:\n    totalschemas: 0\n    byframework: {}\n"));

  r = Orm({"validate", empty});
  // validate fails on a project with no models and still prints its FAILED banner before the
  // error.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(Report(r), HasSubstr("❌ Validation FAILED"));
  EXPECT_EQ(testing::ApplicationError(r.out), "no ORM models found in " + empty);

  r = Orm({"show", "django.User", "--project-path", empty});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(testing::ApplicationError(r.out), "model django.User not found in discovered schemas");
}

TEST(OrmE2ETest, ValidateAndInspectReportTheChecks) {
  // The typeorm fixture holds one unclosed entity, which gives exactly one error.
  auto r = Orm({"validate", Fixture("typeorm")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(Report(r), HasSubstr("🚨 ERRORS (1)\n────────────\n• "));
  EXPECT_THAT(testing::ApplicationError(r.out), HasSubstr("entity Draft is never closed"));

  r = Orm({"validate", Fixture("django"), "--check-all"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_THAT(Report(r), HasSubstr("🎉 Validation PASSED\nTotal Models Checked: 3\nTotal Entities Checked: 0\n"
                                   "Validation Level: standard\n"));
  EXPECT_THAT(Report(r), HasSubstr("⚠️ WARNINGS (1)"));
  EXPECT_THAT(Report(r), HasSubstr("💡 SUGGESTIONS (1)"));

  // --strict turns the Unknown type of Post.tags into a failure instead of a warning.
  r = Orm({"validate", Fixture("django"), "--strict"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(testing::ApplicationError(r.out), "Field 'Post.tags' has an unrecognised type");

  r = Orm({"inspect", Fixture("typeorm"), "--deep", "-f", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  auto j = nlohmann::json::parse(Report(r));
  EXPECT_EQ(j["discovered_orm"], nlohmann::json({"typeorm"}));
  EXPECT_EQ(j["total_entities"], 1);
  // The inspect report holds exactly one issue.
  ASSERT_EQ(j["issues"].size(), 1u);
  EXPECT_EQ(j["summary"]["frameworks"], nlohmann::json({{"typeorm", 1}}));

  r = Orm({"inspect", "/nonexistent/orm-project"});
  EXPECT_EQ(testing::ApplicationError(r.out), "path does not exist: /nonexistent/orm-project");
  // validate accepts at most one path.
  EXPECT_EQ(Orm({"validate", "a", "b"}).exitCode, 1);
}

}  // namespace
}  // namespace quodra
