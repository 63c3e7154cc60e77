// ORM discovery and its parsers on small fixture projects.
#include "cli/governance/orm_discovery.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "cli/governance/orm_results.h"
#include "support/temp_dir.h"
#include "support/paths.h"

namespace quodra::cli::governance {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Fixture projects are read in place from the source tree; for example, Fixture("django") gives
// "<source dir>/tests/fixtures/orm/django".
std::string Fixture(const std::string& name) { return testing::SourceDir() + "/tests/fixtures/orm/" + name; }

// Flattens each field to "name:type:column", appending ":null" only when the field is nullable, so
// a whole field list can be matched with one ElementsAre; a nullable TextField named body gives
// "body:TextField:body:null".
std::vector<std::string> Describe(const std::vector<orm::Field>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields)
    out.push_back(f.Name + ":" + f.Type + ":" + f.ColumnName + (f.Nullable ? ":null" : ""));
  return out;
}
// Same flattening for TypeORM columns, with the length where fields have the column name; a column
// whose decorator gives no length prints 0, as in "id:number:0".
std::vector<std::string> Describe(const std::vector<orm::Column>& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns)
    out.push_back(c.Name + ":" + c.Type + ":" + std::to_string(c.Length) + (c.Nullable ? ":null" : ""));
  return out;
}

TEST(ORMDiscoveryTest, DjangoProjectGivesItsOwnModelsOnly) {
  const auto d = discoverORMSchemas(base::Context::Background(), Fixture("django"), "");
  ASSERT_EQ(d.schemas.size(), 1u);  // no TypeORM schema, nothing from .venv
  const auto& s = d.schemas[0];
  EXPECT_EQ(s.ORMType, "django");
  // A Django schema carries its records in Models, so Entities stays unset here.
  EXPECT_FALSE(s.Entities.has_value());
  ASSERT_EQ(s.Models->size(), 3u);
  const auto& tag = (*s.Models)[0];
  const auto& post = (*s.Models)[1];
  const auto& comment = (*s.Models)[2];
  EXPECT_EQ(tag.TableName, "blog_tags");       // db_table in double quotes
  EXPECT_EQ(post.TableName, "blog_posts");     // db_table in single quotes
  EXPECT_EQ(comment.TableName, "blog_comment");  // app label and class name
  // A foreign key's column gains the "_id" suffix (author becomes author_id), and a field whose
  // type the parser does not recognise is kept with type Unknown rather than dropped, as tags
  // shows.
  EXPECT_THAT(Describe(*post.Fields),
              ElementsAre("title:CharField:title", "body:TextField:body:null", "views:IntegerField:views",
                          "author:ForeignKey:author_id", "tags:Unknown:tags"));
  EXPECT_THAT(Describe(*comment.Fields), ElementsAre("post:ForeignKey:post_id:null", "text:TextField:text"));
  // newest is keyed by framework name, so the django run must leave an entry under "django".
  EXPECT_TRUE(d.newest.contains("django"));
}

TEST(ORMDiscoveryTest, TypeORMProjectKeepsColumnsAfterMethodsAndMultiLineDecorators) {
  const auto d = discoverORMSchemas(base::Context::Background(), Fixture("typeorm"), "");
  ASSERT_EQ(d.schemas.size(), 1u);
  const auto& entities = *d.schemas[0].Entities;
  ASSERT_EQ(entities.size(), 1u);  // Draft is never closed; node_modules is not read
  EXPECT_EQ(entities[0].Name, "User");
  EXPECT_EQ(entities[0].TableName, "users");
  // The property name is kept as written, including its "?" marker, as in "age?".
  EXPECT_THAT(Describe(*entities[0].Columns),
              ElementsAre("id:number:0", "email:varchar:100:null", "age?:int:0:null"));
  // The unclosed Draft is not skipped silently: it becomes the only problem of the discovery.
  ASSERT_EQ(d.problems.size(), 1u);
  EXPECT_THAT(d.problems[0], HasSubstr("entity Draft is never closed"));
}

TEST(ORMDiscoveryTest, EmptyOrUnknownSelectsNothing) {
  struct Case {
    std::string path, framework;
  };
  // Framework matching is case-sensitive ("Django" selects nothing), an unknown name such as
  // "prisma" selects nothing, and so does a framework the project does not use; a path that does
  // not exist gives no schemas as well.
  for (const auto& c : {Case{Fixture("empty"), ""}, Case{"/nonexistent/orm", ""}, Case{Fixture("django"), "Django"},
                        Case{Fixture("django"), "prisma"}, Case{Fixture("django"), "typeorm"}}) {
    EXPECT_TRUE(discoverORMSchemas(base::Context::Background(), c.path, c.framework).schemas.empty())
        << c.path << " " << c.framework;
  }
}

TEST(ORMDiscoveryTest, FieldAndColumnLines) {
  struct FieldCase {
    std::string line, want;
  };
  // DateField is outside the recognised types and becomes Unknown, while null=True still marks it
  // nullable; a line with no "name =" before the call yields a field with an empty name.
  for (const auto& c : std::vector<FieldCase>{
           {"title = models.CharField(max_length=200)", "title:CharField:title"},
           {"created = models.DateField(null=True)", "created:Unknown:created:null"},
           {"user = models.ForeignKey(User, on_delete=models.CASCADE)", "user:ForeignKey:user_id"},
           {"models.CharField()", ""}}) {
    auto f = parseFieldDefinition(c.line);
    // An empty want stands for a rejected line, so the name is checked before the field is
    // described.
    EXPECT_EQ(f.Name.empty() ? "" : Describe({f})[0], c.want) << c.line;
  }
  // The type and length come from the decorator's options, so 'decimal' wins over the property's
  // TypeScript type; the name comes from the property line without its type annotation and
  // semicolon.
  auto col = parseTypeORMColumn("@Column({ type: 'decimal', length: 12 })", "price: number;");
  EXPECT_EQ(Describe({col})[0], "price:decimal:12");
  // A following line that is no property, such as a closing brace, gives a column without a name.
  EXPECT_TRUE(parseTypeORMColumn("@Column()", "}").Name.empty());
}

TEST(ORMDiscoveryTest, ParserEdgeCases) {
  testing::TempDir dir;
  auto write = [&](const std::string& rel, const std::string& text) {
    const auto p = dir.path() / rel;
    std::filesystem::create_directories(p.parent_path());
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the file before any parser opens it.
    std::ofstream(p) << text;
    return p.string();
  };
  // Top-level models.py keeps the lower-cased class name; other bases and a
  // base on the next line are no models.
  const auto top = write("models.py",
                         "class Note(models.Model):\n    text = models.TextField()\n"
                         "class Profile(AbstractUser):\n    bio = models.TextField()\n"
                         "class Later(\n    models.Model):\n");
  auto parsed = parseDjangoModelsFile(top, "");
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->models.size(), 1u);
  EXPECT_EQ(parsed->models[0].TableName, "note");
  // Entities: empty @Entity(), no decorator, default export, decorator without property.
  const auto ts = write("e.entity.ts",
                        "@Entity()\nexport class A {\n  @PrimaryGeneratedColumn()\n  id: number;\n}\n"
                        "export class B {\n  @Column()\n}\n"
                        "export default class C {\n  @Column()\n  x: string;\n}\n");
  auto entities = parseTypeORMEntityFile(ts);
  ASSERT_TRUE(entities.ok());
  // B sits between A and C in the file and comes back second, so the first entry is A, whose empty
  // @Entity() leaves no table name; the default-exported C is not kept, and B, lacking @Entity, is
  // listed in unkeyed.
  ASSERT_EQ(entities->entities.size(), 2u);
  EXPECT_EQ(entities->entities[0].TableName, "");
  EXPECT_EQ(entities->entities[1].Name, "B");
  EXPECT_THAT(entities->unkeyed, ElementsAre("B"));
  // B's @Column() is followed directly by the closing brace, which produces this single problem.
  ASSERT_EQ(entities->problems.size(), 1u);
  EXPECT_THAT(entities->problems[0], HasSubstr("column decorator has no property"));
  // A start path that is a symbolic link is followed.
  std::filesystem::create_directory_symlink(Fixture("django"), dir.path() / "link");
  // Reached through the link, the django fixture yields exactly one models file.
  EXPECT_EQ(findDjangoModelFiles((dir.path() / "link").string()).size(), 1u);
  // A file that cannot be read gives an error result, not an empty model list.
  EXPECT_FALSE(parseDjangoModelsFile((dir.path() / "missing.py").string(), "").ok());
}

// The tables as the frameworks create them: Django's implicit "id" (unless a
// field is the primary key), "<name>_id" for a foreign key and no column
// for a many-to-many field; TypeORM's snake-cased class name when
// @Entity() names no table and properties without "?" or "!".
TEST(ORMDiscoveryTest, TablesAsTheFrameworksNameThemInTheDatabase) {
  const auto d = discoverORMSchemas(base::Context::Background(), Fixture("compare"), "");
  std::vector<std::string> tables;
  // Each table is flattened as framework:model:table:columns, so order and content are checked
  // together; Tag has only "code", because its primary-key field replaces the implicit id.
  for (const auto& t : d.tables)
    tables.push_back(t.framework + ":" + t.model + ":" + t.name + ":" + base::Join(t.columns, ","));
  EXPECT_THAT(tables, ElementsAre("django:Customer:shop_customer:id,name,email",
                                  "django:Order:orders:id,customer_id,total", "django:Tag:shop_tag:code",
                                  "typeorm:InvoiceLine:invoice_line:id,amount,note"));
  ASSERT_EQ(d.schemas.size(), 2u);
  EXPECT_EQ((*d.schemas[1].Entities)[0].TableName, "");  // the record keeps what the decorator says

  // A run of capitals stays together as one word but gives up its last capital when that capital
  // starts a lower-case word (HTTPRequest gives http_request), and a capital after a digit starts
  // a new word (OAuth2Token gives o_auth2_token).
  const std::pair<const char*, const char*> kNames[] = {
      {"User", "user"}, {"UserProfile", "user_profile"}, {"HTTPRequest", "http_request"},
      {"OAuth2Token", "o_auth2_token"}, {"ABCDef", "abc_def"}};
  for (const auto& [cls, table] : kNames) {
    orm::Entity e;
    e.Name = cls;
    EXPECT_EQ(typeORMTableOf(e).name, table) << cls;
  }
  orm::Entity named;
  named.Name = "UserProfile";
  named.TableName = "Profiles";
  // A table name set on the entity is returned exactly as given, capital letter included.
  EXPECT_EQ(typeORMTableOf(named).name, "Profiles");
}

TEST(ORMChecksTest, FindingsOverFixtures) {
  const auto django = discoverORMSchemas(base::Context::Background(), Fixture("django"), "");
  // The flag turns suggestions on; with it false, as below, the undiscovered User behind
  // Post.author is not reported.
  auto f = checkORMSchemas(django, true);
  EXPECT_TRUE(f.errors.empty());
  EXPECT_THAT(f.warnings, ElementsAre("Field 'Post.tags' has an unrecognised type"));
  EXPECT_THAT(f.suggestions,
              ElementsAre("Foreign key 'Post.author' refers to model 'User', which was not discovered"));
  EXPECT_TRUE(checkORMSchemas(django, false).suggestions.empty());
  const auto ts = discoverORMSchemas(base::Context::Background(), Fixture("typeorm"), "");
  EXPECT_EQ(checkORMSchemas(ts, false).errors.size(), 1u);
  // Appending a copy of Tag makes two models claim blog_tags, which is reported as an error naming
  // both.
  Discovery twice = django;
  twice.schemas[0].Models->push_back((*twice.schemas[0].Models)[0]);
  EXPECT_THAT(checkORMSchemas(twice, false).errors,
              ElementsAre("model Tag and model Tag of django use the same table blog_tags"));
}

}  // namespace
}  // namespace quodra::cli::governance
