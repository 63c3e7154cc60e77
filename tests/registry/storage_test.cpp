// The registry's storage tree: metadata files, listings and search, binaries
// with their checksum files, deletion and seeding, over a temporary directory.
#include "registry/storage.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/temp_dir.h"

namespace quodra::registry {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class StorageTest : public ::testing::Test {
 protected:
  StorageTest() {
    auto s = NewFileSystemStorage(dir_ / "data", log::ForComponent("registry-server"));
    EXPECT_TRUE(s.ok()) << s.error().message();
    storage_ = std::move(*s);
  }

  ProviderMetadata Provider(const std::string& name, const std::string& category, std::string description = "",
                            std::vector<std::string> tags = {}) {
    ProviderMetadata p;
    p.Name = name;
    p.Category = category;
    p.Description = description;
    p.Tags = tags;
    return p;
  }

  void Store(const ProviderMetadata& p) { ASSERT_FALSE(storage_->StoreProvider(ctx_, p)); }

  base::Result<StoredBinary> Upload(const std::string& name, const std::string& version, const std::string& platform,
                                    const std::string& bytes) {
    return storage_->StoreProviderBinary(ctx_, name, version, platform, [&](const ByteSink& sink) -> base::Error {
      for (std::size_t i = 0; i < bytes.size(); i += 3) {
        if (!sink(std::string_view(bytes).substr(i, 3))) return base::Error::New("refused");
      }
      return {};
    });
  }

  static ProviderVersion Version(std::string v, base::Time created, std::int64_t downloads = 0) {
    ProviderVersion out;
    out.Version = std::move(v);
    out.CreatedAt = created;
    out.Downloads = downloads;
    return out;
  }

  std::vector<std::string> Names(const std::vector<ProviderMetadata>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.Name);
    return out;
  }

  std::string Path(const std::string& rel) { return dir_ / ("data/" + rel); }

  testing::TempDir dir_;
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<FileSystemStorage> storage_;
};

TEST_F(StorageTest, CreatesTheTreeAndStoresMetadataInFieldOrder) {
  for (const char* d : {"providers", "binaries", "metadata", "checksums"}) EXPECT_TRUE(fs::is_directory(Path(d)));
  ProviderMetadata p = Provider("pg", "database", "Postgres <db> & more");
  p.Versions = std::vector<ProviderVersion>{Version("1.0.0", base::Time::FromUnix(1700000000, 5000), 3)};
  p.CreatedAt = base::Time::FromUnix(1700000000);
  Store(p);
  auto text = base::ReadFile(Path("providers/pg.json"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n  \"name\": \"pg\",\n  \"category\": \"database\",\n  \"description\": \"Postgres \\u003cdb\\u003e "
            "\\u0026 more\",\n  \"publisher\": \"\",\n  \"source\": \"\",\n  \"documentation\": \"\",\n"
            "  \"versions\": [\n    {\n      \"version\": \"1.0.0\",\n      \"created_at\": "
            "\"2023-11-14T22:13:20.000005Z\",\n      \"downloads\": 3,\n      \"platforms\": null,\n"
            "      \"checksum\": \"\"\n    }\n  ],\n  \"latest_version\": \"\",\n  \"downloads\": 0,\n"
            "  \"tags\": [],\n  \"platforms\": null,\n  \"created_at\": \"2023-11-14T22:13:20Z\",\n"
            "  \"updated_at\": \"0001-01-01T00:00:00Z\",\n  \"verified\": false\n}");
  struct stat st;
  ASSERT_EQ(::stat(Path("providers/pg.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto back = storage_->GetProvider(ctx_, "pg");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Description, p.Description);
  EXPECT_EQ((*back->Versions)[0].CreatedAt, (*p.Versions)[0].CreatedAt);
}

TEST_F(StorageTest, ListingsSkipDirectoriesAndDamagedFiles) {
  auto empty = storage_->SearchProviders(ctx_, "", "", 10, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->first.empty());
  EXPECT_EQ(empty->second, 0);

  Store(Provider("zeta", "cache"));
  Store(Provider("alpha", "database"));
  fs::create_directory(Path("providers/dir.json"));
  ASSERT_FALSE(base::WriteFileAtomic(Path("providers/broken.json"), "{not json"));
  auto list = storage_->ListProviders(ctx_);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(Names(*list), (std::vector<std::string>{"alpha", "zeta"}));
  auto broken = storage_->GetProvider(ctx_, "broken");
  EXPECT_THAT(broken.error().message(), HasSubstr("failed to unmarshal provider metadata: "));
  EXPECT_EQ(storage_->GetProvider(ctx_, "missing").error().message(), "provider not found: missing");
}

TEST_F(StorageTest, SearchFiltersAndPages) {
  Store(Provider("pg", "database", "Relational store", {"sql"}));
  Store(Provider("redis", "Cache", "Key value", {"memory"}));
  Store(Provider("mysql", "database", "Another relational", {}));
  struct Case {
    std::string query, category;
    std::int64_t limit, offset;
    std::vector<std::string> page;
    std::int64_t total;
  } cases[] = {
      {"", "DATABASE", 10, 0, {"mysql", "pg"}, 2},
      {"", "data", 10, 0, {}, 0},
      {"", "cache", 10, 0, {"redis"}, 1},
      {"store database", "", 10, 0, {"pg"}, 1},  // spans description and category
      {"RELATIONAL", "", 10, 0, {"mysql", "pg"}, 2},
      {"memory", "", 10, 0, {"redis"}, 1},
      {"", "", 2, 0, {"mysql", "pg"}, 3},
      {"", "", 2, 2, {"redis"}, 3},
      {"", "", 2, 3, {}, 3},
      {"", "", 2, 99, {}, 3},
  };
  for (const auto& c : cases) {
    auto r = storage_->SearchProviders(ctx_, c.query, c.category, c.limit, c.offset);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Names(r->first), c.page) << c.query << "/" << c.category << "/" << c.offset;
    EXPECT_EQ(r->second, c.total) << c.query << "/" << c.category;
  }
}

TEST_F(StorageTest, BinariesWithChecksumFiles) {
  Store(Provider("pg", "database"));
  const std::string before = *base::ReadFile(Path("providers/pg.json"));
  auto stored = Upload("pg", "1.0.0", "windows_amd64", "hello world");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->URL, "/binaries/pg/1.0.0/windows_amd64/quodra-provider-pg.exe");
  EXPECT_EQ(stored->Checksum, "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
  EXPECT_EQ(stored->Size, 11);
  EXPECT_EQ(*base::ReadFile(Path("checksums/pg-1.0.0-windows_amd64.sha256")), stored->Checksum);
  EXPECT_EQ(*base::ReadFile(Path("providers/pg.json")), before) << "a binary upload left the metadata as it was";
  struct stat st;
  ASSERT_EQ(::stat(Path("binaries/pg/1.0.0/windows_amd64/quodra-provider-pg.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  ASSERT_TRUE(Upload("pg", "1.0.0", "Windows_amd64", "x").ok());
  EXPECT_TRUE(fs::exists(Path("binaries/pg/1.0.0/Windows_amd64/quodra-provider-pg")));

  // A checksum file with a trailing newline is read without it; a missing one is computed.
  ASSERT_FALSE(base::WriteFileAtomic(Path("checksums/pg-1.0.0-windows_amd64.sha256"), "abc\n"));
  auto got = storage_->GetProviderBinary(ctx_, "pg", "1.0.0", "windows_amd64");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Info.Checksum, "abc");
  EXPECT_EQ(got->Info.Size, 11);
  fs::remove(Path("checksums/pg-1.0.0-windows_amd64.sha256"));
  got = storage_->GetProviderBinary(ctx_, "pg", "1.0.0", "windows_amd64");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Info.Checksum, stored->Checksum);
  EXPECT_EQ(got->Info.ContentType, "application/octet-stream");
  EXPECT_THAT(storage_->GetProviderBinary(ctx_, "pg", "2.0.0", "linux_amd64").error().message(),
              HasSubstr("binary not found: "));
}

TEST_F(StorageTest, AFailedUploadLeavesNoFile) {
  auto r = storage_->StoreProviderBinary(ctx_, "pg", "1.0.0", "linux_amd64", [](const ByteSink& sink) {
    (void)sink("partial");
    return base::Error::New("connection lost");
  });
  EXPECT_EQ(r.error().message(), "failed to write binary data: connection lost");
  EXPECT_TRUE(fs::is_empty(Path("binaries/pg/1.0.0/linux_amd64")));
  EXPECT_TRUE(fs::is_empty(Path("checksums")));
}

TEST_F(StorageTest, RefusesNamesThatWouldLeaveTheTree) {
  struct Case {
    std::string name, version, platform, error;
  } cases[] = {
      {"../x", "1.0.0", "linux_amd64", "invalid provider name: \"../x\""},
      {"x.y", "1.0.0", "linux_amd64", "invalid provider name: \"x.y\""},
      {"a b", "1.0.0", "linux_amd64", "invalid provider name: \"a b\""},
      {"pg", "..", "linux_amd64", "invalid version: \"..\""},
      {"pg", "+1", "linux_amd64", "invalid version: \"+1\""},
      {"pg", "1.0/..", "linux_amd64", "invalid version: \"1.0/..\""},
      {"pg", std::string(65, '1'), "linux_amd64", "invalid version: \"" + std::string(65, '1') + "\""},
      {"pg", "1.0.0", "linux-amd64", "invalid platform: \"linux-amd64\""},
      {"pg", "1.0.0", "", "invalid platform: \"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Upload(c.name, c.version, c.platform, "x").error().message(), c.error);
    EXPECT_THAT(storage_->GetProviderBinary(ctx_, c.name, c.version, c.platform).error().message(),
                HasSubstr(c.error));
  }
  EXPECT_EQ(storage_->DeleteProvider(ctx_, "..").message(), "invalid provider name: \"..\"");
  EXPECT_TRUE(fs::is_empty(Path("binaries")));
  EXPECT_TRUE(Upload("pg", "1.2.3-rc.1+build_5", "linux_amd64", "x").ok());
}

TEST_F(StorageTest, DeleteRemovesOnlyTheProvidersOwnFiles) {
  Store(Provider("pg", "database"));
  Store(Provider("pg-extra", "database"));
  ASSERT_TRUE(Upload("pg", "1.0.0", "linux_amd64", "a").ok());
  ASSERT_TRUE(Upload("pg-extra", "1.0.0", "linux_amd64", "b").ok());
  ASSERT_FALSE(storage_->DeleteProvider(ctx_, "pg"));
  EXPECT_FALSE(fs::exists(Path("providers/pg.json")));
  EXPECT_FALSE(fs::exists(Path("binaries/pg")));
  EXPECT_FALSE(fs::exists(Path("checksums/pg-1.0.0-linux_amd64.sha256")));
  EXPECT_TRUE(fs::exists(Path("checksums/pg-extra-1.0.0-linux_amd64.sha256")));
  EXPECT_TRUE(fs::exists(Path("providers/pg-extra.json")));
  EXPECT_FALSE(storage_->DeleteProvider(ctx_, "never-there"));
}

TEST_F(StorageTest, VersionsComeNewestFirst) {
  ProviderMetadata p = Provider("pg", "database");
  p.Versions = std::vector<ProviderVersion>{Version("1.0.0", base::Time::FromUnix(100)),
                                            Version("3.0.0", base::Time::FromUnix(300)),
                                            Version("2.0.0", base::Time::FromUnix(200))};
  Store(p);
  auto versions = storage_->GetProviderVersions(ctx_, "pg");
  ASSERT_TRUE(versions.ok());
  ASSERT_EQ(versions->size(), 3u);
  EXPECT_EQ((*versions)[0].Version, "3.0.0");
  EXPECT_EQ((*versions)[2].Version, "1.0.0");
}

TEST_F(StorageTest, SeedingWritesTheCatalogueOnce) {
  ASSERT_FALSE(storage_->SeedDefaultProviders(ctx_));
  auto list = storage_->ListProviders(ctx_);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 31u);
  std::map<std::string, int> categories;
  for (const auto& p : *list) categories[p.Category]++;
  EXPECT_EQ(categories, (std::map<std::string, int>{{"cache", 2}, {"database", 11}, {"etl", 4}, {"governance", 1},
                                                    {"orchestration", 4}, {"quality", 1}, {"storage", 5},
                                                    {"streaming", 3}}));
  auto pg = storage_->GetProvider(ctx_, "postgres");
  ASSERT_TRUE(pg.ok());
  EXPECT_EQ(pg->Description, "Quodra provider for postgres");
  EXPECT_TRUE(pg->Verified);
  EXPECT_THAT(*base::ReadFile(Path("providers/postgres.json")), HasSubstr("\"platforms\": {},"));

  ProviderMetadata edited = *pg;
  edited.Description = "edited";
  Store(edited);
  ASSERT_FALSE(base::WriteFileAtomic(Path("providers/redis.json"), "damaged"));
  ASSERT_FALSE(storage_->SeedDefaultProviders(ctx_));
  EXPECT_EQ(storage_->GetProvider(ctx_, "postgres")->Description, "edited");
  EXPECT_TRUE(storage_->GetProvider(ctx_, "redis").ok());
}

}  // namespace
}  // namespace quodra::registry
