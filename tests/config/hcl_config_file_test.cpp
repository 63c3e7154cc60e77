/*
 * Tests `ParseHCLConfigFile`, which reads one project file and decodes its provider, variable,
 * resource and module blocks into an `HCLConfig`. The full-language case reads a fixture from the
 * source tree, and the other cases write small files into a temporary directory. Failures are
 * matched by message prefix, with the file name swapped for the real path, because diagnostics
 * name the file by the path that was passed in.
 */
#include "config/hcl_config_file.h"

#include <gtest/gtest.h>

#include "platform/hcl/traversal.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace quodra::config {
namespace {

// Each size is checked with ASSERT before indexing, so a short vector stops the test instead of
// reading out of range.
TEST(HCLConfigFileTest, DecodesAProjectUsingTheWholeLanguage) {
  auto path = testing::SourceDir() + "/tests/fixtures/projects/full/main.qd";
  auto parsed = ParseHCLConfigFile(path);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const HCLConfig& c = parsed.value();

  ASSERT_EQ(c.Providers.size(), 1u);
  EXPECT_EQ(c.Providers[0].Type, "postgres");
  EXPECT_EQ(c.Providers[0].Alias, "main");

  ASSERT_EQ(c.Variables.size(), 5u);
  EXPECT_EQ(c.Variables[0].Name, "environment");
  EXPECT_EQ(c.Variables[0].Description, "Deployment environment");
  EXPECT_NE(c.Variables[0].Type, nullptr);
  EXPECT_NE(c.Variables[0].Default, nullptr);
  EXPECT_TRUE(c.Variables[2].Sensitive);
  // Expression fields are pointers that stay null when the attribute is absent, as with this
  // sensitive variable that has no default.
  EXPECT_EQ(c.Variables[2].Default, nullptr);

  ASSERT_EQ(c.CreateResources.size(), 1u);
  EXPECT_EQ(c.CreateResources[0].Type, "postgres_table");
  EXPECT_EQ(c.CreateResources[0].Name, "users");
  EXPECT_TRUE(c.CreateResources[0].DependsOn.empty());

  ASSERT_EQ(c.Resources.size(), 1u);
  const HCLResource& r = c.Resources[0];
  // The provider reference is kept as "type.alias" text.
  EXPECT_EQ(r.Provider, "postgres.main");
  EXPECT_NE(r.Count, nullptr);
  ASSERT_TRUE(r.Lifecycle.has_value());
  EXPECT_TRUE(r.Lifecycle->PreventDestroy);
  ASSERT_TRUE(r.Connection.has_value());
  EXPECT_EQ(r.Connection->User, "admin");
  EXPECT_EQ(r.Connection->Port, 5432);
  ASSERT_NE(r.Connection->Password, nullptr);
  // The password stays an unevaluated expression, and its traversals show that it refers to
  // exactly one variable.
  auto refs = platform::hcl::Variables(*r.Connection->Password);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(platform::hcl::TraversalToString(refs[0]), "var.db_password");
  ASSERT_EQ(r.Provisioner.size(), 1u);
  EXPECT_EQ(r.Provisioner[0].Type, "sql");
  EXPECT_EQ(r.Provisioner[0].When, "create");
  // Attributes that are not decoded into named fields remain findable by name in the block's
  // syntax body.
  EXPECT_NE(r.Attrs.syntax().FindAttribute("config"), nullptr);

  ASSERT_EQ(c.DiscoverResources.size(), 1u);
  ASSERT_TRUE(c.DiscoverResources[0].Validation.has_value());
  EXPECT_EQ(c.DiscoverResources[0].Validation->Required, true);
  EXPECT_EQ(c.DiscoverResources[0].Validation->ExpectedType, "table");
  EXPECT_EQ(c.DiscoverResources[0].Validation->Filters, std::vector<std::string>{"public.*"});

  // The fixture holds no resources that this extraction picks up, so success yields an empty list.
  auto rbac = c.ExtractQuodraRBACResources();
  ASSERT_TRUE(rbac.ok());
  EXPECT_TRUE(rbac.value().empty());
}

// An extra module attribute, an empty `depends_on` and a variable's validation expression must all
// decode without error.
TEST(HCLConfigFileTest, ModulesAndOptionalParts) {
  testing::TempDir dir;
  auto path = dir.Write("main.qd", R"(
module "db" {
  source  = "./modules/db"
  version = "1.2.0"
  size    = var.size
}
resource "postgres_table" "t" {
  depends_on = []
  schema     = "app"
}
variable "v" {
  validation = var.v != ""
}
)");
  auto parsed = ParseHCLConfigFile(path);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  ASSERT_EQ(parsed.value().Modules.size(), 1u);
  EXPECT_EQ(parsed.value().Modules[0].Source, "./modules/db");
  EXPECT_EQ(parsed.value().Modules[0].Version, "1.2.0");
  EXPECT_NE(parsed.value().Variables[0].Validation, nullptr);
}

TEST(HCLConfigFileTest, ProviderAliasIsOptional) {
  testing::TempDir dir;
  auto path = dir.Write("main.qd",
                        "provider \"postgres\" {\n  host = \"a\"\n}\n"
                        "provider \"sqlite\" \"local\" {}\n");
  auto parsed = ParseHCLConfigFile(path);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  ASSERT_EQ(parsed->Providers.size(), 2u);
  EXPECT_EQ(parsed->Providers[0].Type, "postgres");
  // A provider with only a type label gets an empty alias.
  EXPECT_EQ(parsed->Providers[0].Alias, "");
  platform::hcl::Diagnostics diags;
  // `host` is the only attribute left in the first provider's body.
  EXPECT_EQ(parsed->Providers[0].Attrs.JustAttributes(diags).size(), 1u);
  EXPECT_EQ(parsed->Providers[1].Type, "sqlite");
  EXPECT_EQ(parsed->Providers[1].Alias, "local");
}

// Every case overwrites the same main.qd. A prefix that ends right after the colon only requires a
// decode failure, not a particular diagnostic.
TEST(HCLConfigFileTest, Failures) {
  testing::TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"provider {}\n", "failed to decode HCL configuration: main.qd:1,10-11: Missing type for provider"},
      {"provider \"a\" \"b\" \"c\" {}\n",
       "failed to decode HCL configuration: main.qd:1,18-21: Extraneous label for provider"},
      {"widget \"a\" {}\n", "failed to decode HCL configuration: "},
      {"name = \"x\"\n", "failed to decode HCL configuration: "},
      {"variable \"v\" {\n  description = var.x\n}\n",
       "failed to decode HCL configuration: main.qd:2,17-20: Variables not allowed"},
      {"variable \"v\" {\n  colour = \"red\"\n}\n", "failed to decode HCL configuration: "},
      {"resource \"a\" \"b\" {\n  depends_on = [upper(\"x\")]\n}\n",
       "failed to decode HCL configuration: main.qd:2,17-27: Function calls not allowed"},
      {"resource \"a\" \"b\" {\n  lifecycle {\n    prevent = true\n  }\n}\n", "failed to decode HCL configuration: "},
      {"resource \"a\" \"b\" {\n  connection {\n    type = \"ssh\"\n  }\n}\n",
       "failed to decode HCL configuration: "},
      {"resource \"a\" \"b\" {\n  provisioner \"x\" {\n    when = \"create\"\n  }\n}\n",
       "failed to decode HCL configuration: "},
      {"module \"m\" {}\n", "failed to decode HCL configuration: "},
  };
  for (const auto& [content, prefix] : cases) {
    auto path = dir.Write("main.qd", content);
    auto parsed = ParseHCLConfigFile(path);
    ASSERT_FALSE(parsed.ok()) << content;
    std::string message = parsed.error().message();
    // Ranges name the file by the path given.
    std::string expected = prefix;
    // The 7 replaced characters are "main.qd", which is swapped for the full path that the
    // diagnostics print.
    if (auto at = expected.find("main.qd"); at != std::string::npos) expected.replace(at, 7, path);
    EXPECT_TRUE(message.starts_with(expected)) << message;
  }

  // A file that cannot be read fails at the parse stage, whose prefix differs from the decode
  // failures above.
  auto missing = dir / "missing.qd";
  auto parsed = ParseHCLConfigFile(missing);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(), "failed to parse HCL file " + missing +
                                          ": Failed to read file; The configuration file \"" + missing +
                                          "\" could not be read.");
  // An unclosed block is a syntax error, so it is also reported as a parse failure rather than a
  // decode failure.
  auto broken = dir.Write("broken.qd", "resource \"a\" \"b\" {\n");
  EXPECT_TRUE(ParseHCLConfigFile(broken).error().message().starts_with("failed to parse HCL file " + broken + ": "));
}

}  // namespace
}  // namespace quodra::config
