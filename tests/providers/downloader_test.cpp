// The provider-name rule, the platform key and the home provider cache
// reader.
#include "providers/downloader.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/naming.h"
#include "support/temp_dir.h"

namespace quodra::providers {
namespace {

namespace fs = std::filesystem;
using quodra::testing::TempDir;

// Names of one to 64 characters are accepted when they use ASCII letters, digits, '-' and '_' and
// do not start with '-' or '_'; a leading digit is allowed.
TEST(ProviderNameTest, AcceptsOnlySafeNames) {
  for (const char* good : {"postgres", "a", "9x", "data-lake_2", "A-1"}) {
    EXPECT_FALSE(ValidateProviderName(good)) << good;
  }
  // 64 characters pass and the 65-character case below fails, so 64 is the longest name allowed.
  EXPECT_FALSE(ValidateProviderName(std::string(64, 'a')));
  struct Case {
    std::string name;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"", R"(invalid provider name: "")"},
           {"../x", R"(invalid provider name: "../x")"},
           {"a/b", R"(invalid provider name: "a/b")"},
           {"x y", R"(invalid provider name: "x y")"},
           {"-x", R"(invalid provider name: "-x")"},
           {"_x", R"(invalid provider name: "_x")"},
           {"x.tar.gz", R"(invalid provider name: "x.tar.gz")"},
           {"é", R"(invalid provider name: "é")"},
           {std::string(65, 'a'), "invalid provider name: \"" + std::string(65, 'a') + "\""},
       }) {
    // The error quotes the refused name exactly as given, so an empty name shows as "", and a name
    // with '.', '/', a space or a non-ASCII letter is refused whole.
    EXPECT_EQ(ValidateProviderName(c.name).message(), c.message) << c.name;
  }
}

TEST(ProviderNameTest, PlatformKeyNamesSystemAndArchitecture) {
  // The key joins the host system and CPU architecture with '_', and each must be one of the
  // listed values.
  EXPECT_THAT(GetPlatform(), ::testing::MatchesRegex("(linux|darwin|windows)_(amd64|arm64)"));
  // A downloader reports the same key as the free function, whatever cache directory it was given.
  EXPECT_EQ(ProviderDownloader("x").GetPlatform(), GetPlatform());
}

class DownloaderTest : public ::testing::Test {
 protected:
  // The listing reads "<cache>/bin", so each test starts with that directory present and empty.
  DownloaderTest() { fs::create_directories(dir_.path() / "cache/bin"); }
  // Writes a small shell script into the bin directory and returns its full path, which
  // GetProviderPath is expected to return unchanged.
  std::string Bin(const std::string& file) { return dir_.Write("cache/bin/" + file, "#!/bin/sh\n"); }

  TempDir dir_;
  // Declared after dir_, so the temporary directory exists before the downloader is rooted at its
  // "cache" subdirectory.
  ProviderDownloader downloader_{dir_ / "cache"};
};

TEST_F(DownloaderTest, ListsProviderFilesInNameOrderOnly) {
  Bin("quodra-provider-sqlite");
  Bin("quodra-provider-kafka");
  Bin("quodra-provider-");             // no name
  Bin("quodra-provider-x.tar.gz");     // a left-over archive
  Bin("other-tool");
  fs::create_directories(dir_.path() / "cache/bin/quodra-provider-dir");
  fs::create_symlink(dir_ / "cache/bin/quodra-provider-sqlite", dir_.path() / "cache/bin/quodra-provider-link");
  // Only entries with the "quodra-provider-" prefix and a suffix that passes the name rule are
  // kept. The empty suffix and "x.tar.gz" fail that rule, "other-tool" lacks the prefix, and the
  // directory is skipped.
  auto names = downloader_.ListInstalledProviders();
  ASSERT_TRUE(names.ok()) << names.error().message();
  // The symlink to a regular file counts as a provider, and names come back sorted, not in the
  // order the files were made.
  EXPECT_THAT(*names, ::testing::ElementsAre("kafka", "link", "sqlite"));

  // A cache with no bin directory yields an empty list rather than an error.
  EXPECT_THAT(*ProviderDownloader(dir_ / "nowhere").ListInstalledProviders(), ::testing::IsEmpty());
  fs::create_directories(dir_.path() / "notdir");
  dir_.Write("notdir/bin", "");  // "bin" is a file
  // A "bin" that exists but is a regular file cannot be read as a directory, so the listing fails.
  auto broken = ProviderDownloader(dir_ / "notdir").ListInstalledProviders();
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().message(), ::testing::StartsWith("failed to read provider directory: "));
}

TEST_F(DownloaderTest, ProviderPathOfInstalledMissingAndRefusedNames) {
  std::string sqlite = Bin("quodra-provider-sqlite");
  EXPECT_EQ(*downloader_.GetProviderPath("sqlite"), sqlite);
  // A valid name with no matching file reports that the provider is not installed.
  EXPECT_EQ(downloader_.GetProviderPath("kafka").error().message(), "provider kafka not installed");

  // Files that an unchecked join of each name would find: the rule refuses
  // the names before the disk is looked at.
  Bin("quodra-provider-");
  // With a "quodra-provider-.." directory present, the path for "../x" would resolve to the file
  // written on the next line.
  fs::create_directories(dir_.path() / "cache/bin/quodra-provider-..");
  Bin("quodra-provider-../x");
  // Likewise "quodra-provider-a" is made a directory, so "a/b" would name the file written below
  // it.
  fs::create_directories(dir_.path() / "cache/bin/quodra-provider-a");
  Bin("quodra-provider-a/b");
  Bin("quodra-provider-x y");
  for (const char* name : {"", "../x", "a/b", "x y"}) {
    auto path = downloader_.GetProviderPath(name);
    ASSERT_FALSE(path.ok()) << name;
    // Every one of these names fails with the name rule's message rather than returning a path or
    // "not installed".
    EXPECT_THAT(path.error().message(), ::testing::StartsWith("invalid provider name: ")) << name;
  }
}

}  // namespace
}  // namespace quodra::providers
