// The project templates of `new`: placeholder filling and canonical form.
#include "cli/templates/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/hcl/format.h"
#include "platform/hcl/parser.h"

namespace quodra::cli::templates {
namespace {

using ::testing::HasSubstr;

// Counts every occurrence of what, overlapping ones included, since each search resumes one
// character past the last hit.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each list entry that names a known provider adds its blocks, so mysql listed twice gives two
// provider blocks and two resource blocks per placeholder. Its password variable is still declared
// once per placeholder, ahead of the first mysql block. Names must match exactly: Kafka, oracle
// and a postgres with a leading space are ignored, and a placeholder left with nothing becomes the
// comment shown.
TEST(TemplatesTest, ProviderBlocksFollowTheListAndDeclareEachPasswordOnce) {
  const std::string tmpl = "P\n{{PROVIDER_BLOCKS}}R\n{{RESOURCE_BLOCKS}}again {{PROVIDER_BLOCKS}}";
  std::string out = processTemplateContent(tmpl, {{"mysql", "postgres", "mysql", "Kafka", ""}, {}});
  EXPECT_EQ(Count(out, "provider \"mysql\""), 4u);  // twice per placeholder
  EXPECT_EQ(Count(out, "provider \"postgres\""), 2u);
  EXPECT_EQ(Count(out, "variable \"mysql_password\""), 2u);  // once per placeholder
  EXPECT_EQ(Count(out, "create \"mysql_table\""), 2u);
  EXPECT_EQ(Count(out, "kafka"), 0u);  // names are case-sensitive
  EXPECT_LT(out.find("provider \"mysql\""), out.find("provider \"postgres\""));
  EXPECT_LT(out.find("variable \"mysql_password\""), out.find("provider \"mysql\""));

  EXPECT_EQ(processTemplateContent(tmpl, {{"oracle", " postgres"}, {}}),
            "P\n# No configuration needed"
            "R\n# No configuration needed"
            "again # No configuration needed");
  // No list at all means postgres.
  EXPECT_THAT(processTemplateContent(tmpl, {}), HasSubstr("create \"postgres_table\" \"users\""));
}

TEST(TemplatesTest, EveryFileParsesAndIsInCanonicalForm) {
  const std::vector<std::vector<std::string>> providerLists = {
      {}, {"postgres", "mysql", "kafka", "dagster", "postgres"}, {"nothing"}};
  for (const auto& [name, tmpl] : GetAvailableTemplates()) {
    for (const auto& providers : providerLists) {
      for (const auto& [path, text] : tmpl.Files) {
        const std::string out = processTemplateContent(text, {providers, {}});
        EXPECT_EQ(out.find("vqzmtwrk"), std::string::npos);
        // Only files ending in .qd are parsed and formatted; other files are checked for the
        // marker alone.
        if (path.size() < 3 || path.substr(path.size() - 3) != ".qd") continue;
        platform::hcl::Diagnostics diags;
        (void)platform::hcl::ParseConfig(out, path, diags);
        EXPECT_FALSE(diags.HasErrors()) << name << "/" << path << ": " << diags.Text();
        EXPECT_EQ(platform::hcl::Format(out), out) << name << "/" << path;
      }
    }
  }
}

}  // namespace
}  // namespace quodra::cli::templates
