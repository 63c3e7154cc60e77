// Reading the installer's lock file and looking up installed providers.
#include "providers/installer.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/temp_dir.h"

namespace quodra::providers {
namespace {

using quodra::testing::TempDir;

// With no lock file the manager starts with no providers, and looking one up neither creates the
// lock file nor fails the constructor.
TEST(ProviderManagerTest, MissingLockFileGivesAnEmptyRecordAndWritesNothing) {
  TempDir dir;
  auto manager = NewProviderManager(dir.path().string());
  ASSERT_TRUE(manager.ok()) << manager.error().message();
  // Binaries go under ".quodra/providers" in the project directory.
  EXPECT_EQ((*manager)->ProvidersDir(), dir / ".quodra/providers");
  auto missing = (*manager)->GetInstalledProvider("postgres");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "provider postgres not installed");
  EXPECT_FALSE(std::filesystem::exists(dir / kLockfileName));
}

TEST(ProviderManagerTest, InstallerEntriesAndLockCommandEntriesBothLoad) {
  TempDir dir;
  std::string binary = dir.Write("quodra-provider-postgres", "binary");
  // The lock file holds both entry shapes: the installer's, with name, path, hash and
  // installed_at, and the lock commands', whose extra keys (checksum, locked_at, constraints,
  // dependencies) the loader ignores.
  dir.Write(kLockfileName, R"({
  "version": "0.1",
  "metadata": {"generated_by": "lock"},
  "providers": {
    "postgres": {"name": "postgres", "version": "1.0.0", "source": "quodra/postgres",
                 "path": ")" + binary + R"(", "hash": "abc", "installed_at": "2025-01-02T03:04:05.5+01:00",
                 "platform": "linux_amd64"},
    "mysql": {"version": "2.1.0", "source": "quodra/mysql", "checksum": "sha256:00",
              "platform": "linux_amd64", "locked_at": "2025-01-01T00:00:00Z",
              "constraints": ">= 2.0", "dependencies": []}
  }
})");
  auto manager = NewProviderManager(dir.path().string());
  ASSERT_TRUE(manager.ok()) << manager.error().message();

  auto postgres = (*manager)->GetInstalledProvider("postgres");
  ASSERT_TRUE(postgres.ok()) << postgres.error().message();
  const ProviderInstallation& p = **postgres;
  EXPECT_EQ(p.Name, "postgres");
  EXPECT_EQ(p.Version, "1.0.0");
  EXPECT_EQ(p.Source, "quodra/postgres");
  EXPECT_EQ(p.Path, binary);
  EXPECT_EQ(p.Hash, "abc");
  // A time with fractional seconds and an offset is read and written back unchanged, so the offset
  // is kept rather than converted.
  EXPECT_EQ(base::FormatRFC3339Nano(p.InstalledAt), "2025-01-02T03:04:05.5+01:00");
  EXPECT_EQ(p.Platform, "linux_amd64");
  // The stored record, not a copy.
  EXPECT_EQ(*postgres, *(*manager)->GetInstalledProvider("postgres"));

  // An entry of the lock commands has no path: its binary is missing.
  auto mysql = (*manager)->GetInstalledProvider("mysql");
  ASSERT_FALSE(mysql.ok());
  // The lookup checks that the recorded path exists on disk; an empty path fails, with nothing
  // after the colon.
  EXPECT_EQ(mysql.error().message(), "provider binary missing: ");

  std::filesystem::remove(binary);
  // The check runs on every lookup: the same loaded record fails once its binary is deleted.
  auto gone = (*manager)->GetInstalledProvider("postgres");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "provider binary missing: " + binary);
}

TEST(ProviderManagerTest, LockFileEntriesOfTheLockCommandsKeepTheirKnownKeys) {
  auto lock = ParseProviderLockfile(
      R"({"version":"0.1","providers":{"mysql":{"version":"2.1.0","source":"quodra/mysql",)"
      R"("checksum":"sha256:00","platform":"darwin_arm64"}}})");
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  EXPECT_EQ(lock->Version, "0.1");
  const ProviderInstallation& m = lock->Providers.at("mysql");
  EXPECT_EQ(m.Version, "2.1.0");
  EXPECT_EQ(m.Source, "quodra/mysql");
  EXPECT_EQ(m.Platform, "darwin_arm64");
  // Keys the entry lacks stay empty, and an absent installed_at leaves a zero time.
  EXPECT_EQ(m.Name, "");
  EXPECT_EQ(m.Hash, "");
  EXPECT_TRUE(m.InstalledAt.IsZero());

  // A null "providers" value loads as an empty map rather than an error.
  auto empty = ParseProviderLockfile(R"({"version":"1.0","providers":null})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Providers.empty());
}

TEST(ProviderManagerTest, UnreadableLockFilesFailTheConstructor) {
  struct Case {
    const char* content;
    const char* error;
  };
  const Case cases[] = {
      {"{not json", "failed to load provider lockfile: invalid JSON in lock file"},
      {"[]", "failed to load provider lockfile: lock file must hold a JSON object"},
      {R"({"providers":{"pg":{"path":7}}})",
       "failed to load provider lockfile: provider \"pg\": \"path\" must be a string"},
      {R"({"providers":{"pg":{"installed_at":"yesterday"}}})",
       "failed to load provider lockfile: provider \"pg\": invalid \"installed_at\""},
      {R"({"providers":[]})", "failed to load provider lockfile: lock file: \"providers\" must be an object"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write(kLockfileName, c.content);
    auto manager = NewProviderManager(dir.path().string());
    ASSERT_FALSE(manager.ok()) << c.content;
    // rfind with position 0 checks only that the message starts with the expected text, so any
    // detail after it is allowed.
    EXPECT_EQ(manager.error().message().rfind(c.error, 0), 0u) << manager.error().message();
  }

  TempDir dir;
  // A directory in place of the lock file cannot be read, so the constructor fails with the same
  // prefix.
  std::filesystem::create_directory(dir / kLockfileName);
  auto manager = NewProviderManager(dir.path().string());
  ASSERT_FALSE(manager.ok());
  EXPECT_EQ(manager.error().message().rfind("failed to load provider lockfile: ", 0), 0u);
}

TEST(VerifyFileHashTest, ComparesTheLowerCaseHexDigestExactly) {
  TempDir dir;
  std::string file = dir.Write("f", "abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // The file holds the three bytes "abc", and its lowercase hex digest is accepted.
  EXPECT_TRUE(VerifyFileHash(file, digest).ok());
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The comparison is an exact string match: the same digest in upper case is a mismatch. The
  // message shows the expected value as given and the actual value in lowercase.
  EXPECT_EQ(VerifyFileHash(file, upper).message(),
            "hash mismatch: expected " + upper + ", got " + digest);
  // A file that cannot be opened reports the open error with the system's text rather than a
  // mismatch.
  EXPECT_EQ(VerifyFileHash(dir / "missing", digest).message(),
            "open " + (dir / "missing") + ": No such file or directory");
}

// A lock file of the lock commands is rewritten in the installer's format,
// keeping its "version"; nothing needs the registry for an empty list.
TEST(ProviderManagerTest, InitProvidersWithoutRequirementsRewritesTheLockFile) {
  TempDir dir;
  dir.Write(kLockfileName, R"({"version":"0.1","metadata":{"platform":"x"},"providers":{"mysql":{"version":"2.1.0",)"
                           R"("source":"quodra/mysql","checksum":"sha256:00","platform":"linux_amd64"}}})");
  auto manager = NewProviderManager(dir.path().string());
  ASSERT_TRUE(manager.ok());
  std::ostringstream out;
  // A null error from InitProviders means success; with no requirements, no registry request is
  // made.
  ASSERT_FALSE((*manager)->InitProviders(base::Context::Background(), {}, out));
  EXPECT_EQ(out.str(), "🔄 Initializing Quodra providers...\n\n\n🎉 Provider initialization complete!\n");
  // The rewrite keeps "version" and each provider, drops "metadata" and the lock commands' keys,
  // and writes every installer field with two-space indents. Missing name, path and hash become
  // empty strings, and the zero time is written in RFC 3339 form.
  EXPECT_EQ(*base::ReadFile(dir / kLockfileName),
            "{\n  \"version\": \"0.1\",\n  \"providers\": {\n    \"mysql\": {\n      \"name\": \"\",\n"
            "      \"version\": \"2.1.0\",\n      \"source\": \"quodra/mysql\",\n      \"path\": \"\",\n"
            "      \"hash\": \"\",\n      \"installed_at\": \"0001-01-01T00:00:00Z\",\n"
            "      \"platform\": \"linux_amd64\"\n    }\n  }\n}");
  struct stat st;
  ASSERT_EQ(::stat((dir / kLockfileName).c_str(), &st), 0);
  // The lock file is written with mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  TempDir fresh;
  auto empty = NewProviderManager(fresh.path().string());
  ASSERT_FALSE((*empty)->InitProviders(base::Context::Background(), {}, out));
  // A project with no lock file gets one with version "1.0" and an empty providers object.
  EXPECT_EQ(*base::ReadFile(fresh / kLockfileName), "{\n  \"version\": \"1.0\",\n  \"providers\": {}\n}");
}

TEST(ProviderManagerTest, SourcesThatCannotBeInstalledAskNoRegistry) {
  struct Case {
    std::string source, error;
  };
  // A source needs exactly one '/' between two parts. A ".." in either part is refused with the
  // name rule's message naming that part.
  const Case cases[] = {
      {"postgres", "failed to fetch metadata for postgres: invalid source format: postgres"},
      {"a/b/c", "failed to fetch metadata for a/b/c: invalid source format: a/b/c"},
      {"quodra/..", "failed to fetch metadata for quodra/..: invalid provider name: \"..\""},
      {"../x", "failed to fetch metadata for ../x: invalid provider name: \"..\""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // A registry address nothing listens on: a request would fail otherwise.
    auto manager = NewProviderManager(dir.path().string(), {"http://127.0.0.1:1", "quodra"});
    ASSERT_TRUE(manager.ok());
    std::ostringstream out;
    base::Error err = (*manager)->InitProviders(base::Context::Background(), {{"p", c.source, "latest"}}, out);
    EXPECT_EQ(err.message(), c.error);
    // The output stops after the failure line: no completion line is printed for a failed install.
    EXPECT_EQ(out.str(), "🔄 Initializing Quodra providers...\n\n📦 Installing provider p...\n❌ Failed to install p: " +
                             c.error + "\n");
    // A refused source writes neither the lock file nor the ".quodra" directory.
    EXPECT_FALSE(std::filesystem::exists(dir / kLockfileName));
    EXPECT_FALSE(std::filesystem::exists(dir / ".quodra"));
  }
}

}  // namespace
}  // namespace quodra::providers
