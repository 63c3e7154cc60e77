// `providers lock` through the real binary, in a temporary working
// directory, with HOME's provider bin holding copies of the SQLite plug-in
// under several provider names. After every command no plug-in process may
// remain.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "providers/file_digest.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/process_table.h"
#include "support/run_log_output.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::ApplicationError;
using testing::WithoutRecords;

class ProvidersLockTest : public ::testing::Test {
 protected:
  // Builds a temporary root with a `work` directory and a provider bin under `home`, then installs
  // four copies of the plug-in. HOME points at `root/home`, so the binary finds its providers in
  // `bin_`.
  ProvidersLockTest() {
    fs::create_directories(root_.path() / "work");
    fs::create_directories(bin_);
    for (const char* name : {"sqlite", "postgres", "kafka", "quodra"}) Install(name);
    options_.cwd = root_ / "work";
    options_.env = {{"HOME", root_ / "home"}, {"PATH", root_ / "work"}};
  }
  // Runs after every test, even one stopped by an ASSERT. It fails the test if any process matched
  // by the temporary root's path is still running.
  ~ProvidersLockTest() override { EXPECT_TRUE(testing::ProcessesRunning(root_.path().string()).empty()); }

  // Every name gets a byte-identical copy of the same built plug-in. So all installed providers
  // share one checksum and one reported version, and the tests compare them against a single `sum`
  // and `version`.
  void Install(const std::string& name) {
    fs::copy_file(testing::BuiltProgram("plugins/quodra-provider-sqlite"), bin_ / ("quodra-provider-" + name),
                  fs::copy_options::overwrite_existing);
  }
  // `args` is taken by value, so prepending the subcommand leaves the caller's vector alone. For
  // example, {"--update"} runs `providers lock --update`. The process check right after each run
  // pins a leftover plug-in to the command that left it.
  testing::RunResult Quodra(std::vector<std::string> args) {
    args.insert(args.begin(), {"providers", "lock"});
    auto r = testing::RunQuodra(args, options_);
    EXPECT_TRUE(testing::ProcessesRunning(root_.path().string()).empty()) << ::testing::PrintToString(args);
    return r;
  }
  std::string LockPath() { return root_ / "work/.quodra.lock.json"; }
  // `ordered_json` keeps keys in file order, so `Keys` reports the order the binary wrote rather
  // than a sorted one.
  nlohmann::ordered_json LockDoc() { return nlohmann::ordered_json::parse(*base::ReadFile(LockPath())); }
  static std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
  }
  // The version the plug-in reports about itself, as `providers show` reads it.
  std::string ReportedVersion() {
    // Calls RunQuodra directly, not `Quodra`, because this is `providers show` and must not get
    // the `providers lock` prefix.
    auto r = testing::RunQuodra({"providers", "show", "sqlite", "-o", "json"}, options_);
    return nlohmann::json::parse(WithoutRecords(r.out))["version"];
  }

  testing::TempDir root_;
  // Declared after `root_`, so `root_` already exists when this initializer reads its path.
  fs::path bin_ = root_.path() / "home/.quodra/providers/bin";
  testing::RunOptions options_;
};

// Matches a full timestamp: 10 date characters, `T`, 8 time characters, then `Z` or an offset. For
// example, "2025-01-02T03:04:05+02:00" matches, but fractional seconds would not.
constexpr char kTime[] = R"([0-9-]{10}T[0-9:]{8}(Z|[+-][0-9]{2}:[0-9]{2}))";

TEST_F(ProvidersLockTest, UpdateRecordsReportedVersionsAndChecksumsThenShowsAndValidates) {
  // With no flag and no lock file, the command only prints a hint and exits 0.
  auto none = Quodra({});
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(WithoutRecords(none.out),
            "📝 No lock file found (.quodra.lock.json)\n"
            "   Run 'quodra providers lock --update' to create one\n");
  // Validating when no lock file exists counts as success.
  auto missingOk = Quodra({"--validate"});
  EXPECT_EQ(missingOk.exitCode, 0);
  EXPECT_THAT(WithoutRecords(missingOk.out), HasSubstr("✅ Lock file validation successful\n"));

  // A plug-in that cannot start is locked as "unknown".
  std::string broken = (bin_ / "quodra-provider-broken").string();
  fs::copy_file(testing::BuiltProgram("plugins/quodra-provider-sqlite"), broken);
  // Truncating the copy to 100 bytes leaves a file that cannot run as a plug-in, yet it is still
  // listed and checksummed from its bytes.
  fs::resize_file(broken, 100);
  auto update = Quodra({"--update"});
  ASSERT_EQ(update.exitCode, 0) << update.out << update.err;
  // Five providers: the four installed copies plus the broken one.
  EXPECT_EQ(WithoutRecords(update.out), "✅ Lock file updated with 5 providers\n   Lock file: .quodra.lock.json\n");
  EXPECT_THAT(update.err, HasSubstr("[INFO][lock-manager] Lock file saved path=.quodra.lock.json\n"));

  auto doc = LockDoc();
  EXPECT_THAT(Keys(doc), ElementsAre("version", "providers", "metadata"));
  EXPECT_EQ(doc["version"], "0.1");
  EXPECT_THAT(Keys(doc["metadata"]), ElementsAre("created_at", "updated_at", "quodra_version", "platform"));
  EXPECT_THAT(doc["metadata"]["updated_at"].get<std::string>(), MatchesRegex(kTime));
  // Provider entries come out in name order, which here differs from the install order in the
  // constructor.
  EXPECT_THAT(Keys(doc["providers"]), ElementsAre("broken", "kafka", "postgres", "quodra", "sqlite"));
  std::string version = ReportedVersion();
  std::string sum = providers::HexDigest(*providers::SHA256OfFile(bin_ / "quodra-provider-sqlite"));
  for (const char* name : {"kafka", "postgres", "quodra", "sqlite"}) {
    const auto& entry = doc["providers"][name];
    EXPECT_THAT(Keys(entry), ElementsAre("version", "source", "checksum", "platform", "locked_at")) << name;
    EXPECT_EQ(entry["version"], version) << name;
    EXPECT_EQ(entry["checksum"], sum) << name;
    EXPECT_EQ(entry["source"], "registry.quodra.dev");
  }
  EXPECT_EQ(doc["providers"]["broken"]["version"], "unknown");
  EXPECT_EQ(doc["providers"]["broken"]["checksum"],
            providers::HexDigest(*providers::SHA256OfFile(broken)));
  // Removing the broken plug-in after locking sets up the "not installed" validation failure
  // below.
  fs::remove(broken);

  auto show = Quodra({"--show"});
  EXPECT_EQ(show.exitCode, 0);
  // `--show` echoes the metadata strings exactly as stored, so the expected text is built from the
  // document itself.
  std::string meta = doc["metadata"]["created_at"].get<std::string>();
  EXPECT_EQ(WithoutRecords(show.out),
            "📝 Provider Lock File Status\n============================\n"
            "Lock file version: 0.1\nCreated: " + meta + "\nUpdated: " +
                doc["metadata"]["updated_at"].get<std::string>() + "\nPlatform: " +
                doc["metadata"]["platform"].get<std::string>() + "\nQuodra version: dev\n"
            "Locked providers: 5\n\nLocked Providers:\n"
            "NAME\t\tVERSION\t\tSOURCE\n----\t\t-------\t\t------\n"
            "broken\t\tunknown\t\tregistry.quodra.dev\n"
            "kafka\t\t" + version + "\t\tregistry.quodra.dev\n"
            "postgres\t\t" + version + "\t\tregistry.quodra.dev\n"
            "quodra\t\t" + version + "\t\tregistry.quodra.dev\n"
            "sqlite\t\t" + version + "\t\tregistry.quodra.dev\n");

  // The locked "broken" is gone: validation fails, and says so with status 1.
  auto gone = Quodra({"--validate", "--update"});
  // With both flags, validation runs first and its failure stops the update, as the unchanged
  // document checked below shows.
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_EQ(WithoutRecords(gone.out),
            "❌ Lock file validation failed:\nlock file validation failed:\n"
            "  provider broken locked at version unknown but not installed\n");
  // ApplicationError yields only the error text that follows the failure banner.
  EXPECT_EQ(ApplicationError(gone.out),
            "lock file validation failed:\n  provider broken locked at version unknown but not installed");
  EXPECT_EQ(LockDoc(), doc);  // only the validation ran

  // The entry of a provider no longer installed stays at the next update.
  auto again = Quodra({"--update"});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_THAT(Keys(LockDoc()["providers"]), ElementsAre("broken", "kafka", "postgres", "quodra", "sqlite"));
  auto valid = Quodra({"--validate"});
  EXPECT_EQ(valid.exitCode, 1);

  // Altered in place after locking: the checksum line.
  nlohmann::ordered_json pruned = LockDoc();
  // Rewriting the file without "broken" restores a valid lock. A false result from WriteFileAtomic
  // means the write succeeded.
  pruned["providers"].erase("broken");
  ASSERT_FALSE(base::WriteFileAtomic(LockPath(), pruned.dump(2)));
  EXPECT_EQ(Quodra({"--validate"}).exitCode, 0);
  {
    std::string kafka = (bin_ / "quodra-provider-kafka").string();
    // Adding one byte to the kafka binary changes its SHA-256. The validator therefore reports the
    // locked and installed digests side by side.
    fs::resize_file(kafka, fs::file_size(kafka) + 1);
  }
  std::string altered = providers::HexDigest(*providers::SHA256OfFile(bin_ / "quodra-provider-kafka"));
  auto mismatch = Quodra({"--validate"});
  EXPECT_EQ(mismatch.exitCode, 1);
  EXPECT_EQ(WithoutRecords(mismatch.out),
            "❌ Lock file validation failed:\nlock file validation failed:\n"
            "  provider kafka checksum mismatch: locked " + sum + ", installed " + altered + "\n");
}

// A lock file that is not JSON breaks all three modes, and none of them may overwrite it.
TEST_F(ProvidersLockTest, NonJSONFileFailsShowAndValidation) {
  root_.Write("work/.quodra.lock.json", "{not json");
  auto show = Quodra({});
  EXPECT_EQ(show.exitCode, 1);
  // Plain show prints nothing to the record-free output; the parse failure arrives only as the
  // application error.
  EXPECT_EQ(WithoutRecords(show.out), "");
  EXPECT_THAT(ApplicationError(show.out), ::testing::StartsWith("failed to load lock file: failed to parse lock file: "));
  auto validate = Quodra({"--validate"});
  EXPECT_EQ(validate.exitCode, 1);
  EXPECT_THAT(WithoutRecords(validate.out),
              ::testing::StartsWith("❌ Lock file validation failed:\nfailed to load lock file: "));
  auto update = Quodra({"--update"});
  EXPECT_EQ(update.exitCode, 1);
  EXPECT_THAT(ApplicationError(update.out),
              ::testing::StartsWith("failed to update lock file: failed to load existing lock file: "));
  // The failed update left the invalid content byte for byte.
  EXPECT_EQ(*base::ReadFile(LockPath()), "{not json");
}

TEST_F(ProvidersLockTest, InstallerFileShowsAndUpdatesInTheLockFormat) {
  // The file uses a different layout: version "1.0" and fields such as `name`, `path`, `hash` and
  // `installed_at`. Show reads only the version and source from it, so the metadata lines come out
  // empty.
  root_.Write("work/.quodra.lock.json", R"({
  "version": "1.0",
  "providers": {
    "postgres": {"name": "postgres", "version": "1.4.0", "source": "quodra/postgres",
                 "path": "/opt/x/quodra-provider-postgres", "hash": "00ff",
                 "installed_at": "2025-01-02T03:04:05.123Z", "platform": "linux_amd64"}
  }
})");
  auto show = Quodra({});
  EXPECT_EQ(show.exitCode, 0);
  EXPECT_EQ(WithoutRecords(show.out),
            "📝 Provider Lock File Status\n============================\n"
            "Lock file version: 1.0\nCreated: \nUpdated: \nPlatform: \nQuodra version: \n"
            "Locked providers: 1\n\nLocked Providers:\n"
            "NAME\t\tVERSION\t\tSOURCE\n----\t\t-------\t\t------\n"
            "postgres\t\t1.4.0\t\tquodra/postgres\n");

  // The source recorded by the update is taken from this registry URL. Only host and port are
  // kept; the credentials, scheme and path are dropped, as the `kafka` check shows.
  options_.env["QUODRA_SERVICES.REGISTRY.BASE_URL"] = "https://user:pw@mirror.example:8443/registry";
  auto update = Quodra({"--update"});
  ASSERT_EQ(update.exitCode, 0) << update.out;
  // Loading the settings must not create a `.quodra` directory in the working directory.
  EXPECT_FALSE(fs::exists(root_.path() / "work/.quodra"));  // reading the settings creates nothing
  auto doc = LockDoc();
  EXPECT_EQ(doc["providers"]["kafka"]["source"], "mirror.example:8443");
  EXPECT_EQ(doc["version"], "1.0");
  // On update the existing entry is rewritten in the lock format: the extra fields go and its
  // version becomes what the plug-in reports. The file-level "1.0" stays.
  EXPECT_THAT(Keys(doc["providers"]["postgres"]),
              ElementsAre("version", "source", "checksum", "platform", "locked_at"));
  EXPECT_EQ(doc["providers"]["postgres"]["version"], ReportedVersion());
}

TEST_F(ProvidersLockTest, NothingInstalledLeavesTheFileAlone) {
  // With no provider bin at all, the update only warns and writes no lock file.
  fs::remove_all(bin_);
  auto update = Quodra({"--update"});
  EXPECT_EQ(update.exitCode, 0);
  EXPECT_EQ(WithoutRecords(update.out), "⚠️  No providers installed to lock\n");
  EXPECT_FALSE(fs::exists(LockPath()));
}

}  // namespace
}  // namespace quodra
