// `providers offline create`, `install` and `list` through the real binary
// with a temporary HOME. The source directory holds the project's SQLite
// plug-in copied under provider names; the signing keys lie in
// ~/.quodra/providers/keys and their public key is trusted through
// QUODRA_TRUSTED_KEYS.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "log/logger.h"
#include "providers/signing.h"
#include "providers/signing_keys.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/run_log_output.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ApplicationError;
using testing::WithoutRecords;

// Fixture for the offline-bundle tests. Each test gets a fresh temporary root holding work, home,
// path, a src tree of provider executables and a directory of untrusted keys, and every command
// runs with its working directory at ROOT/work and HOME and PATH inside the root.
class ProvidersOfflineTest : public ::testing::Test {
 protected:
  // The built plug-in is read once for the whole suite. Every source executable is a copy of these
  // bytes, so the tests can compare installed files against *binary_.
  static void SetUpTestSuite() {
    binary_ = new std::string(*base::ReadFile(testing::BuiltProgram("plugins/quodra-provider-sqlite")));
  }
  // Pairs with the new in SetUpTestSuite, so the buffer lives exactly as long as the suite runs.
  static void TearDownTestSuite() { delete binary_; }

  // The directories must exist before the key files and source executables are written into them.
  ProvidersOfflineTest() {
    // The "untrusted" directory holds a second key pair whose public key never reaches
    // QUODRA_TRUSTED_KEYS. Only the test that re-signs records uses it.
    for (const char* d : {"work", "home", "path", "src/providers/linux_amd64", "src/bin", "untrusted"}) {
      fs::create_directories(root_.path() / d);
    }
    // The trusted pair goes where create looks for signing keys. Removing this directory later is
    // what makes signing fail.
    providers::testkeys::WriteKeyFiles(root_, "home/.quodra/providers/keys", trusted_);
    providers::testkeys::WriteKeyFiles(root_, "untrusted", untrusted_);
    // Three providers in the platform directory, the required one in bin.
    for (const char* name : {"postgres", "sqlite", "s3"}) Source("providers/linux_amd64", name);
    // The bin directory supplies the required provider. Without it, a minimal bundle fails with
    // "required provider quodra not found", yet the metadata still files it under
    // providers/linux_amd64.
    Source("bin", "quodra");
    // Both HOME and PATH point inside the temporary root, so plug-in lookup and installation never
    // touch the real user's files.
    options_.cwd = root_ / "work";
    // QUODRA_TRUSTED_KEYS is a JSON object mapping the key name "test" to the trusted public key
    // in base64, so install accepts signatures from the keys under home.
    options_.env = {{"HOME", root_ / "home"},
                    {"PATH", root_ / "path"},
                    {"QUODRA_TRUSTED_KEYS", R"({"test": ")" + trusted_.pubB64() + R"("})"}};
    // Unsetting these variables keeps values from the environment that runs the tests from
    // reaching the binary and changing how verification behaves.
    options_.unsetEnv = {"QUODRA_TRUSTED_KEYS_FILE", "QUODRA_DEV_MODE"};
  }

  // Writes the plug-in bytes, followed by the optional extra bytes, to
  // ROOT/src/DIR/quodra-provider-NAME+SUFFIX with mode 0755. For example,
  // Source("providers/windows_amd64", "postgres", ".exe") writes
  // src/providers/windows_amd64/quodra-provider-postgres.exe.
  void Source(const std::string& dir, const std::string& name, const std::string& suffix = "",
              const std::string& extra = "") {
    const std::string path = root_ / ("src/" + dir + "/quodra-provider-" + name + suffix);
    { std::ofstream(path, std::ios::binary) << *binary_ << extra; }
    // The file is executable by everyone. The block above has already closed the stream, so every
    // byte is written before the permissions change.
    fs::permissions(path, static_cast<fs::perms>(0755));
  }

  testing::RunResult Quodra(std::vector<std::string> args) { return testing::RunQuodra(args, options_); }
  // Always writes the bundle to ROOT/work/b.tar.gz from ROOT/src. The extra arguments come after
  // the defaults, so a second --source overrides the first: in the refusal test, "--source
  // ROOT/work" makes create look for providers in a directory that has none.
  testing::RunResult Create(std::vector<std::string> extra) {
    std::vector<std::string> args = {"providers", "offline", "create", "--source", root_ / "src", "-o",
                                     root_ / "work/b.tar.gz"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Quodra(args);
  }
  // Installs the bundle that the last Create wrote, with any extra flags appended.
  testing::RunResult Install(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"providers", "offline", "install", root_ / "work/b.tar.gz"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Quodra(args);
  }

  // Unpacks the bundle into ROOT/unpacked and returns that directory.
  std::string Unpack() {
    const std::string dir = root_ / "unpacked";
    // The previous extraction is removed first, so files from an earlier bundle cannot survive
    // into this one.
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto r = testing::Run("/usr/bin/tar", {"-xzf", root_ / "work/b.tar.gz", "-C", dir});
    // EXPECT rather than ASSERT, because a non-void helper cannot use ASSERT. The directory is
    // returned even when tar fails.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return dir;
  }
  // Rebuilds ROOT/work/b.tar.gz from ROOT/unpacked, overwriting the bundle. Archiving "." from
  // inside that directory makes archive paths start at the bundle root rather than at "unpacked".
  void Repack() {
    auto r = testing::Run("/usr/bin/tar", {"-czf", root_ / "work/b.tar.gz", "-C", root_ / "unpacked", "."});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // Each call unpacks again, so it reads the metadata of the latest bundle and replaces whatever
  // ROOT/unpacked held.
  nlohmann::json Metadata() { return nlohmann::json::parse(*base::ReadFile(Unpack() + "/metadata/bundle.json")); }

  // The name includes any suffix; for example, Bin("quodra.exe") is the installed Windows
  // executable.
  std::string Bin(const std::string& name) const {
    return root_ / ("home/.quodra/providers/bin/quodra-provider-" + name);
  }
  // Returns an empty list when the bin directory does not exist yet. Sorting makes the comparisons
  // independent of directory order.
  std::vector<std::string> Installed() const {
    std::vector<std::string> names;
    const fs::path dir = root_ / "home/.quodra/providers/bin";
    if (fs::exists(dir)) {
      for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Nothing but the bundle is left beside it.
  void ExpectNoTempDirs() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "work")) names.push_back(e.path().filename().string());
    EXPECT_THAT(names, ::testing::ElementsAre("b.tar.gz"));
  }

  static std::string* binary_;
  testing::TempDir root_;
  // Each fixture instance generates new key pairs, so no test sees another test's keys.
  providers::testkeys::KeyPair trusted_ = providers::testkeys::NewKeyPair();
  providers::testkeys::KeyPair untrusted_ = providers::testkeys::NewKeyPair();
  testing::RunOptions options_;
};

std::string* ProvidersOfflineTest::binary_ = nullptr;

// The sorted file names after installing a minimal bundle: the three platform providers plus the
// required one taken from bin.
const std::vector<std::string> kMinimal = {"quodra-provider-postgres", "quodra-provider-quodra",
                                           "quodra-provider-s3", "quodra-provider-sqlite"};

TEST_F(ProvidersOfflineTest, MinimalBundleListsInstallsAndRunsItsScript) {
  auto create = Create({"--type=minimal", "--description", "air gap"});
  ASSERT_EQ(create.exitCode, 0) << create.out << create.err;
  // With log records stripped, stdout must be exactly the success line.
  EXPECT_EQ(WithoutRecords(create.out), "✅ Offline bundle created successfully: " + (root_ / "work/b.tar.gz") + "\n");
  ExpectNoTempDirs();

  auto list = Quodra({"providers", "offline", "list", root_ / "work/b.tar.gz"});
  ASSERT_EQ(list.exitCode, 0) << list.out << list.err;
  const std::string text = WithoutRecords(list.out);
  // The bundle holds four copies of the plug-in, so the listed size is four times its byte count
  // in MiB, to one decimal. A 10,485,760-byte plug-in gives "40.0".
  const std::string size = fmt::format("{:.1f}", 4.0 * static_cast<double>(binary_->size()) / 1048576);
  // The listing is checked in two parts because the Created timestamp between them changes from
  // run to run.
  EXPECT_THAT(text, ::testing::StartsWith("📦 Offline Provider Bundle: b.tar.gz\n"
                                          "==========================================\n"
                                          "Version: latest\nType: minimal\nCreated: "));
  EXPECT_THAT(text, HasSubstr("Created by: quodra-offline-bundler\nTotal providers: 4\nTotal size: " + size +
                              " MB\nDescription: air gap\nPlatforms: linux_amd64\n"
                              "\n📋 Included Providers:\n"
                              "  Database (2):\n    • postgres vlatest\n    • sqlite vlatest\n\n"
                              "  Governance (1):\n    • quodra vlatest (required)\n\n"
                              "  Storage (1):\n    • s3 vlatest\n\n"
                              "🔐 Security: 4 providers signed\n"
                              "\n💡 To install: quodra providers offline install " +
                              (root_ / "work/b.tar.gz") + "\n"));
  ExpectNoTempDirs();

  auto meta = Metadata();
  // Providers map each platform to the executable's path inside the archive, and signatures map
  // that path to its .sig file. The required provider lands under the platform directory even
  // though its source was in bin.
  EXPECT_EQ(meta["providers"]["quodra"]["platforms"]["linux_amd64"], "providers/linux_amd64/quodra-provider-quodra");
  EXPECT_EQ(meta["signatures"]["providers/linux_amd64/quodra-provider-s3"],
            "signatures/linux_amd64/quodra-provider-s3.sig");
  struct stat st;
  ASSERT_EQ(::stat((root_ / "unpacked/metadata/bundle.json").c_str(), &st), 0);
  // Only the permission bits are compared: bundle.json must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Verification uses the trusted public key from the environment, so all four signed providers
  // pass.
  auto install = Install();
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
  EXPECT_EQ(WithoutRecords(install.out), "✅ Offline bundle installation completed\n");
  EXPECT_THAT(install.err, HasSubstr("Offline installation completed installed=4 failed=0 platform=linux_amd64"));
  EXPECT_EQ(Installed(), kMinimal);
  EXPECT_EQ(*base::ReadFile(Bin("postgres")), *binary_);
  ExpectNoTempDirs();

  // Each installed executable under HOME must be found and start, which shows as "loaded" at the
  // start of its row.
  auto providers = Quodra({"providers", "list"});
  ASSERT_EQ(providers.exitCode, 0) << providers.err;
  for (const char* name : {"postgres", "quodra", "s3", "sqlite"}) {
    EXPECT_THAT(WithoutRecords(providers.out), ::testing::ContainsRegex(std::string("\n") + name + " +loaded"));
  }

  // The script installs the same executables from the unpacked bundle.
  const std::string dir = Unpack();
  // The script runs from the unpacked bundle with a different HOME and only the system PATH, so it
  // installs on its own, without the quodra binary.
  fs::create_directories(root_ / "home2");
  testing::RunOptions script;
  script.cwd = dir;
  script.env = {{"HOME", root_ / "home2"}, {"PATH", "/usr/bin:/bin"}};
  auto run = testing::Run("/usr/bin/bash", {"install.sh"}, script);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Installed: 4"));
  EXPECT_EQ(*base::ReadFile(root_ / "home2/.quodra/providers/bin/quodra-provider-sqlite"), *binary_);
}

TEST_F(ProvidersOfflineTest, CreationSelectsAndRefuses) {
  // An empty error means the case is expected to succeed. Every case listed here fails.
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: succeeds
  } cases[] = {
      {{"--type=bogus"}, "failed to create offline bundle: failed to determine providers: unknown bundle type: bogus"},
      {{"--type=custom", "--include", "../../etc"}, "invalid provider name"},
      {{"--type=minimal", "--platforms", "linux_amd64,../x"}, "invalid platform"},
      {{"--type=minimal", "--source", root_ / "work"},
       "failed to create offline bundle: required provider quodra not found for platform linux_amd64"},
  };
  // Each refused creation must exit 1 and leave no partly written bundle beside the output path.
  for (const auto& c : cases) {
    auto r = Create(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args[0];
    EXPECT_THAT(ApplicationError(r.out), HasSubstr(c.error));
    EXPECT_FALSE(fs::exists(root_ / "work/b.tar.gz.tmp"));
  }

  // A custom bundle without --include holds no providers, so it carries no signatures section.
  auto custom = Create({"--type=custom"});
  ASSERT_EQ(custom.exitCode, 0) << custom.err;
  auto meta = Metadata();
  EXPECT_EQ(meta["metadata"]["provider_count"], 0);
  EXPECT_FALSE(meta.contains("signatures"));

  // A full bundle lists every provider but the excluded one, found or not.
  auto full = Create({"--type=full", "--exclude", "kafka"});
  ASSERT_EQ(full.exitCode, 0) << full.err;
  meta = Metadata();
  // The full catalogue minus kafka gives 30 entries. Providers that have no source executable,
  // such as mysql, stay listed with no platforms, and create only logs a warning.
  EXPECT_EQ(meta["metadata"]["provider_count"], 30);
  EXPECT_FALSE(meta["providers"].contains("kafka"));
  EXPECT_TRUE(meta["providers"]["mysql"]["platforms"].empty());
  EXPECT_THAT(full.err, HasSubstr("Provider not found for platform provider=mysql platform=linux_amd64"));
}

TEST_F(ProvidersOfflineTest, InstallChecksChecksumsAndSignatures) {
  ASSERT_EQ(Create({"--type=custom", "--include", "postgres,sqlite,quodra"}).exitCode, 0);

  // A changed executable fails its provider; the others are installed.
  const std::string dir = Unpack();
  { std::ofstream(dir + "/providers/linux_amd64/quodra-provider-sqlite", std::ios::app) << "changed"; }
  Repack();
  auto tampered = Install();
  // A single bad provider makes the command exit 1 without the success mark, while the other two
  // are still installed.
  EXPECT_EQ(tampered.exitCode, 1);
  EXPECT_THAT(ApplicationError(tampered.out),
              HasSubstr("failed to install from offline bundle: failed to install 1 providers: "
                        "[provider sqlite: checksum mismatch for sqlite: expected "));
  EXPECT_THAT(WithoutRecords(tampered.out), Not(HasSubstr("✅")));
  EXPECT_EQ(Installed(), (std::vector<std::string>{"quodra-provider-postgres", "quodra-provider-quodra"}));

  // Records re-signed by a key nobody trusts fail verification.
  fs::remove_all(root_ / "home/.quodra/providers/bin");
  ASSERT_EQ(Create({"--type=custom", "--include", "postgres,quodra"}).exitCode, 0);
  Unpack();
  std::ostringstream lines;
  // The signer loads the untrusted key files; its log output goes into a local stream that nothing
  // reads.
  auto signer = providers::NewProviderSigner(root_ / "untrusted", log::NewLogger("test", &lines, 0));
  // The executables stay unchanged, so the checksums still match and only signature verification
  // can fail.
  for (const char* name : {"postgres", "quodra"}) {
    const std::string binary = root_ / (std::string("unpacked/providers/linux_amd64/quodra-provider-") + name);
    auto sig = signer->SignProvider(binary, name, "latest", "linux_amd64");
    ASSERT_TRUE(sig.ok());
    ASSERT_FALSE(signer->SaveSignatureFile(
        *sig, root_ / (std::string("unpacked/signatures/linux_amd64/quodra-provider-") + name + ".sig")));
  }
  Repack();
  auto untrusted = Install();
  EXPECT_EQ(untrusted.exitCode, 1);
  EXPECT_THAT(ApplicationError(untrusted.out),
              HasSubstr("provider postgres: signature verification failed for postgres: signature does not match "
                        "any trusted key"));
  // Both providers fail verification, so nothing is installed.
  EXPECT_TRUE(Installed().empty());

  // Without keys: warnings, no signatures; installs only with --verify=false.
  fs::remove_all(root_ / "home/.quodra/providers/keys");
  auto unsigned_ = Create({"--type=custom", "--include", "postgres,quodra"});
  ASSERT_EQ(unsigned_.exitCode, 0);
  EXPECT_THAT(unsigned_.err, HasSubstr("Failed to sign provider provider=postgres platform=linux_amd64 error="));
  EXPECT_FALSE(Metadata().contains("signatures"));
  auto list = Quodra({"providers", "offline", "list", root_ / "work/b.tar.gz"});
  // The listing omits the security line when there are no signatures, and the Description line
  // when none was given.
  EXPECT_THAT(WithoutRecords(list.out), Not(HasSubstr("🔐")));
  EXPECT_THAT(WithoutRecords(list.out), Not(HasSubstr("Description:")));
  // Install verifies by default, so each unsigned provider fails; only --verify=false installs
  // them.
  auto verified = Install();
  EXPECT_EQ(verified.exitCode, 1);
  EXPECT_THAT(ApplicationError(verified.out),
              HasSubstr("failed to install 2 providers: [provider postgres: provider postgres has no signature "
                        "provider quodra: provider quodra has no signature]"));
  auto unverified = Install({"--verify=false"});
  EXPECT_EQ(unverified.exitCode, 0) << unverified.out;
  EXPECT_EQ(Installed(), (std::vector<std::string>{"quodra-provider-postgres", "quodra-provider-quodra"}));
}

TEST_F(ProvidersOfflineTest, PlatformsSelectionAndLargeExecutables) {
  // A Windows bundle with a 30 MB executable installs on its platform.
  fs::create_directories(root_ / "src/providers/windows_amd64");
  // The extra zeros pad the executable to exactly 30 << 20 = 31,457,280 bytes. This requires the
  // plug-in to be no larger than 30 MiB, since substr throws std::out_of_range when its start is
  // past the end.
  Source("providers/windows_amd64", "quodra", ".exe", std::string(30 << 20, '\0').substr(binary_->size()));
  Source("providers/windows_amd64", "postgres", ".exe");
  // --platforms limits the bundle to windows_amd64, and --platform then selects it at install
  // time; the ".exe" suffix is kept in the installed names.
  ASSERT_EQ(Create({"--type=custom", "--include", "postgres,quodra", "--platforms", "windows_amd64"}).exitCode, 0);
  auto windows = Install({"--platform", "windows_amd64"});
  ASSERT_EQ(windows.exitCode, 0) << windows.out << windows.err;
  EXPECT_EQ(Installed(), (std::vector<std::string>{"quodra-provider-postgres.exe", "quodra-provider-quodra.exe"}));
  // The full 30 MiB arriving shows the large executable was copied whole.
  EXPECT_EQ(fs::file_size(Bin("quodra.exe")), std::uintmax_t{30} << 20);

  // A platform the bundle lacks is refused, and the error lists the platforms the bundle offers.
  auto other = Install({"--platform", "darwin_arm64"});
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_THAT(ApplicationError(other.out),
              HasSubstr("platform darwin_arm64 not supported by bundle (available: [windows_amd64])"));

  fs::remove_all(root_ / "home/.quodra/providers/bin");
  ASSERT_EQ(Create({"--type=minimal"}).exitCode, 0);
  // The same name given to both --only and --exclude is excluded, so the install succeeds with
  // nothing installed and nothing failed.
  auto none = Install({"--only", "postgres", "--exclude", "postgres"});
  EXPECT_EQ(none.exitCode, 0) << none.out;
  EXPECT_THAT(none.err, HasSubstr("installed=0 failed=0"));
  EXPECT_TRUE(Installed().empty());

  // --only values are checked as provider names, so a path is refused before anything is
  // installed.
  auto bad = Install({"--only", "../bin/sh"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_THAT(ApplicationError(bad.out), HasSubstr("invalid provider name"));
}

TEST_F(ProvidersOfflineTest, ExistingExecutablesStayUnlessForced) {
  ASSERT_EQ(Create({"--type=custom", "--include", "postgres,quodra"}).exitCode, 0);
  fs::create_directories(root_ / "home/.quodra/providers/bin");
  // A file already at an install path is kept and logged as skipped, while the other provider is
  // still installed.
  root_.Write("home/.quodra/providers/bin/quodra-provider-postgres", "mine");
  auto keep = Install();
  ASSERT_EQ(keep.exitCode, 0) << keep.err;
  EXPECT_THAT(keep.err, HasSubstr("skipping provider=postgres"));
  EXPECT_EQ(*base::ReadFile(Bin("postgres")), "mine");
  EXPECT_EQ(*base::ReadFile(Bin("quodra")), *binary_);
  // --force replaces the existing file with the bundle's executable.
  auto force = Install({"--force"});
  ASSERT_EQ(force.exitCode, 0) << force.err;
  EXPECT_EQ(*base::ReadFile(Bin("postgres")), *binary_);
  EXPECT_EQ(Installed(), (std::vector<std::string>{"quodra-provider-postgres", "quodra-provider-quodra"}));
}

TEST_F(ProvidersOfflineTest, ListAndHostileMetadata) {
  auto missing = Quodra({"providers", "offline", "list", root_ / "work/b.tar.gz"});
  EXPECT_EQ(missing.exitCode, 1);
  // Listing a missing bundle fails with the bundle's path and leaves no temporary listing
  // directory.
  EXPECT_EQ(ApplicationError(missing.out), "offline bundle not found: " + (root_ / "work/b.tar.gz"));
  EXPECT_FALSE(fs::exists(root_ / "work/b.tar.gz_list_temp"));
  // list and install take exactly one argument. The message reports the count after the
  // subcommand: {"list", "a", "b"} gives "received 2".
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"list", "a", "b"}, {"install"}, {"install", "a", "b"}}) {
    std::vector<std::string> full = {"providers", "offline"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = Quodra(full);
    EXPECT_EQ(r.exitCode, 1);
    // The usage error is searched in both streams together because it may appear in either.
    EXPECT_THAT(r.out + r.err, HasSubstr("accepts 1 arg(s), received " + std::to_string(args.size() - 1)));
  }

  // An entry pointing outside its platform directory fails and copies nothing.
  ASSERT_EQ(Create({"--type=custom", "--include", "postgres,quodra"}).exitCode, 0);
  auto meta = Metadata();
  // The rewritten entry resolves outside providers/linux_amd64; the unsigned install with
  // --verify=false makes the path check itself, not verification, the thing that fails.
  meta["providers"]["postgres"]["platforms"]["linux_amd64"] = "providers/linux_amd64/../../install.sh";
  meta["providers"]["postgres"]["checksums"]["linux_amd64"] = "";
  root_.Write("unpacked/metadata/bundle.json", meta.dump());
  Repack();
  auto hostile = Install({"--verify=false"});
  EXPECT_EQ(hostile.exitCode, 1);
  EXPECT_THAT(ApplicationError(hostile.out), HasSubstr("[provider postgres: invalid path"));
  // The other provider is still installed and the escaping path copies nothing; listing the same
  // metadata still succeeds.
  EXPECT_EQ(Installed(), (std::vector<std::string>{"quodra-provider-quodra"}));
  auto list = Quodra({"providers", "offline", "list", root_ / "work/b.tar.gz"});
  EXPECT_EQ(list.exitCode, 0);
  ExpectNoTempDirs();
}

}  // namespace
}  // namespace quodra
