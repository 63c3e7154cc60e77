// The module registry: registries, search order and provider tags.
#include "modules/registry.h"

#include <gtest/gtest.h>

namespace quodra::modules {
namespace {

// A new registry holds one public entry named default. AddRegistry rejects an empty name or URL
// and replaces an entry whose name exists. Clearing DefaultRegistry in the config leaves no
// entries, and searching then succeeds with an empty list.
TEST(ModuleRegistryTest, DefaultsAndAddRegistry) {
  ModuleRegistry registry = NewModuleRegistry();
  ASSERT_EQ(registry.Registries().size(), 1u);
  const Registry& def = registry.Registries().at("default");
  EXPECT_EQ(def.URL, kDefaultModuleRegistry);
  EXPECT_EQ(def.Type, "public");
  EXPECT_EQ(registry.Config().CacheDir, ".quodra/cache/modules");
  EXPECT_EQ(registry.Config().CacheTTL, std::chrono::hours(24));
  EXPECT_EQ(registry.Config().MaxConcurrent, 5);

  EXPECT_EQ(registry.AddRegistry({"", "https://x", "private", {}, {}}).message(), "registry name cannot be empty");
  EXPECT_EQ(registry.AddRegistry({"corp", "", "private", {}, {}}).message(), "registry URL cannot be empty");
  ASSERT_FALSE(registry.AddRegistry({"default", "https://mirror", "private", {}, {}}));
  EXPECT_EQ(registry.Registries().at("default").URL, "https://mirror");

  RegistryConfig none;
  none.DefaultRegistry.clear();
  EXPECT_TRUE(NewModuleRegistry(none).Registries().empty());

  auto found = registry.SearchModules(base::Context::Background(), {"x", "", "", {}, 10, "relevance"});
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
}

TEST(ModuleRegistryTest, ResultsByDownloadsThenStarsThenName) {
  auto make = [](const char* name, int downloads, int stars) {
    ModuleSearchResult r;
    r.Name = name;
    r.Downloads = downloads;
    r.Stars = stars;
    return r;
  };
  const std::vector<ModuleSearchResult> input = {make("few", 5, 1), make("zeta", 9, 2), make("alpha", 9, 2),
                                                 make("starless", 9, 1)};
  auto names = [](const std::vector<ModuleSearchResult>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.Name);
    return out;
  };
  auto all = input;
  // Results are ordered by downloads descending, then stars descending, then name ascending. A
  // limit of 0 keeps all, and a limit above the count keeps the four. alpha and zeta tie at 9
  // downloads and 2 stars, so the name puts alpha first. starless also has 9 downloads but only 1
  // star.
  SortAndLimit(all, 0);
  EXPECT_EQ(names(all), (std::vector<std::string>{"alpha", "zeta", "starless", "few"}));
  auto two = input;
  SortAndLimit(two, 2);
  EXPECT_EQ(names(two), (std::vector<std::string>{"alpha", "zeta"}));
  auto many = input;
  SortAndLimit(many, 10);
  EXPECT_EQ(many.size(), 4u);
}

TEST(ModuleRegistryTest, ProviderFromTags) {
  struct Case {
    std::vector<std::string> tags;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{"fast", "Database:Postgres"}, "postgres"},
           {{"kafka", "streaming:pulsar"}, "pulsar"},  // a prefix beats an earlier known name
           {{"provider:", "Snowflake"}, "snowflake"},  // an empty rest does not count
           {{"tables", "cache"}, "unknown"},
           {{}, "unknown"},
       }) {
    // A tag with a colon and a non-empty rest gives that rest lowercased, so Database:Postgres
    // gives postgres. Otherwise a known provider name among the tags is lowercased, and with
    // neither the answer is unknown.
    EXPECT_EQ(extractProviderFromTags(c.tags), c.want);
  }
}

}  // namespace
}  // namespace quodra::modules
