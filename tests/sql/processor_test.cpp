/*
 * Checks how the SQL file processor turns a file's text into a ProcessedSQLFile. The tests cover
 * the split between front matter and body, the validation errors and their order, the collected
 * references and dependencies, the hash, the file name, and reading from disk. They also pin the
 * front-matter decoder's limits on nesting and alias expansion, and the basic resolver and SQL
 * generator. Every case builds a fresh processor, so nothing carries over between cases.
 */
#include "sql/processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sql/front_matter.h"
#include "support/temp_dir.h"

namespace quodra::sql {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The default path "views/a.sql" sets the expected FileName "a.sql" in the reference test.
ProcessedSQLFile Process(std::string_view content, const std::string& path = "views/a.sql") {
  return SQLFileProcessor(".").ProcessSQLContent(content, path);
}

// The front-matter reading rules: where the delimiters are, what is YAML and
// what is the body.
TEST(SQLFileProcessorTest, FrontMatterAndBody) {
  struct Case {
    const char* content;
    const char* name;  // nullptr: no metadata (the front matter failed)
    const char* body;
  };
  // A comment line may come before the opening delimiter. Spaces and \r around a delimiter are
  // allowed, and the body is trimmed. Empty front matter, or none at all, still gives metadata
  // with an empty name. A lone delimiter followed by SQL fails, because that SQL is then read as
  // YAML.
  const Case cases[] = {
      {"select 1\n", "", "select 1"},
      {"-- a comment\n---\nname: a\n---\nselect 1;\n", "a", "select 1;"},
      {"  ---  \r\nname: b\n---\r\n\nselect 2\n", "b", "select 2"},
      {"---\n---\nselect 3", "", "select 3"},
      // One delimiter: the lines after it are YAML and the body is everything.
      {"---\nname: c\n", "c", "---\nname: c"},
      {"---\nselect a, b\nfrom t where x = 1", nullptr, ""},
      {"", "", ""},
      {"---\nname: [a\n---\nselect 1", nullptr, ""},
      {"---\nname: 42\ntags: [x, y]\nunknown: {k: v}\n---\nselect 1", "42", "select 1"},
  };
  for (const Case& c : cases) {
    ProcessedSQLFile f = Process(c.content);
    if (c.name == nullptr) {
      EXPECT_FALSE(f.Metadata.has_value()) << c.content;
      ASSERT_EQ(f.ValidationErrors.size(), 1u) << c.content;
      EXPECT_THAT(f.ValidationErrors[0],
                  HasSubstr("Failed to parse front matter: failed to parse YAML front matter: "));
      // When the front matter fails there is no hash and the file is invalid, whatever the body
      // holds.
      EXPECT_EQ(f.Hash, "");
      EXPECT_FALSE(f.Valid);
    } else {
      ASSERT_TRUE(f.Metadata.has_value()) << c.content;
      EXPECT_EQ(f.Metadata->Name, c.name) << c.content;
      // The hash is "hash-" followed by the byte count of the whole content. For "select 1\n" that
      // is "hash-9".
      EXPECT_EQ(f.Hash, "hash-" + std::to_string(std::string_view(c.content).size()));
    }
    EXPECT_EQ(f.RawSQL, c.body) << c.content;
  }
}

TEST(SQLFileProcessorTest, ChecksInOrder) {
  // The name check comes before the empty-SQL check.
  EXPECT_THAT(Process("").ValidationErrors,
              ElementsAre("name is required in metadata", "SQL content cannot be empty"));
  ProcessedSQLFile f = Process(
      "---\nname: a\nmaterialized: View\nseverity: fatal\nlanguage: Python\n---\nselect 1");
  // The three enum checks report in this order, and each reports the offending value.
  EXPECT_THAT(f.ValidationErrors,
              ElementsAre("invalid materialized type: View", "invalid severity: fatal",
                          "invalid language: Python"));
  EXPECT_FALSE(f.Valid);
  ProcessedSQLFile ok = Process(
      "---\nname: a\nmaterialized: incremental\nseverity: warn\nlanguage: plpgsql\n---\nselect 1");
  EXPECT_TRUE(ok.Valid);
  EXPECT_THAT(ok.ValidationErrors, IsEmpty());
}

TEST(SQLFileProcessorTest, ReferencesAndDependencies) {
  ProcessedSQLFile f = Process(
      "---\nname: v\ndepends_on: [sql_view.b, '${x}', sql_view.b, postgres_table.users]\n---\n"
      "select * from ${postgres_table.users} join ${ postgres_table.users } on ${}"
      " join ${ sql_view.c } where ${  }");
  // References are trimmed inside ${ }, duplicates are dropped, and both ${} and ${  } collapse to
  // one empty entry.
  EXPECT_THAT(f.ResourceRefs, ElementsAre("postgres_table.users", "sql_view.c", ""));
  // The depends_on entries come first, kept unchecked ("${x}" stays) and without their duplicate.
  // References not already listed follow, so postgres_table.users appears once.
  EXPECT_THAT(f.Dependencies,
              ElementsAre("sql_view.b", "${x}", "postgres_table.users", "sql_view.c", ""));
  EXPECT_EQ(f.FileName, "a.sql");
  EXPECT_EQ(Process("x", "/p/q/z.sql").FileName, "z.sql");
}

TEST(SQLFileProcessorTest, EqualSizesGiveEqualHashes) {
  // Both texts are eight bytes long, so both hash to "hash-8".
  EXPECT_EQ(Process("select 1").Hash, Process("select 2").Hash);
}

TEST(SQLFileProcessorTest, ReadsFilesAndNamesUnreadableOnes) {
  testing::TempDir dir;
  const std::string path = dir.Write("a.sql", "---\nname: a\n---\nselect 1\n");
  auto f = SQLFileProcessor(dir.path().string()).ProcessSQLFile(path);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->FilePath, path);
  EXPECT_TRUE(f->Valid);
  auto missing = SQLFileProcessor(".").ProcessSQLFile(dir / "none.sql");
  ASSERT_FALSE(missing.ok());
  // A read failure names the path, then adds the underlying reason after ": ".
  EXPECT_THAT(missing.error().message(),
              HasSubstr("failed to read SQL file " + (dir / "none.sql") + ": "));
}

// The decoder's limits: deep nesting and alias expansion fail as front
// matter that cannot be read instead of exhausting the stack or memory.
TEST(FrontMatterTest, DecodingLimits) {
  // 200 levels of brackets exceed the decoder's nesting limit of 64.
  std::string deep = "provider_config: ";
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  auto tooDeep = DecodeFrontMatter(deep);
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_THAT(tooDeep.error().message(), HasSubstr("nested deeper than 64"));

  // Each key from b to j lists ten aliases of the key before it. Alias j would expand to 10^10
  // copies of x, so decoding must stop on a count limit.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  std::string prev = "a";
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) laughs += (i ? ", *" : "*") + prev;
    laughs += "]\n";
    prev = std::string(1, c);
  }
  auto expanded = DecodeFrontMatter(laughs);
  ASSERT_FALSE(expanded.ok());
  EXPECT_THAT(expanded.error().message(), HasSubstr("more than"));

  auto config = DecodeFrontMatter(
      "provider_config: {pool: 5, ratio: 0.5, on: true, name: x}\n"
      "transforms: {from_tables: [a], strategy: merge}\nreplace_on_change: true");
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(config->ProviderConfig.at("pool").as_int(), 5);
  EXPECT_TRUE(config->ReplaceOnChange);
  ASSERT_TRUE(config->Transforms.has_value());
  EXPECT_THAT(config->Transforms->FromTables, ElementsAre("a"));
  // tags given as a scalar is refused, though a list was accepted above.
  EXPECT_FALSE(DecodeFrontMatter("tags: x").ok());
}

TEST(BasicImplementationsTest, ResolverAndGenerator) {
  BasicResourceResolver r;
  // A reference is valid only with a dot. Before registration it resolves to itself, and after
  // registration to the registered target.
  EXPECT_TRUE(r.IsValidReference("a.b"));
  EXPECT_FALSE(r.IsValidReference("ab"));
  EXPECT_EQ(*r.ResolveReference("a.b"), "a.b");
  r.RegisterResource("a.b", "s.t");
  EXPECT_EQ(*r.ResolveReference("a.b"), "s.t");
  BasicProviderSQLGenerator g;
  EXPECT_EQ(*g.GenerateSQL("select 1", "mysql"), "select 1");
  EXPECT_THAT(g.SupportedProviders(),
              ElementsAre("postgres", "mysql", "sqlite", "bigquery", "snowflake"));
}

}  // namespace
}  // namespace quodra::sql
