// The lock file of the lock commands: creating, updating over both formats,
// refusing what does not decode, and validation against the installed
// executables.
#include "providers/version_resolver.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "providers/naming.h"
#include "support/temp_dir.h"

namespace quodra::providers {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using quodra::testing::TempDir;

// sha256("#!/bin/sh\n")
constexpr char kScriptSum[] = "a8076d3d28d21e02012b20eaf7dbf75409a6277134439025f282e368e3305abf";
constexpr char kTimeForm[] = R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2}))";

class VersionResolverTest : public ::testing::Test {
 protected:
  VersionResolverTest() { fs::create_directories(dir_.path() / "cache/bin"); }

  std::string Install(const std::string& name, const std::string& content = "#!/bin/sh\n") {
    return dir_.Write("cache/bin/quodra-provider-" + name, content);
  }
  std::string Text() { return *base::ReadFile(path_); }
  nlohmann::ordered_json Doc() { return nlohmann::ordered_json::parse(Text()); }
  static std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
  }

  TempDir dir_;
  std::string path_ = dir_ / ".quodra.lock.json";
  VersionResolver resolver_{path_, "registry.example.test", ProviderDownloader(dir_ / "cache"), nullptr};
};

TEST_F(VersionResolverTest, UpdateCreatesTheFileWithChecksumsOfInstalledExecutables) {
  Install("sqlite");
  ASSERT_FALSE(resolver_.UpdateLockFile({{"postgres", "1.0.0"}, {"sqlite", "0.3.1"}}));

  std::string text = Text();
  EXPECT_NE(text.back(), '\n');
  EXPECT_THAT(text, HasSubstr("\n  \"providers\": {\n    \"postgres\": {\n      \"version\""));
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);

  auto doc = Doc();
  EXPECT_THAT(Keys(doc), ElementsAre("version", "providers", "metadata"));
  EXPECT_EQ(doc["version"], "0.1");
  EXPECT_THAT(Keys(doc["metadata"]), ElementsAre("created_at", "updated_at", "quodra_version", "platform"));
  EXPECT_EQ(doc["metadata"]["quodra_version"], "dev");
  EXPECT_EQ(doc["metadata"]["platform"], GetPlatform());
  EXPECT_THAT(doc["metadata"]["created_at"].get<std::string>(), MatchesRegex(kTimeForm));
  EXPECT_THAT(Keys(doc["providers"]), ElementsAre("postgres", "sqlite"));
  const auto& postgres = doc["providers"]["postgres"];
  EXPECT_THAT(Keys(postgres), ElementsAre("version", "source", "checksum", "platform", "locked_at"));
  EXPECT_EQ(postgres["version"], "1.0.0");
  EXPECT_EQ(postgres["source"], "registry.example.test");
  EXPECT_EQ(postgres["checksum"], "");
  EXPECT_THAT(postgres["locked_at"].get<std::string>(), MatchesRegex(kTimeForm));
  EXPECT_EQ(doc["providers"]["sqlite"]["checksum"], kScriptSum);
  EXPECT_EQ(doc["providers"]["sqlite"]["version"], "0.3.1");
}

TEST_F(VersionResolverTest, UpdateOfAnInstallerFileKeepsItsVersionAndRewritesEntries) {
  dir_.Write(".quodra.lock.json", R"({"version": "1.0", "providers": {
    "postgres": {"name": "postgres", "version": "1.2.0", "source": "quodra/postgres",
                 "path": "/x/quodra-provider-postgres", "hash": "ab", "installed_at": "2025-01-01T00:00:00.5Z",
                 "platform": "linux_amd64"},
    "kafka": {"version": "0.9.0", "source": "quodra/kafka", "constraints": [">= 0.9"],
              "dependencies": {"quodra": "1.0.0"}}}})");
  auto loaded = resolver_.LoadLockFile();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Providers["postgres"].Version, "1.2.0");
  EXPECT_EQ(loaded->Providers["postgres"].Checksum, "");
  EXPECT_EQ(loaded->Metadata.CreatedAt, "");

  ASSERT_FALSE(resolver_.UpdateLockFile({{"postgres", "1.3.0"}}));
  auto doc = Doc();
  EXPECT_EQ(doc["version"], "1.0");
  EXPECT_THAT(Keys(doc["providers"]["postgres"]),
              ElementsAre("version", "source", "checksum", "platform", "locked_at"));
  EXPECT_EQ(doc["providers"]["postgres"]["version"], "1.3.0");
  // The other entry stays, with what it carried.
  EXPECT_EQ(doc["providers"]["kafka"]["constraints"], nlohmann::json::parse(R"([">= 0.9"])"));
  EXPECT_EQ(doc["providers"]["kafka"]["dependencies"]["quodra"], "1.0.0");
  EXPECT_EQ(doc["metadata"]["created_at"], "");
  EXPECT_THAT(doc["metadata"]["updated_at"].get<std::string>(), MatchesRegex(kTimeForm));
}

TEST_F(VersionResolverTest, TextThatDoesNotDecodeIsRefusedAndLeftAsItWas) {
  for (const char* text : {"not json", R"({"version": 1})", R"({"providers": []})"}) {
    dir_.Write(".quodra.lock.json", text);
    auto loaded = resolver_.LoadLockFile();
    ASSERT_FALSE(loaded.ok());
    EXPECT_THAT(loaded.error().message(), ::testing::StartsWith("failed to parse lock file: ")) << text;
    EXPECT_THAT(resolver_.UpdateLockFile({{"postgres", "1.0.0"}}).message(),
                ::testing::StartsWith("failed to load existing lock file: failed to parse lock file: "));
    EXPECT_EQ(Text(), text);
  }
  auto missing = VersionResolver(dir_ / "none.json", "", ProviderDownloader(dir_ / "cache"), nullptr)
                     .LoadLockFile();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), kLockFileMissing));
}

TEST_F(VersionResolverTest, RefusedNamesLeaveTheFileUntouched) {
  for (const char* name : {"", "../x", "a/b", "x y"}) {
    EXPECT_THAT(resolver_.UpdateLockFile({{"postgres", "1.0.0"}, {name, "1.0.0"}}).message(),
                ::testing::StartsWith("invalid provider name: "));
  }
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(VersionResolverTest, ValidationFindsMissingAndAlteredExecutables) {
  EXPECT_FALSE(resolver_.ValidateLockFile());  // no lock file

  std::string sqlite = Install("sqlite");
  Install("kafka");
  ASSERT_FALSE(resolver_.UpdateLockFile({{"sqlite", "1.0"}, {"kafka", "2.0"}, {"postgres", "1.0.0"}}));
  EXPECT_EQ(resolver_.ValidateLockFile().message(),
            "lock file validation failed:\n  provider postgres locked at version 1.0.0 but not installed");

  Install("postgres");  // locked without a checksum: any file passes
  EXPECT_FALSE(resolver_.ValidateLockFile());

  Install("sqlite", "#!/bin/sh\nexit 1\n");
  fs::remove(dir_.path() / "cache/bin/quodra-provider-kafka");
  EXPECT_EQ(resolver_.ValidateLockFile().message(),
            "lock file validation failed:\n"
            "  provider kafka locked at version 2.0 but not installed\n"
            "  provider sqlite checksum mismatch: locked " + std::string(kScriptSum) +
                ", installed 275239824e00e61b0a220e61a41791c7e9b4bd726f8b0c27077a338f8131c9dc");

  dir_.Write(".quodra.lock.json", "{");
  EXPECT_THAT(resolver_.ValidateLockFile().message(),
              ::testing::StartsWith("failed to load lock file: failed to parse lock file: "));
}

TEST(URLHostTest, HostWithoutSchemeUserOrPath) {
  struct Case {
    const char* url;
    const char* host;
  };
  for (const Case& c : std::vector<Case>{
           {"https://registry.quodra.dev", "registry.quodra.dev"},
           {"https://registry.quodra.dev/v1/providers?x=1", "registry.quodra.dev"},
           {"http://user:secret@mirror.local:8443/", "mirror.local:8443"},
           {"mirror.local", "mirror.local"},
       }) {
    EXPECT_EQ(URLHost(c.url), c.host) << c.url;
  }
}

}  // namespace
}  // namespace quodra::providers
