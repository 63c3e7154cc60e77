/*
 * Checks how the standard resolver handles resource references written as type.name with an
 * optional property, either bare or wrapped in ${ }. It covers parsing a reference into parts,
 * resolving it to a schema-qualified value quoted for the context's provider, substituting every
 * reference inside a SQL string, and recording dependencies on the resolver's tracker. Each test
 * builds its own resolver, and the tracker state checked in ResolveAllReferences builds up over
 * the calls made on that one resolver. The last test drives the smaller building blocks directly:
 * the in-memory registry, the context resolver and the provider resolver.
 */
#include "sql/references.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quodra::sql {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One background context, shared by every resolve call in these tests.
const base::Context kCtx = base::Context::Background();

TEST(ResourceReferenceTest, Parsing) {
  auto resolver = NewStandardResolver();
  // Spaces around the braces and around the dot are tolerated, so the type and name compare equal
  // to the bare form, while OriginalRef keeps the exact input with its spaces.
  ResourceReference wrapped = resolver->ParseResourceReference(" ${ postgres_table . users } ");
  ResourceReference bare = resolver->ParseResourceReference("postgres_table.users");
  EXPECT_TRUE(wrapped.IsValid);
  EXPECT_EQ(wrapped.ResourceType, bare.ResourceType);
  EXPECT_EQ(wrapped.ResourceName, "users");
  EXPECT_EQ(wrapped.OriginalRef, " ${ postgres_table . users } ");
  // FullPath keeps each part with its inner spaces, giving 'postgres_table ' and ' users', whereas
  // ResourceName is trimmed to 'users'.
  EXPECT_THAT(wrapped.FullPath, ElementsAre("postgres_table ", " users"));

  // A single part does not stop parsing with an error. It comes back as an invalid reference with
  // the reason in ErrorMessage.
  ResourceReference one = resolver->ParseResourceReference("users");
  EXPECT_FALSE(one.IsValid);
  EXPECT_EQ(one.ErrorMessage, "resource reference must have at least resource_type.resource_name");
  // The type is checked against a known set during parsing, so an unrecognized prefix such as
  // postgres_view is refused before resolution starts.
  ResourceReference unknown = resolver->ParseResourceReference("postgres_view.v");
  EXPECT_FALSE(unknown.IsValid);
  EXPECT_EQ(unknown.ErrorMessage, "unknown resource type: postgres_view");
  // The third part becomes Property, and a fourth part is kept in FullPath but gets no field of
  // its own.
  ResourceReference four = resolver->ParseResourceReference("sql_view.v.name.extra");
  EXPECT_EQ(four.Property, "name");
  EXPECT_EQ(four.FullPath.size(), 4u);
}

// Resolution by type and property, with names that need quoting written
// for the context's provider.
TEST(ResourceReferenceTest, ResolvedValues) {
  // One row per reference. When resolution fails, value holds the expected error text instead, so
  // successes and failures share one table.
  struct Case {
    const char* ref;
    const char* provider;
    const char* schema;
    const char* value;  // or the error's text
  };
  // An empty schema falls back to public, and a data object gets no schema at all. Properties pick
  // out a part (schema, name) or return the qualified name (full_name). An unknown property fails
  // for functions and tables but not for data objects, which fall back to the name. Parts past the
  // property are ignored, and an unknown provider still resolves. Quoting follows the context's
  // provider, not the type: a postgres_table on sqlite gets double quotes with the inner quote
  // doubled, a mysql_table on bigquery gets backticks with the inner backtick doubled, and on
  // mysql, user is quoted while users is not.
  const Case cases[] = {
      {"postgres_table.users", "postgres", "", "public.users"},
      {"postgres_table.users", "postgres", "staging", "staging.users"},
      {"sql_view.v.schema", "postgres", "", "public"},
      {"sql_view.v.name", "postgres", "", "v"},
      {"mysql_table.users.full_name", "mysql", "app", "app.users"},
      {"sql_function.f.columns", "postgres", "",
       "failed to resolve sql_function reference: unknown function property: columns"},
      {"postgres_table.users.columns", "postgres", "",
       "failed to resolve postgres_table reference: unknown table property: columns"},
      {"quodra_data_object.d.columns", "postgres", "", "*"},
      {"quodra_data_object.d", "postgres", "", "d"},
      {"quodra_data_object.d.other", "postgres", "", "d"},
      {"sql_view.v.name.b", "postgres", "", "v"},
      {"sql_view.x", "nosuch", "", "public.x"},
      {"users", "postgres", "",
       "invalid reference users: resource reference must have at least "
       "resource_type.resource_name"},
      // Names that are not plain, or are reserved words, are quoted.
      {"postgres_table.order-items", "postgres", "my schema", "\"my schema\".\"order-items\""},
      {"postgres_table.a\"b", "sqlite", "", "public.\"a\"\"b\""},
      {"mysql_table.users", "mysql", "", "public.users"},
      {"mysql_table.user", "mysql", "", "public.`user`"},
      {"mysql_table.select", "mysql", "", "public.`select`"},
      {"mysql_table.a`b", "bigquery", "x-y", "`x-y`.`a``b`"},
      {"quodra_data_object.my obj", "postgres", "", "\"my obj\""},
  };
  for (const Case& c : cases) {
    // A fresh resolver per row, so nothing a resolver keeps, such as its tracker, carries from one
    // case into the next.
    auto resolver = NewStandardResolver();
    // Only the provider and the schema vary between rows; the other fields stay empty.
    ResolutionContext context{c.provider, c.schema, "", {}, {}};
    auto r = resolver->ResolveReference(kCtx, c.ref, context);
    if (r.ok()) {
      EXPECT_EQ(r->ResolvedValue, c.value) << c.ref;
    } else {
      EXPECT_EQ(r.error().message(), c.value) << c.ref;
    }
  }
  auto resolver = NewStandardResolver();
  auto r = resolver->ResolveReference(kCtx, "sql_view.v", {"postgres", "", "", {}, {}});
  ASSERT_TRUE(r.ok());
  // ObjectType and Provider come from the reference's type and not from the context: the context
  // says postgres, yet Provider is sql.
  EXPECT_EQ(r->ObjectType, "view");
  EXPECT_EQ(r->Provider, "sql");
  EXPECT_EQ(r->Schema, "public");
  // The dependency is recorded in bare form, without the ${ } wrapper.
  EXPECT_THAT(r->Dependencies, ElementsAre("sql_view.v"));
}

TEST(ResourceReferenceTest, ResolveAllReferences) {
  auto resolver = NewStandardResolver();
  ResolutionContext context{"postgres", "", "", {}, {}};
  auto all = resolver->ResolveAllReferences(
      kCtx, "select * from ${postgres_table.users} u join ${mysql_table.orders} o "
            "on ${postgres_table.users}.id = o.uid",
      context);
  ASSERT_TRUE(all.ok()) << all.error().message();
  // Every occurrence is replaced, both copies of postgres_table.users included, and
  // mysql_table.orders also gets public because the context names no schema.
  EXPECT_EQ(all->first,
            "select * from public.users u join public.orders o on public.users.id = o.uid");
  // The second list holds each distinct reference once, in order of first appearance.
  EXPECT_THAT(all->second, ElementsAre("postgres_table.users", "mysql_table.orders"));
  // The tracker, keyed by the context's provider, keeps one entry per occurrence, so the repeated
  // table appears twice, and not in the order of the text.
  EXPECT_THAT(resolver->tracker().GetDependencies("postgres"),
              ElementsAre("mysql_table.orders", "postgres_table.users", "postgres_table.users"));
  auto graph = resolver->tracker().BuildDependencyGraph();
  ASSERT_TRUE(graph.ok());
  // Graph keys join the context's provider and the referenced provider with '->', so only the
  // cross-provider reference lands under postgres->mysql.
  EXPECT_THAT(graph->at("postgres->mysql"), ElementsAre("mysql_table.orders"));

  // Text with no references comes back unchanged, with an empty reference list.
  auto none = resolver->ResolveAllReferences(kCtx, "select 1", context);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->first, "select 1");
  EXPECT_THAT(none->second, IsEmpty());

  // One bad reference fails the whole call. The message nests the ${ } form, the bare reference
  // and the parse reason, in that order.
  auto bad = resolver->ResolveAllReferences(kCtx, "select ${postgres_view.v}", context);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "failed to resolve reference ${postgres_view.v}: invalid reference postgres_view.v: "
            "unknown resource type: postgres_view");
}

TEST(ResourceReferenceTest, BasicParts) {
  // The registry is constructed with its set of known types, here just t.
  InMemoryResourceRegistry registry({"t"});
  base::Value object;
  // For a name never registered, the lookup still fills the object with a map whose name entry
  // echoes the requested name, and the call's result tests false both here and after registering.
  ASSERT_FALSE(registry.GetResource(kCtx, "t", "a", object));
  EXPECT_EQ(object.as_map().at("name").as_string(), "a");
  // Once a name is registered, the lookup hands back the stored value instead of the generated
  // map.
  registry.RegisterResource("t", "a", base::Value("x"));
  ASSERT_FALSE(registry.GetResource(kCtx, "t", "a", object));
  EXPECT_EQ(object.as_string(), "x");
  BasicContextResolver contexts;
  const base::Value none;
  ResolutionContext withDb{"", "", "", {{"database", "db"}}, {}};
  // The database comes from the 'database' entry of the map passed as the context's fourth field.
  EXPECT_EQ(contexts.ResolveDatabase(none, &withDb), "db");
  // With no context, the database is empty while the schema falls back to public.
  EXPECT_EQ(contexts.ResolveDatabase(none, nullptr), "");
  EXPECT_EQ(contexts.ResolveSchema(none, nullptr), "public");
  BasicProviderResolver providers;
  // A known resource type maps to its provider, while a name such as plain comes back unchanged.
  EXPECT_EQ(*providers.ResolveProvider("postgres_table"), "postgres");
  EXPECT_EQ(*providers.ResolveProvider("plain"), "plain");
}

}  // namespace
}  // namespace quodra::sql
