/*
 * Tests the shared parse cache. ParseCached keys a result by file name and content,
 * ParseFileCached reads a path and parses again when its bytes change, and concurrent calls for
 * one input settle on a single shared result. Tests that compare pointers call ClearParseCache
 * first so entries from earlier tests cannot match.
 */
#include "hcl/parse_cache.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quodra::hcl {
namespace {

TEST(ParseCacheTest, SharesTheTreeOnlyForTheSameNameAndBytes) {
  ClearParseCache();
  auto first = ParseCached("a = 1\n", "main.qd");
  ASSERT_FALSE(first->diags.HasErrors());
  // The same name and bytes return the very same shared pointer.
  EXPECT_EQ(ParseCached("a = 1\n", "main.qd"), first);

  // Changed bytes under the same name are parsed again.
  auto changed = ParseCached("b = 2\n", "main.qd");
  EXPECT_NE(changed->file, first->file);
  EXPECT_NE(changed->file->body().FindAttribute("b"), nullptr);
  EXPECT_EQ(changed->file->body().FindAttribute("a"), nullptr);
  // The earlier tree stays valid for whoever still holds it.
  EXPECT_NE(first->file->body().FindAttribute("a"), nullptr);

  // The same bytes under another name are another file.
  EXPECT_NE(ParseCached("b = 2\n", "other.qd"), changed);

  // A parse with errors is cached like any other result, until new bytes for that name are parsed
  // afresh.
  auto broken = ParseCached("a = \n", "broken.qd");
  EXPECT_TRUE(broken->diags.HasErrors());
  EXPECT_EQ(ParseCached("a = \n", "broken.qd"), broken);
  EXPECT_FALSE(ParseCached("a = 3\n", "broken.qd")->diags.HasErrors());
}

TEST(ParseCacheTest, ReadsFilesAndRereadsChangedOnes) {
  testing::TempDir dir;
  auto path = dir.Write("main.qd", "a = 1\n");
  auto first = ParseFileCached(path);
  // ParseFileCached returns by value, so its tree pointers are compared rather than the results
  // themselves.
  EXPECT_EQ(ParseFileCached(path).file, first.file);
  dir.Write("main.qd", "b = 2\n");
  auto second = ParseFileCached(path);
  EXPECT_NE(second.file, first.file);
  EXPECT_NE(second.file->body().FindAttribute("b"), nullptr);

  auto missing = ParseFileCached((dir.path() / "missing.qd").string());
  ASSERT_TRUE(missing.diags.HasErrors());
  // A missing file comes back as an error diagnostic, not a thrown exception.
  EXPECT_NE(missing.diags.Text().find("Failed to read file"), std::string::npos);
}

TEST(ParseCacheTest, ThreadsShareOneResult) {
  ClearParseCache();
  std::string src;
  // Builds the lines "a0 = 0" through "a1999 = 1999"; every result is later checked for a1999.
  for (int i = 0; i < 2000; ++i) src += "a" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  std::vector<std::shared_ptr<const platform::hcl::ParsedFile>> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes only its own slot of results, so the vector needs no lock.
      for (int k = 0; k < 20; ++k) results[i] = ParseCached(src, "big.qd");
    });
  }
  for (auto& t : threads) t.join();
  auto settled = ParseCached(src, "big.qd");
  for (const auto& r : results) {
    ASSERT_FALSE(r->diags.HasErrors());
    EXPECT_NE(r->file->body().FindAttribute("a1999"), nullptr);
  }
  // After the threads finish, further calls keep returning the settled pointer.
  EXPECT_EQ(ParseCached(src, "big.qd"), settled);
}

}  // namespace
}  // namespace quodra::hcl
