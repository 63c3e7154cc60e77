// The `sql` commands validate, render and lineage through the real binary
// in temporary project directories (no database).
#include <filesystem>
#include <string>
#include <vector>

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
using ::testing::HasSubstr;
using ::testing::Not;
using testing::WithoutRecords;

// Each test gets its own temporary directory. It is the working directory of every Run and holds
// every file that Write creates, so each run sees only that test's project.
class SQLCommandsTest : public ::testing::Test {
 protected:
  // Creates any missing parent directories first, such as views/ for "views/a.sql", so nested
  // project paths can be written in one call.
  void Write(const std::string& name, const std::string& content) {
    fs::create_directories((dir_.path() / name).parent_path());
    dir_.Write(name, content);
  }
  // Runs the binary from the temporary directory, so relative arguments like "views/a.sql" and the
  // project's own file discovery resolve inside it.
  testing::RunResult Run(const std::vector<std::string>& args) {
    testing::RunOptions o;
    o.cwd = dir_.path().string();
    return testing::RunQuodra(args, o);
  }
  // A failure must exit with code 1 and carry the message inside the application error taken from
  // stdout. The full output is streamed on mismatch to show what the binary printed instead.
  void ExpectFailure(const testing::RunResult& r, const std::string& message) const {
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_THAT(testing::ApplicationError(r.out), HasSubstr(message)) << r.out;
  }
  // The temporary directory joined with name, which is how the binary prints file paths in its
  // reports and errors.
  std::string Path(const std::string& name) const { return dir_ / name; }

  testing::TempDir dir_;
};

// Walks one project through its validation states in order: empty, one warning, strict mode, two
// errors, then an explicit path that does not exist.
TEST_F(SQLCommandsTest, ValidateReportsAndFails) {
  // An empty project still succeeds and reports zero for every count.
  auto empty = Run({"sql", "validate"});
  EXPECT_EQ(empty.exitCode, 0) << empty.out << empty.err;
  // Log records are stripped so the summary block can be matched as exact text.
  EXPECT_THAT(WithoutRecords(empty.out),
              HasSubstr("Total files: 0\nValid files: 0\nInvalid files: 0\nWarnings: 0\nErrors: 0\n"
                        "\n✅ All SQL files validated successfully!\n"));

  // A file with no front matter is valid but warns that its name is missing.
  Write("views/a.sql", "select 1\n");
  auto warned = Run({"sql", "validate"});
  EXPECT_EQ(warned.exitCode, 0) << warned.out << warned.err;
  EXPECT_THAT(warned.out, HasSubstr("  • " + Path("views/a.sql") + ": metadata missing 'name' field"));
  // --strict turns that single warning into a failure, while the file still counts as valid.
  auto strict = Run({"sql", "validate", "--strict"});
  ExpectFailure(strict, "SQL validation failed with 1 warnings (strict mode)");
  EXPECT_THAT(strict.out, HasSubstr("Valid files: 1"));

  // b spells its materialized type with a capital letter, and c's front matter cannot be parsed.
  // The binary reports c as having empty SQL content, and a's warning does not add to the two
  // errors.
  Write("views/b.sql", "---\nname: b\nmaterialized: View\n---\nselect 1\n");
  Write("views/c.sql", "---\nname: [\n---\nselect 1\n");
  auto invalid = Run({"sql", "validate"});
  ExpectFailure(invalid, "SQL validation failed with 2 errors");
  EXPECT_THAT(invalid.out, HasSubstr(Path("views/b.sql") + ": invalid materialized type: View"));
  EXPECT_THAT(invalid.out, HasSubstr(Path("views/c.sql") + ": empty SQL content"));

  // A missing explicit file fails while files are being chosen, before any results block is
  // printed.
  auto missing = Run({"sql", "validate", "views/none.sql"});
  ExpectFailure(missing, "failed to determine files to validate: SQL file not found: " +
                             Path("views/none.sql"));
  EXPECT_THAT(missing.out, Not(HasSubstr("SQL Validation Results")));
}

TEST_F(SQLCommandsTest, RenderShowsAndSavesSafely) {
  Write("views/a.sql", "---\nname: a\ndescription: daily\n---\nselect * from ${postgres_table.users}\n");
  // With -e staging the schema gets the staging_ prefix, and the ${...} reference is printed as
  // written.
  auto shown = Run({"sql", "render", "views/a.sql", "-e", "staging"});
  EXPECT_EQ(shown.exitCode, 0) << shown.out << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("Schema: staging_analytics\n"));
  EXPECT_THAT(shown.out, HasSubstr("\nselect * from ${postgres_table.users}\n"));

  // Naming no file and passing no --all is an error.
  ExpectFailure(Run({"sql", "render"}), "no SQL files specified (use --all flag or specify a file)");
  // The three outputs leave the project either through ".." or through an absolute path. Either
  // rejection message is accepted for each one.
  for (const std::string out : {"../x.sql", "/tmp/x.sql", "sub/../../x.sql"}) {
    auto refused = Run({"sql", "render", "views/a.sql", "--output", out});
    EXPECT_EQ(refused.exitCode, 1) << out;
    EXPECT_THAT(testing::ApplicationError(refused.out),
                ::testing::AnyOf(HasSubstr("absolute file paths not allowed for security reasons: " + out),
                                 HasSubstr("path traversal not allowed in filename: " + out)))
        << out;
  }
  // Nothing was written where "../x.sql" would land, which is the parent of the temporary
  // directory.
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "x.sql"));

  // The output's directory does not exist and is not created, so opening the file fails.
  ExpectFailure(Run({"sql", "render", "views/a.sql", "-o", "nodir/x.sql"}),
                "failed to create output file: ");
  // prod uses the schema without a prefix. The saved file starts with comment lines for file,
  // environment, provider, schema, name and description, then a blank line, then the body.
  auto saved = Run({"sql", "render", "views/a.sql", "-o", "out.sql", "-e", "prod"});
  EXPECT_EQ(saved.exitCode, 0) << saved.out << saved.err;
  EXPECT_EQ(*base::ReadFile(Path("out.sql")),
            "-- File: " + Path("views/a.sql") +
                "\n-- Environment: prod | Provider: postgres | Schema: analytics\n-- Name: a\n"
                "-- Description: daily\n\nselect * from ${postgres_table.users}\n");
}

TEST_F(SQLCommandsTest, RenderShowsTheBodyRewrittenForTheProvider) {
  // The body mixes DATE_TRUNC with the month, day and week periods, a JSON_EXTRACT, and TRUE three
  // ways: inside a string, inside a comment and as a bare boolean.
  Write("views/v.sql",
        "---\nname: v\n---\n"
        "SELECT DATE_TRUNC('month', created_on) AS m, DATE_TRUNC('day', created_at) AS d,\n"
        "  DATE_TRUNC('week', created_at) AS w, JSON_EXTRACT(payload, '$.status') AS status,\n"
        "  'TRUE' AS label -- TRUE in a comment\n"
        "FROM ${postgres_table.events} WHERE active = TRUE\n");
  // For MySQL, month becomes DATE_FORMAT and day becomes DATE. The week period stays as it is and
  // a warning goes to stderr. JSON_EXTRACT is wrapped in JSON_UNQUOTE with a backquoted column,
  // and only the bare TRUE becomes 1.
  auto mysql = Run({"sql", "render", "views/v.sql", "-p", "mysql"});
  EXPECT_EQ(mysql.exitCode, 0) << mysql.out << mysql.err;
  EXPECT_THAT(mysql.out, HasSubstr("Provider: mysql"));
  EXPECT_THAT(mysql.out, HasSubstr("SELECT DATE_FORMAT(created_on, '%Y-%m-01') AS m, "
                                   "DATE(created_at) AS d,\n  DATE_TRUNC('week', created_at) AS w, "
                                   "JSON_UNQUOTE(JSON_EXTRACT(`payload`, '$.status')) AS status,\n"
                                   "  'TRUE' AS label -- TRUE in a comment\n"
                                   "FROM ${postgres_table.events} WHERE active = 1\n"));
  EXPECT_THAT(mysql.err, HasSubstr("[WARN][quodra] SQL translation warning file=" +
                                   Path("views/v.sql") +
                                   " provider=mysql warning=Unsupported DATE_TRUNC period for "
                                   "MySQL: week"));

  // SQLite gets the same boolean handling, and month becomes DATE with 'start of month'.
  auto sqlite = Run({"sql", "render", "views/v.sql", "-p", "sqlite"});
  EXPECT_EQ(sqlite.exitCode, 0) << sqlite.err;
  EXPECT_THAT(sqlite.out, HasSubstr("'TRUE' AS label -- TRUE in a comment\n"));
  EXPECT_THAT(sqlite.out, HasSubstr("WHERE active = 1\n"));
  EXPECT_THAT(sqlite.out, HasSubstr("DATE(created_on, 'start of month') AS m"));

  // With no -p the provider is postgres: JSON_EXTRACT becomes ->> on the double-quoted column, and
  // TRUE is kept.
  auto postgres = Run({"sql", "render", "views/v.sql"});
  EXPECT_EQ(postgres.exitCode, 0) << postgres.err;
  EXPECT_THAT(postgres.out, HasSubstr("\"payload\"->>'status' AS status"));
  EXPECT_THAT(postgres.out, HasSubstr("WHERE active = TRUE\n"));

  // An unsupported provider does not fail the render. The resolved SQL is printed untranslated and
  // a warning is logged.
  auto oracle = Run({"sql", "render", "views/v.sql", "-p", "oracle"});
  EXPECT_EQ(oracle.exitCode, 0) << oracle.out << oracle.err;
  EXPECT_THAT(oracle.out, HasSubstr("JSON_EXTRACT(payload, '$.status')"));
  EXPECT_THAT(oracle.out, HasSubstr("WHERE active = TRUE\n"));
  EXPECT_THAT(oracle.err, HasSubstr("[WARN][quodra] Provider SQL generation failed, using resolved "
                                    "SQL error=unsupported provider: oracle"));

  // Saving with -p writes the translated body, not the resolved one.
  auto saved = Run({"sql", "render", "views/v.sql", "-p", "mysql", "-o", "v_mysql.sql"});
  EXPECT_EQ(saved.exitCode, 0) << saved.err;
  EXPECT_THAT(*base::ReadFile(Path("v_mysql.sql")), HasSubstr("DATE(created_at) AS d"));
}

TEST_F(SQLCommandsTest, LineageOutputs) {
  // a and b reference each other, so building the graph fails and the cycle path is named.
  Write("views/a.sql", "---\nname: a\n---\nselect * from ${sql_view.b}\n");
  Write("views/b.sql", "---\nname: b\n---\nselect * from ${sql_view.a}\n");
  ExpectFailure(Run({"sql", "lineage"}),
                "failed to build dependency graph: dependency graph contains cycles: "
                "[sql_view.a -> sql_view.b -> sql_view.a]");

  // The rewrite breaks the cycle: a reads a table, b reads a, and test t reads a and declares
  // test_for a. b's name holds double quotes, which the later formats must escape.
  Write("views/a.sql", "---\nname: a\ntags: [x]\n---\nselect * from ${postgres_table.users}\n");
  Write("views/b.sql", "---\nname: 'b \"quoted\"'\n---\nselect * from ${sql_view.a}\n");
  Write("tests/t.sql", "---\nname: t\ntest_for: [a]\n---\nselect * from ${sql_view.a}\n");
  // When -o is given, stdout only reports where the lineage went.
  auto json = Run({"sql", "lineage", "--include-tests", "-f", "json", "-o", "l.json"});
  EXPECT_EQ(json.exitCode, 0) << json.out << json.err;
  EXPECT_THAT(WithoutRecords(json.out), HasSubstr("Lineage output written to: l.json\n"));
  const std::string text = *base::ReadFile(Path("l.json"));
  EXPECT_TRUE(text.ends_with("}\n"));
  auto doc = nlohmann::json::parse(text);
  // The meta counts match the arrays. With --include-tests there are three nodes, the test node
  // comes first, and it has no schema key.
  EXPECT_EQ(doc["meta"]["node_count"], doc["nodes"].size());
  EXPECT_EQ(doc["meta"]["edge_count"], doc["edges"].size());
  EXPECT_EQ(doc["nodes"].size(), 3u);
  EXPECT_EQ(doc["nodes"][0]["id"], "sql_test.t");
  EXPECT_FALSE(doc["nodes"][0].contains("schema"));

  // The DOT output escapes the embedded quotes in both the node id and its label.
  auto dot = Run({"sql", "lineage", "-f", "dot", "-o", "l.dot"});
  EXPECT_EQ(dot.exitCode, 0) << dot.out << dot.err;
  EXPECT_THAT(*base::ReadFile(Path("l.dot")), HasSubstr(R"("sql_view.b \"quoted\"" [label="b \"quoted\"")"));
  // graphviz reads it (scripts/install-deps.sh installs it).
  auto checked = testing::Run("/usr/bin/dot", {"-Tsvg", Path("l.dot"), "-o", Path("l.svg")});
  EXPECT_EQ(checked.exitCode, 0) << checked.err;

  // An unknown format fails only after discovery. Discovery logged 2 files because tests are left
  // out without --include-tests.
  auto yaml = Run({"sql", "lineage", "-f", "yaml"});
  ExpectFailure(yaml, "failed to generate lineage output: unsupported output format: yaml");
  EXPECT_THAT(yaml.err, HasSubstr("Found SQL files for lineage analysis count=2"));

  // The resource id matches regardless of case, and depth 0 keeps only the starting node.
  auto alone = Run({"sql", "lineage", "SQL_VIEW.A", "--depth", "0"});
  EXPECT_EQ(alone.exitCode, 0) << alone.out << alone.err;
  EXPECT_THAT(WithoutRecords(alone.out), HasSubstr("Total resources: 1\nDependencies: 0\n"));
  // Downstream of a, with tests included, are b and t: three resources joined by two edges.
  auto down = Run({"sql", "lineage", "sql_view.a", "--direction", "downstream", "--include-tests"});
  EXPECT_THAT(WithoutRecords(down.out), HasSubstr("Total resources: 3\nDependencies: 2\n"));
}

TEST_F(SQLCommandsTest, FmtChecksAndRewrites) {
  // With no SQL files, fmt succeeds and prints nothing.
  auto none = Run({"sql", "fmt"});
  EXPECT_EQ(none.exitCode, 0) << none.out << none.err;
  EXPECT_EQ(WithoutRecords(none.out), "");

  // A lowercase query with no front matter, to be rewritten.
  Write("views/plain.sql", "select a, b\nfrom t\nwhere x = 1\nand y = 2\norder by a\n");
  // A front matter with a comment line before it, a YAML comment and quoted values. The whole
  // block must survive byte for byte.
  const std::string frontMatter =
      "-- owner: data team\n---\n# the daily view\nname: \"daily\"\nowner_team: analytics\n"
      "description: 'it''s: daily'\n---\n";
  // A string holding double spaces and a blank line, a quoted identifier and a dollar-quoted body.
  // Their spacing and case, including the keywords inside them, must not change.
  const std::string literals =
      "select 'line one  \n\n   and from two' as s, \"Mixed  Col\"\nfrom t\n"
      "where x = $body$\n  select 1\n\n    and 2\n$body$";
  Write("views/daily.sql", frontMatter + "\n" + literals + "\n");
  Write("views/broken.sql", "---\nname: [\n---\nselect 1\n");
  const std::string before = *base::ReadFile(Path("views/plain.sql"));

  // --check fails and leaves the files untouched.
  auto check = Run({"sql", "fmt", "--check"});
  ExpectFailure(check, "files need formatting");
  EXPECT_EQ(*base::ReadFile(Path("views/plain.sql")), before);
  EXPECT_THAT(check.out, HasSubstr("Some files need formatting"));

  // A front matter that cannot be parsed fails only that file, with a per-file line.
  auto broken = Run({"sql", "fmt", "views/broken.sql"});
  ExpectFailure(broken, "1 files could not be formatted");
  EXPECT_THAT(broken.out, HasSubstr("❌ " + Path("views/broken.sql") + " - Failed to parse front matter"));

  // The broken file is removed so that formatting the whole project can succeed.
  fs::remove(Path("views/broken.sql"));
  auto write = Run({"sql", "fmt"});
  EXPECT_EQ(write.exitCode, 0) << write.out << write.err;
  // plain.sql gains a front matter with an empty name, and its keywords are uppercased. AND is
  // indented two spaces under WHERE.
  EXPECT_EQ(*base::ReadFile(Path("views/plain.sql")),
            "---\nname: \n---\n\nSELECT a, b\nFROM t\nWHERE x = 1\n  AND y = 2\nORDER BY a\n");
  const std::string daily = *base::ReadFile(Path("views/daily.sql"));
  EXPECT_TRUE(daily.starts_with(frontMatter + "\n")) << daily;
  EXPECT_THAT(daily, HasSubstr("'line one  \n\n   and from two'"));
  EXPECT_THAT(daily, HasSubstr("\"Mixed  Col\""));
  EXPECT_THAT(daily, HasSubstr("$body$\n  select 1\n\n    and 2\n$body$"));
  // The rewritten file ends up with permissions 0644.
  EXPECT_EQ(fs::status(Path("views/plain.sql")).permissions() & fs::perms::all,
            fs::perms(0644));

  // A second check passes, so formatting these files twice changes nothing.
  auto again = Run({"sql", "fmt", "--check"});
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr("All files are properly formatted!"));

  // A negative --tab-width is rejected.
  ExpectFailure(Run({"sql", "fmt", "--tab-width", "-1"}), "invalid --tab-width -1");
  // An uppercase .SQL extension is not accepted as a SQL file.
  Write("views/X.SQL", "select 1");
  ExpectFailure(Run({"sql", "fmt", "views/X.SQL"}), "not a SQL file: " + Path("views/X.SQL"));
}

}  // namespace
}  // namespace quodra
