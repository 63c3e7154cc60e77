// `providers install`, `update` and `remove` through the real binary, with a
// temporary HOME and a PATH without plug-ins, against a real `quodra
// registry start` process on loopback whose static files serve the index
// and the release archives. The archives are built here from the project's
// SQLite plug-in, with signature records made by a key this test makes and
// trusts. After every command no plug-in process may remain.
#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "log/logger.h"
#include "providers/naming.h"
#include "providers/signing.h"
#include "providers/signing_keys.h"
#include "support/git_server.h"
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
using ::testing::Not;
using testing::ApplicationError;
using testing::WithoutRecords;

// Default repository of the index records; Publish places archives under this path in the releases
// tree unless told otherwise.
constexpr char kRepo[] = "corvelstrand/quodra-providers-test";

// Returns true only if a TCP connection to the loopback port succeeds and the reply to GET /health
// starts with "HTTP/1.1 200". A refused connection, a failed write or another status gives false,
// and the socket is closed in every case.
bool Healthy(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok) {
    const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ok = ::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size());
    char buf[16] = {0};
    // A single read must return exactly 12 bytes. A short read counts as not healthy, and
    // StartServer's loop simply tries again.
    ok = ok && ::read(fd, buf, 12) == 12 && std::string(buf, 12) == "HTTP/1.1 200";
  }
  ::close(fd);
  return ok;
}

// One archive member. With dir set, it is written as a directory of size 0 and `data` is ignored.
struct Entry {
  std::string name;
  std::string data;
  bool dir = false;
};

// Writes a gzip-compressed tar archive of `entries`, creating its directory.
void WriteArchive(const std::string& path, const std::vector<Entry>& entries) {
  // Creates the parent directories so that Publish can write into version directories that do not
  // exist yet.
  fs::create_directories(fs::path(path).parent_path());
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // Compression level 1 keeps packing the full plug-in executable into every archive fast.
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.dir ? AE_IFDIR : AE_IFREG);
    // Every member gets mode 0755, directory or file alike.
    archive_entry_set_perm(entry, e.dir ? 0755 : 0755);
    archive_entry_set_size(entry, e.dir ? 0 : static_cast<la_int64_t>(e.data.size()));
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    // An empty file needs only its header, because its size is already 0.
    if (!e.dir && !e.data.empty()) {
      ASSERT_EQ(archive_write_data(a, e.data.data(), e.data.size()), static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(entry);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// What a release archive holds beside the executable.
struct Signing {
  // Release checks only whether this is non-null. Any non-null value signs with the key files in
  // "untrusted", and null uses "keys", the key named in QUODRA_TRUSTED_KEYS.
  const providers::testkeys::KeyPair* key = nullptr;  // null: the trusted key
  // A non-empty value is signed in place of the archive's version; the oldsig case uses v0.9.0 for
  // a v1.0.0 release.
  std::string version{};                               // empty: the release's
  // False leaves the .sig member out of the archive.
  bool signature = true;
  // False leaves the .sbom.json member out of the archive.
  bool sbom = true;
  // True packs the executable with "changed" appended, 7 extra bytes, while the signature is still
  // made over the unchanged copy.
  bool changeAfterSigning = false;
};

class ProvidersInstallTest : public ::testing::Test {
 protected:
  // Reads the plug-in once for the whole suite. Release compares against it and packs it into
  // every archive, and TearDownTestSuite frees it.
  static void SetUpTestSuite() {
    binary_ = new std::string(*base::ReadFile(testing::BuiltProgram("plugins/quodra-provider-sqlite")));
  }
  static void TearDownTestSuite() { delete binary_; }

  // Sets up the directory tree, two fresh key pairs on disk, an untouched copy of the plug-in to
  // sign, and a free loopback port. It then points the registry index and the release downloads at
  // the local server and trusts only the test key's public key.
  ProvidersInstallTest() {
    for (const char* d : {"work", "home", "path", "server/registry-web", "keys", "untrusted"}) {
      fs::create_directories(root_.path() / d);
    }
    providers::testkeys::WriteKeyFiles(root_, "keys", trusted_);
    providers::testkeys::WriteKeyFiles(root_, "untrusted", untrusted_);
    fs::copy_file(testing::BuiltProgram("plugins/quodra-provider-sqlite"), root_ / "sqlite.bin");
    port_ = testing::FreeLoopbackPort();
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    options_.cwd = root_ / "work";
    options_.env = {{"HOME", root_ / "home"},
                    {"PATH", root_ / "path"},
                    {"QUODRA_SERVICES.REGISTRY.BASE_URL", base + "/index"},
                    {"QUODRA_SERVICES.RELEASES.BASE_URL", base + "/releases"},
                    {"QUODRA_TRUSTED_KEYS", R"({"test": ")" + trusted_.pubB64() + R"("})"}};
    // Removed from the child's environment, so outer settings cannot add trusted keys or change
    // the mode the commands run in.
    options_.unsetEnv = {"QUODRA_TRUSTED_KEYS_FILE", "QUODRA_DEV_MODE"};
    // The server starts in the constructor, so every test has one; StopServer can end it partway
    // through a test.
    StartServer();
  }
  // The server is stopped first, then the test checks that nothing matching the root's path is
  // still running.
  ~ProvidersInstallTest() override {
    StopServer();
    EXPECT_TRUE(testing::ProcessesRunning(root_.path().string()).empty());
  }

  // The server runs with cwd root/server. The files that WriteIndex and Publish put under
  // server/registry-web line up with the /index and /releases base URLs in options_.
  void StartServer() {
    testing::RunOptions options;
    options.cwd = root_ / "server";
    // Unset so that the outer environment cannot change the server's auth token, port, host or
    // storage.
    options.unsetEnv = {"QUODRA_REGISTRY_AUTH_TOKEN", "QUODRA_REGISTRY_PORT", "QUODRA_REGISTRY_HOST",
                        "QUODRA_REGISTRY_STORAGE"};
    server_ = std::make_unique<testing::Child>(testing::BuiltProgram("quodra"),
                                               std::vector<std::string>{"registry", "start", "--port",
                                                                        std::to_string(port_)},
                                               options);
    // Polls up to 400 times at 50 ms, about 20 seconds, before the assertion fails.
    for (int i = 0; i < 400 && !Healthy(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(Healthy(port_)) << "the registry server did not come up";
  }
  // Does nothing when already stopped, so a test's own call and the destructor's call can both
  // run. It waits after SIGTERM so the process is gone before the next command.
  void StopServer() {
    if (!server_) return;
    server_->Signal(SIGTERM);
    server_->Wait();
    server_.reset();
  }

  // latest_version is always v1.0.0 and the only platform is the current one. isSigned sets
  // security.signed, which is false for the "unsigned" case.
  static nlohmann::json Record(const std::string& name, const std::string& repo = kRepo, bool isSigned = true) {
    return {{"name", name},
            {"category", "database"},
            {"repository", repo},
            {"latest_version", "v1.0.0"},
            {"compatibility", "^0.1.0"},
            {"platforms", {providers::GetPlatform()}},
            {"security", {{"signed", isSigned}, {"sbom", true}, {"verified", true}, {"last_audit", ""}}}};
  }
  // Each call rewrites the whole index, so records from an earlier call are gone unless listed
  // again.
  void WriteIndex(const std::map<std::string, nlohmann::json>& records) {
    nlohmann::json index = {{"version", "1"}, {"updated_at", "2026-01-01T00:00:00Z"}, {"providers", records}};
    fs::create_directories(root_.path() / "server/registry-web/index/api/v1/providers");
    root_.Write("server/registry-web/index/api/v1/providers/registry", index.dump());
  }

  // The executable of `name` with its signature record and SBOM, each
  // entry name starting with `prefix`.
  std::vector<Entry> Release(const std::string& name, const std::string& version, const Signing& s = {},
                             const std::string& prefix = "") {
    // `prefix` puts every member inside a subdirectory; the nested case uses "bin/".
    const std::string file = prefix + providers::ProviderBinaryName(name);
    std::vector<Entry> entries = {{file, s.changeAfterSigning ? *binary_ + "changed" : *binary_}};
    if (s.signature) {
      // The signer reads its key from "untrusted" or "keys" and signs the untouched sqlite.bin
      // under this name, the version (or its override) and the current platform.
      auto signer = providers::NewProviderSigner(root_ / (s.key ? "untrusted" : "keys"), signingLog_);
      auto sig = signer->SignProvider(root_ / "sqlite.bin", name, s.version.empty() ? version : s.version,
                                      providers::GetPlatform());
      EXPECT_TRUE(sig.ok());
      entries.push_back({file + ".sig", providers::ToJSON(*sig).dump()});
    }
    // A minimal CycloneDX document stands in as the SBOM.
    if (s.sbom) entries.push_back({file + ".sbom.json", R"({"bomFormat": "CycloneDX"})"});
    return entries;
  }
  // Serves `entries` as the archive of `name` at `version` from `repo`.
  void Publish(const std::string& name, const std::string& version, const std::vector<Entry>& entries,
               const std::string& repo = kRepo) {
    // The layout is
    // releases/<repo>/releases/download/<version>/quodra-provider-<name>_<version>_<platform>.tar.gz.
    // For example, sqlite v1.0.0 from kRepo goes to
    // .../download/v1.0.0/quodra-provider-sqlite_v1.0.0_<platform>.tar.gz.
    WriteArchive(root_ / ("server/registry-web/releases/" + repo + "/releases/download/" + version +
                          "/quodra-provider-" + name + "_" + version + "_" + providers::GetPlatform() + ".tar.gz"),
                 entries);
  }

  // Copies options_ so that stdin applies to this call only. After every command it checks that
  // nothing matching the root's path is left running; args[1] names the command on failure, so
  // args needs at least two elements.
  testing::RunResult Quodra(const std::vector<std::string>& args, const std::string& input = "") {
    auto options = options_;
    options.stdinText = input;
    auto r = testing::RunQuodra(args, options);
    EXPECT_TRUE(testing::ProcessesRunning(root_.path().string()).empty()) << args[1];
    return r;
  }

  // With no name this is the bin directory itself; otherwise it is the path of that provider's
  // executable.
  std::string Bin(const std::string& name = "") const {
    return root_ / ("home/.quodra/providers/bin" + (name.empty() ? "" : "/quodra-provider-" + name));
  }
  // The entries of ~/.quodra/providers and of its bin, names only.
  std::vector<std::string> CacheEntries() const {
    std::vector<std::string> names;
    for (const auto& dir : {root_ / "home/.quodra/providers", Bin()}) {
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string* binary_;
  std::ostringstream signingLines_;
  // Signer output goes to a string stream, so it stays out of the test's output.
  std::shared_ptr<log::Logger> signingLog_ = log::NewLogger("test-signer", &signingLines_, 0);
  testing::TempDir root_;
  providers::testkeys::KeyPair trusted_ = providers::testkeys::NewKeyPair();
  providers::testkeys::KeyPair untrusted_ = providers::testkeys::NewKeyPair();
  int port_ = 0;
  std::unique_ptr<testing::Child> server_;
  testing::RunOptions options_;
};

// Set in SetUpTestSuite and deleted in TearDownTestSuite.
std::string* ProvidersInstallTest::binary_ = nullptr;

TEST_F(ProvidersInstallTest, InstallCheckReuseUpdateAndRemove) {
  WriteIndex({{"sqlite", Record("sqlite")}});
  Publish("sqlite", "v1.0.0", Release("sqlite", "v1.0.0"));

  // With no version given, the install takes latest, which is v1.0.0 from the index record.
  auto install = Quodra({"providers", "install", "sqlite"});
  ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
  EXPECT_EQ(WithoutRecords(install.out),
            "📦 Downloading provider 'sqlite' (version: latest) from distributed registry...\n"
            "✅ Provider 'sqlite' installed successfully from distributed registry\n"
            "   Path: " + Bin("sqlite") + "\n"
            "✅ Provider 'sqlite' verified and functional\n");
  EXPECT_THAT(testing::RecordMessages(install.out), ::testing::Contains("Installing RPC provider plugin"));
  EXPECT_THAT(install.err, HasSubstr("Provider security verification passed provider=sqlite signature_verified=true "
                                     "sbom_verified=true checksum_verified=true"));
  EXPECT_THAT(install.err, HasSubstr("Provider downloaded successfully provider=sqlite version=latest path=" +
                                     Bin("sqlite") + " verified=true"));
  // The installed file is mode 0755 and byte-for-byte the packed executable, so nothing was added
  // or cut during extraction.
  EXPECT_EQ(fs::status(Bin("sqlite")).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(*base::ReadFile(Bin("sqlite")), *binary_);
  // Neither the archive nor its unpacked files remain.
  EXPECT_THAT(CacheEntries(), ElementsAre("bin", "quodra-provider-sqlite"));

  auto list = Quodra({"providers", "list"});
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_THAT(WithoutRecords(list.out), ::testing::MatchesRegex("NAME +STATUS +VERSION\n-+ +-+ +-+\nsqlite +loaded .*\n"));

  auto update = Quodra({"providers", "update", "sqlite"});
  ASSERT_EQ(update.exitCode, 0) << update.out;
  EXPECT_THAT(WithoutRecords(update.out), HasSubstr("📦 Downloading provider 'sqlite' (version: latest)"));
  EXPECT_THAT(testing::RecordMessages(update.out), ::testing::Contains("Updating RPC provider plugin"));

  // Already installed: nothing is fetched, so no server is needed, and the
  // check still runs.
  StopServer();
  // Without --force, an installed provider is not downloaded again, so this works with the server
  // stopped; only the functional check runs.
  auto again = Quodra({"providers", "install", "sqlite"});
  ASSERT_EQ(again.exitCode, 0) << again.out;
  EXPECT_EQ(WithoutRecords(again.out),
            "✅ Provider 'sqlite' is already installed\n   Use --force to reinstall\n"
            "   Path: " + Bin("sqlite") + "\n✅ Provider 'sqlite' verified and functional\n");
  EXPECT_THAT(again.err, Not(HasSubstr("Failed to fetch")));

  // --force does download again, and the GET fails with the server gone; the earlier executable
  // survives the failed reinstall.
  auto forced = Quodra({"providers", "install", "sqlite", "--force"});
  EXPECT_EQ(forced.exitCode, 1);
  EXPECT_THAT(ApplicationError(forced.out),
              HasSubstr("failed to download provider 'sqlite': failed to download 1 providers: [provider sqlite: "
                        "failed to download archive: failed to download: GET "));
  EXPECT_TRUE(fs::exists(Bin("sqlite")));

  // The prompt ends without a newline, so the success line follows it on the same line of stdout.
  auto remove = Quodra({"providers", "remove", "sqlite"}, "y\n");
  EXPECT_EQ(remove.exitCode, 0);
  EXPECT_EQ(WithoutRecords(remove.out),
            "Are you sure you want to remove provider 'sqlite'? [y/N]: ✅ Provider 'sqlite' removed successfully\n");
  EXPECT_FALSE(fs::exists(Bin("sqlite")));
}

TEST_F(ProvidersInstallTest, UnverifiedExecutablesNeverReachTheCache) {
  WriteIndex({{"untrusted", Record("untrusted")},
              {"nosig", Record("nosig")},
              {"unsigned", Record("unsigned", kRepo, false)},
              {"oldsig", Record("oldsig")},
              {"changed", Record("changed")},
              {"publisher", Record("publisher", "someone/quodra-providers")}});
  // Each release is broken in one way: a signature by a key that is not trusted, no signature, an
  // index record that says unsigned, a signature for another version, an executable changed after
  // signing, or a release from another repository.
  Publish("untrusted", "v1.0.0", Release("untrusted", "v1.0.0", {.key = &untrusted_}));
  Publish("nosig", "v1.0.0", Release("nosig", "v1.0.0", {.signature = false}));
  Publish("unsigned", "v1.0.0", Release("unsigned", "v1.0.0", {.signature = false}));
  Publish("oldsig", "v1.0.0", Release("oldsig", "v1.0.0", {.version = "v0.9.0"}));
  Publish("changed", "v1.0.0", Release("changed", "v1.0.0", {.changeAfterSigning = true}));
  Publish("publisher", "v1.0.0", Release("publisher", "v1.0.0"), "someone/quodra-providers");

  for (const char* name : {"untrusted", "nosig", "unsigned", "oldsig", "changed", "publisher"}) {
    auto r = Quodra({"providers", "install", name});
    EXPECT_EQ(r.exitCode, 1) << name;
    EXPECT_EQ(ApplicationError(r.out), std::string("failed to download provider '") + name +
                                           "': failed to download 1 providers: [provider " + name +
                                           ": provider binary failed security verification]")
        << name;
    // After every failure the bin directory exists but stays empty.
    EXPECT_THAT(CacheEntries(), ElementsAre("bin")) << name;
  }

  // --skip-verify installs the changed executable anyway; it is 7 bytes longer than the original
  // because of the appended "changed".
  auto skipped = Quodra({"providers", "install", "changed", "--skip-verify"});
  ASSERT_EQ(skipped.exitCode, 0) << skipped.out;
  EXPECT_THAT(WithoutRecords(skipped.out), HasSubstr("✅ Provider 'changed' installed successfully"));
  EXPECT_THAT(skipped.err, HasSubstr("verified=false"));
  EXPECT_EQ(fs::file_size(Bin("changed")), binary_->size() + 7);
}

TEST_F(ProvidersInstallTest, InstallAllAndUpdateAll) {
  WriteIndex({{"alpha", Record("alpha")}, {"beta", Record("beta")}});
  Publish("alpha", "v1.0.0", Release("alpha", "v1.0.0"));
  Publish("beta", "v1.0.0", Release("beta", "v1.0.0"));
  // With --all, the name argument is ignored and every index record is installed, listed by name.
  auto all = Quodra({"providers", "install", "--all", "ignored-name"});
  ASSERT_EQ(all.exitCode, 0) << all.out << all.err;
  EXPECT_EQ(WithoutRecords(all.out),
            "📦 Downloading all providers (version: latest) from distributed registry...\n"
            "✅ All providers installed successfully (2 total)\n\nInstalled providers:\n  - alpha\n  - beta\n");

  // One archive that does not exist: the others are still installed.
  WriteIndex({{"alpha", Record("alpha")}, {"beta", Record("beta")}, {"gamma", Record("gamma")}, {"x", Record("x")}});
  // x has an index record but no archive, so its download is a 404. alpha was removed first, so
  // its reinstall shows the other providers still go ahead.
  Publish("gamma", "v1.0.0", Release("gamma", "v1.0.0"));
  fs::remove(Bin("alpha"));
  auto broken = Quodra({"providers", "install", "--all"});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_EQ(ApplicationError(broken.out),
            "failed to download providers: failed to download 1 providers: [provider x: failed to download archive: "
            "download failed with status 404: 404 Not Found]");
  EXPECT_THAT(CacheEntries(), ElementsAre("bin", "quodra-provider-alpha", "quodra-provider-beta",
                                          "quodra-provider-gamma"));

  // update --all refreshes what is installed, not what the index lists.
  fs::remove(Bin("gamma"));
  // The write time is taken before the update to show that beta's file is rewritten.
  const auto before = fs::last_write_time(Bin("beta"));
  // Only alpha and beta are installed, so only they are updated; gamma was removed and x never
  // installed, and neither comes back.
  auto update = Quodra({"providers", "update", "--all"});
  ASSERT_EQ(update.exitCode, 0) << update.out;
  EXPECT_THAT(WithoutRecords(update.out), HasSubstr("(2 total)\n\nInstalled providers:\n  - alpha\n  - beta\n"));
  EXPECT_THAT(update.err, Not(HasSubstr("provider=x")));
  EXPECT_NE(fs::last_write_time(Bin("beta")), before);
  EXPECT_FALSE(fs::exists(Bin("gamma")));

  // With the bin directory gone, update --all finds nothing and exits 0.
  fs::remove_all(Bin());
  auto none = Quodra({"providers", "update", "--all"});
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(WithoutRecords(none.out), "No providers installed\n");
}

TEST_F(ProvidersInstallTest, ArchiveShapes) {
  WriteIndex({{"nested", Record("nested")},
              {"missing", Record("missing")},
              {"crowded", Record("crowded")},
              {"escape", Record("escape")},
              {"../x", Record("../x")}});
  // The executable sits under bin/ inside the archive and is still found.
  Publish("nested", "v1.0.0", Release("nested", "v1.0.0", {}, "bin/"));
  // No member has the expected name quodra-provider-missing.
  Publish("missing", "v1.0.0", {{"README.md", "hello"}, {"quodra-provider-other", "x"}});
  std::vector<Entry> crowded;
  // 11 members exceed the limit of 10.
  for (int i = 0; i < 11; ++i) crowded.push_back({"f" + std::to_string(i), "x"});
  Publish("crowded", "v1.0.0", crowded);
  auto escape = Release("escape", "v1.0.0");
  // A valid release plus a member whose path climbs out with "../": the install succeeds with a
  // warning, and the genuine executable stays in bin.
  escape.push_back({"../quodra-provider-escape", "evil"});
  Publish("escape", "v1.0.0", escape);

  struct Case {
    std::string name, error;
  } cases[] = {
      {"nested", ""},
      {"escape", ""},
      {"missing", "failed to extract binary: provider binary quodra-provider-missing not found in archive"},
      {"crowded", "failed to extract binary: secure archive extraction failed: exceeded maximum file count limit: 10"},
      {"../x", "invalid provider name: \"../x\""},
  };
  for (const auto& c : cases) {
    auto r = Quodra({"providers", "install", c.name});
    // An empty error marks a case that must install.
    if (c.error.empty()) {
      EXPECT_EQ(r.exitCode, 0) << c.name << r.out;
      EXPECT_TRUE(fs::exists(Bin(c.name))) << c.name;
    } else {
      EXPECT_EQ(r.exitCode, 1) << c.name;
      EXPECT_EQ(ApplicationError(r.out), "failed to download provider '" + c.name +
                                             "': failed to download 1 providers: [provider " + c.name + ": " +
                                             c.error + "]");
    }
    if (c.name == "escape") {
      EXPECT_THAT(r.err, HasSubstr("[WARN][provider-installer] Provider extraction security warning warning="));
      EXPECT_EQ(*base::ReadFile(Bin("escape")), *binary_);
    }
  }
  // Only nested and escape were installed, and nothing from the archives remains beside them.
  EXPECT_THAT(CacheEntries(), ElementsAre("bin", "quodra-provider-escape", "quodra-provider-nested"));
  // The "../" member did not land in .quodra, the directory above providers.
  EXPECT_FALSE(fs::exists(root_ / "home/.quodra/quodra-provider-escape"));
}

TEST_F(ProvidersInstallTest, TheBuiltInIndexWhenNoIndexIsServed) {
  // No index file: the registry server answers 404 and the built-in index
  // takes its place.
  auto missing = Quodra({"providers", "install", "sqlite"});
  // With no index served, the built-in index lists sqlite at v0.1.0 from another repository, whose
  // archive is not published yet, so the download returns 404.
  EXPECT_EQ(missing.exitCode, 1);
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) +
                          "/releases/corvelstrand/quodra-providers-database/releases/download/v0.1.0/"
                          "quodra-provider-sqlite_v0.1.0_" + providers::GetPlatform() + ".tar.gz";
  EXPECT_EQ(ApplicationError(missing.out),
            "failed to download provider 'sqlite': failed to download 1 providers: [provider sqlite: failed to "
            "download archive: download failed with status 404: 404 Not Found]");
  const std::string warn =
      "[WARN][provider-installer] Failed to fetch from live registry, falling back to static: registry API "
      "returned status 404: 404 Not Found";
  EXPECT_THAT(missing.err, HasSubstr(warn));
  // The first and last "[WARN]" coincide, so the fallback warning is the only one.
  EXPECT_EQ(missing.err.find("[WARN]"), missing.err.rfind("[WARN]")) << missing.err;

  // Publishing at the built-in location makes the same install succeed, still through the
  // fallback.
  Publish("sqlite", "v0.1.0", Release("sqlite", "v0.1.0"), "corvelstrand/quodra-providers-database");
  auto installed = Quodra({"providers", "install", "sqlite"});
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  EXPECT_THAT(installed.err, HasSubstr(warn));
  EXPECT_THAT(WithoutRecords(installed.out), HasSubstr("✅ Provider 'sqlite' verified and functional\n"));

  // --all takes the eight built-in providers: sqlite is in place, the
  // other seven have no archive.
  auto all = Quodra({"providers", "install", "--all"});
  // Of the 8 built-in providers only sqlite has an archive, so 7 fail and the summary counts 1
  // success.
  EXPECT_EQ(all.exitCode, 1);
  const std::string error = ApplicationError(all.out);
  EXPECT_THAT(error, ::testing::StartsWith("failed to download providers: failed to download 7 providers: [provider "));
  for (const char* name : {"postgres", "mysql", "kafka", "kinesis", "redis", "dbt", "s3"}) {
    EXPECT_THAT(error, HasSubstr(std::string("provider ") + name + ": failed to download archive: download failed "
                                 "with status 404: 404 Not Found"));
  }
  EXPECT_THAT(all.err, HasSubstr("Provider download completed success=1 failed=7 total=8"));
}

TEST_F(ProvidersInstallTest, RemovePromptsAndArguments) {
  struct Case {
    std::string input;
    bool removed;
  } cases[] = {{"Y\n", true}, {"yes\n", true}, {"YES please\n", true}, {"n\n", false}, {"\n", false}, {"", false}};
  fs::create_directories(Bin());
  for (const auto& c : cases) {
    // Written again each round, because a confirmed case deletes it.
    root_.Write("home/.quodra/providers/bin/quodra-provider-x", "x");
    auto r = Quodra({"providers", "remove", "x"}, c.input);
    EXPECT_EQ(r.exitCode, 0) << c.input;
    EXPECT_EQ(fs::exists(Bin("x")), !c.removed) << c.input;
    EXPECT_THAT(WithoutRecords(r.out), HasSubstr(c.removed ? "✅ Provider 'x' removed successfully\n"
                                                           : "[y/N]: Removal cancelled\n"))
        << c.input;
  }

  // A provider that is not installed gets no prompt and exits 0.
  auto absent = Quodra({"providers", "remove", "nothere"});
  EXPECT_EQ(absent.exitCode, 0);
  EXPECT_EQ(WithoutRecords(absent.out), "⚠️  Provider 'nothere' is not installed\n");

  // x survives the last case, where there was no input, so with a and b there are 3 providers.
  root_.Write("home/.quodra/providers/bin/quodra-provider-a", "a");
  root_.Write("home/.quodra/providers/bin/quodra-provider-b", "b");
  auto declined = Quodra({"providers", "remove", "--all"}, "no\n");
  EXPECT_EQ(WithoutRecords(declined.out),
            "Are you sure you want to remove ALL 3 providers? [y/N]: Removal cancelled\n");
  // The name x is ignored with --all, and all 3 are removed.
  auto all = Quodra({"providers", "remove", "--all", "x"}, "y\n");
  EXPECT_EQ(all.exitCode, 0);
  EXPECT_THAT(WithoutRecords(all.out), HasSubstr("✅ Removed 3 providers\n"));
  EXPECT_THAT(CacheEntries(), ElementsAre("bin"));
  // The bin directory is empty, so there is no prompt; the next remove runs after the directory
  // itself is gone.
  EXPECT_EQ(WithoutRecords(Quodra({"providers", "remove", "--all"}).out), "No providers installed\n");
  fs::remove_all(Bin());
  EXPECT_EQ(WithoutRecords(Quodra({"providers", "remove", "--all", "--force"}).out), "No providers installed\n");

  // A missing name, two names, or update with no name each fail with exit 1.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"providers", "install"}, {"providers", "install", "a", "b"},
        {"providers", "update"}, {"providers", "remove", "a", "b"}}) {
    auto r = Quodra(args);
    EXPECT_EQ(r.exitCode, 1) << args[1];
    EXPECT_EQ(ApplicationError(r.out), "must specify plugin name or use --all flag") << args[1];
  }
}

// In a sticky directory of another user a user may delete only the files
// it owns: run as another user than the owner of one of three executables, `remove --all`
// removes the other two, counts that one as failed and leaves it in place.
TEST_F(ProvidersInstallTest, RemoveAllCountsTheExecutablesItCouldNotRemove) {
  // Changing file owners and switching user both need root and setpriv.
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  constexpr uid_t kOther = 65534;
  fs::create_directories(Bin());
  fs::create_directories(root_ / "path");
  for (const char* name : {"a", "b", "c"}) root_.Write(std::string("home/.quodra/providers/bin/quodra-provider-") + name, name);
  const std::string quodra = root_ / "path/quodra";
  // A copy inside the test tree, where the test sets the permissions that let the other user run
  // it.
  fs::copy_file(testing::BuiltProgram("quodra"), quodra);
  // Every directory on the way to bin lets others pass through, so the other user can reach the
  // executables.
  const auto reachable = fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
  for (const std::string& dir : {root_.path().string(), root_ / "path", root_ / "home", root_ / "home/.quodra",
                                 root_ / "home/.quodra/providers"}) {
    fs::permissions(dir, reachable);
  }
  fs::permissions(quodra, reachable | fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(::chmod(Bin().c_str(), 01777), 0);  // root's: only a file's owner may delete it
  // a and c belong to the other user, while b stays root's, so only b cannot be deleted by that
  // user.
  for (const char* name : {"a", "c"}) ASSERT_EQ(::chown(Bin(name).c_str(), kOther, kOther), 0);

  // Runs quodra as user and group 65534 with no extra groups; --force skips the prompt.
  auto r = testing::Run("/usr/bin/setpriv",
                        {"--reuid=65534", "--regid=65534", "--clear-groups", quodra, "providers", "remove", "--all",
                         "--force"},
                        options_);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // One failure still exits 0, and the summary counts the removed and the failed executables.
  EXPECT_THAT(WithoutRecords(r.out), HasSubstr("✅ Removed 2 providers (1 failed)\n"));
  EXPECT_THAT(r.out + r.err, HasSubstr("Failed to remove provider"));
  EXPECT_FALSE(fs::exists(Bin("a")));
  EXPECT_TRUE(fs::exists(Bin("b")));
  EXPECT_FALSE(fs::exists(Bin("c")));
}

}  // namespace
}  // namespace quodra
