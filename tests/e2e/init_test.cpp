// `quodra init` through the real binary: providers installed from a real
// registry server process, the lock file it writes, the plug-ins it checks,
// and the commands that then find what it installed.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "providers/naming.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/process_table.h"
#include "support/registry_process.h"
#include "support/run_log_output.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ApplicationError;
using testing::RecordMessages;
using testing::WithoutRecords;

// One SQLite provider block and one table give `plan` something to show once the provider is
// installed.
constexpr char kProject[] = R"(provider "sqlite" "main" {
  database = "t.db"
}

resource "postgres_table" "items" {
  column "id" {
    type        = "INTEGER"
    primary_key = true
  }
}
)";

// Every successful init ends with this text after its provider summary. The tests compare it
// exactly, so any change in wording breaks them.
const std::string kSuccessTail =
    "\n📁 Workspace Structure:\n"
    "   .quodra/           - Workspace directory\n"
    "   ├── providers/     - Downloaded provider binaries\n"
    "   └── .quodra.lock.json - Provider dependency lock file\n"
    "\n🚀 Workspace Ready!\n"
    "   Your Quodra workspace is now initialized and ready for use.\n"
    "\n📋 Next Steps:\n"
    "   1. quodra plan              # Preview infrastructure changes\n"
    "   2. quodra apply             # Deploy your infrastructure\n"
    "   3. quodra state             # Manage state operations\n"
    "\n💡 Provider Management:\n"
    "   - quodra init --upgrade     # Upgrade providers\n"
    "   - quodra init --reconfigure # Reconfigure backend\n"
    "   - quodra providers          # Manage providers\n\n";

// These are the built SQLite plug-in's bytes. They serve both as the registry upload and as the
// reference for the installed file's digest.
std::string SqlitePlugin() { return base::ReadFile(testing::BuiltProgram("plugins/quodra-provider-sqlite")).value(); }

// Each test starts a registry server process under the temporary root and points the binary at it
// through `QUODRA_SERVICES.REGISTRY.BASE_URL`. Every run copies these options.
class InitTest : public ::testing::Test {
 protected:
  // The initializers use `root_` for both `options_` and `registry_`. This works only because
  // `root_` is declared before them.
  InitTest() : options_(testing::PluginSandbox(root_, {})), registry_(root_ / "registry") {
    options_.env["QUODRA_SERVICES.REGISTRY.BASE_URL"] = registry_.BaseURL();
  }
  // No process may still run from the work tree or from the hand-written plug-in file. A provider
  // left running fails the test here, after its body has finished.
  ~InitTest() override {
    // No plug-in process outlives the runs.
    for (const char* place : {"work/", "plugin"}) {
      EXPECT_THAT(testing::ProcessesRunning(root_ / place), ::testing::IsEmpty()) << place;
    }
  }

  // Publishes the built SQLite plug-in as NAME VERSION for this platform.
  void PublishSqlite(const std::string& name, const std::string& version = "1.0.0") {
    // The version is published with the upload's own checksum, so the metadata matches the bytes
    // served.
    auto up = registry_.Upload(name, version, platform_, SqlitePlugin());
    registry_.PublishVersion(name, version, platform_, up, up.checksum);
  }

  // An empty `dir` keeps the sandbox's working directory; otherwise the run starts in that
  // subdirectory of `work`.
  testing::RunResult Quodra(std::vector<std::string> args, const std::string& dir = "") {
    testing::RunOptions o = options_;
    if (!dir.empty()) o.cwd = (Work() / dir).string();
    return testing::RunQuodra(args, o);
  }
  fs::path Work() const { return root_.path() / "work"; }
  // This is where an install is expected:
  // `.quodra/providers/quodra/NAME/VERSION/PLATFORM/quodra-provider-NAME` under `work`.
  std::string Installed(const std::string& name, const std::string& version) const {
    return (Work() / ".quodra/providers/quodra" / name / version / platform_ / ("quodra-provider-" + name)).string();
  }
  // This returns "" when there is no lock file. Callers can then compare before and after without
  // checking that the file exists.
  std::string LockText() const {
    auto text = base::ReadFile((Work() / ".quodra.lock.json").string());
    return text.ok() ? *text : "";
  }

  testing::TempDir root_;
  testing::RunOptions options_;
  testing::RegistryProcess registry_;
  // The same platform string is used for publishing and for install paths, so the registry entry
  // matches what the binary looks for. It is declared last and set in the class body.
  const std::string platform_ = providers::GetPlatform();
};

TEST_F(InitTest, InstallsFromTheRegistryAndTheOtherCommandsFindIt) {
  PublishSqlite("sqlite");
  // Both files name the sqlite provider, and the summary lists it once.
  root_.Write("work/main.qd", kProject);
  root_.Write("work/more.qd", "provider \"sqlite\" \"other\" {\n}\n");

  auto first = Quodra({"init"});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  const std::string text = WithoutRecords(first.out);
  EXPECT_THAT(text, HasSubstr("🔄 Initializing Quodra providers...\n\n📦 Installing provider sqlite...\n"
                              "✅ Installed sqlite successfully\n\n🎉 Provider initialization complete!\n"));
  EXPECT_THAT(text, HasSubstr("\n✅ Quodra workspace initialized successfully!\n   Providers: sqlite\n" + kSuccessTail));
  // After installing, init launches the provider over RPC as a check. That step shows up only in
  // the log records.
  EXPECT_THAT(RecordMessages(first.out), Contains("Provider RPC connectivity test successful"));

  const std::string binary = Installed("sqlite", "1.0.0");
  // The installed file must be byte-identical to the upload, and its permission bits must be
  // exactly 0755.
  const std::string digest = testing::Sha256Hex(base::ReadFile(binary).value());
  EXPECT_EQ(digest, testing::Sha256Hex(SqlitePlugin()));
  struct stat st;
  ASSERT_EQ(::stat(binary.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // `ordered_json` preserves file order for the key-order check below.
  auto lock = nlohmann::ordered_json::parse(LockText());
  EXPECT_EQ(lock["version"], "1.0");
  const auto& entry = lock["providers"]["sqlite"];
  EXPECT_EQ(entry["path"], binary);
  EXPECT_EQ(entry["hash"], digest);
  EXPECT_EQ(entry["source"], "quodra/sqlite");
  EXPECT_EQ(entry["platform"], platform_);
  std::vector<std::string> keys;
  for (const auto& [k, v] : entry.items()) keys.push_back(k);
  // The lock entry has exactly these seven keys in this order, and the lock file has no trailing
  // newline.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "source", "path", "hash", "installed_at", "platform"}));
  EXPECT_THAT(LockText(), Not(::testing::EndsWith("\n")));

  // Both `plan` and `providers list` then find the provider at the path the lock file records.
  auto plan = Quodra({"plan", "-c", "main.qd"});
  EXPECT_EQ(plan.exitCode, 0) << plan.out << plan.err;
  EXPECT_THAT(WithoutRecords(plan.out), HasSubstr("items"));
  auto list = Quodra({"providers", "list", "-o", "json"});
  ASSERT_EQ(list.exitCode, 0) << list.out;
  auto rows = nlohmann::json::parse(WithoutRecords(list.out));
  ASSERT_EQ(rows.size(), 1u) << list.out;
  EXPECT_EQ(rows[0]["name"], "sqlite");
  EXPECT_EQ(rows[0]["path"], binary);
  EXPECT_EQ(rows[0]["status"], "loaded");

  // Installed and unchanged: nothing is downloaded again.
  for (int i = 0; i < 200 && registry_.Downloads("sqlite") != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop above polls up to 200 times, 20 ms apart (about 4 s), in case the registry's download
  // count is seen late. Exactly one download is then required.
  ASSERT_EQ(registry_.Downloads("sqlite"), 1);
  // An unchanged inode after the second init shows the installed file was neither rewritten
  // through a new file nor removed.
  const auto inode = st.st_ino;
  auto second = Quodra({"init"});
  ASSERT_EQ(second.exitCode, 0) << second.out;
  // When the recorded version is already present, init says so and still prints the success line.
  EXPECT_THAT(second.out, HasSubstr("📦 Installing provider sqlite...\n  📋 Provider sqlite@1.0.0 already installed\n"
                                    "✅ Installed sqlite successfully\n"));
  ASSERT_EQ(::stat(binary.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(registry_.Downloads("sqlite"), 1);

  // An altered executable is never started, and is installed again. (An
  // executable cannot be opened for writing while a process still runs it:
  // the last command's provider may take a moment to be gone.)
  bool altered = false;
  // This tries up to 250 times, 20 ms apart (about 5 s). Appending text changes the file's hash,
  // and the lock entry still holds the old one.
  for (int i = 0; i < 250 && !altered; ++i) {
    std::ofstream out(binary, std::ios::app);
    altered = static_cast<bool>(out << "altered" << std::flush);
    if (!altered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(altered) << "cannot write " << binary;
  // `plan` checks the binary against the locked hash and refuses to start it.
  auto refused = Quodra({"plan", "-c", "main.qd"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.out, HasSubstr("provider binary validation failed: hash mismatch: expected " + digest));
  const std::string lockBefore = LockText();
  // With the registry stopped, init fails while fetching metadata, and the lock file stays
  // byte-for-byte as it was.
  registry_.Stop();
  auto offline = Quodra({"init"});
  EXPECT_EQ(offline.exitCode, 1);
  EXPECT_THAT(ApplicationError(offline.out),
              HasSubstr("failed to initialize providers: failed to install providers: failed to fetch metadata for "
                        "quodra/sqlite: failed to query provider registry: GET " +
                        registry_.BaseURL() + "/api/v1/providers/sqlite: "));
  EXPECT_EQ(LockText(), lockBefore);
  // After the restart, the altered file no longer counts as installed. It is downloaded again, its
  // digest matches the original, and `plan` works.
  registry_.Start();
  auto again = Quodra({"init"});
  ASSERT_EQ(again.exitCode, 0) << again.out;
  EXPECT_THAT(again.out, Not(HasSubstr("already installed")));
  EXPECT_EQ(testing::Sha256Hex(base::ReadFile(binary).value()), digest);
  EXPECT_EQ(Quodra({"plan", "-c", "main.qd"}).exitCode, 0);
}

TEST_F(InitTest, ARequestedVersionIsTheOneInstalled) {
  auto up = registry_.Upload("sqlite", "1.0.1", platform_, SqlitePlugin());
  nlohmann::json info = {{"url", up.url}, {"checksum", up.checksum}, {"size", up.size}};
  // `latest_version` is 1.0.0, but that version has no platforms, so a download exists only for
  // 1.0.1 and only the explicit `--provider-version` can install it.
  registry_.Publish("sqlite", nlohmann::json{{"latest_version", "1.0.0"},
                                             {"versions",
                                              {{{"version", "1.0.0"}, {"platforms", nullptr}},
                                               {{"version", "1.0.1"}, {"platforms", {{platform_, info}}}}}}}
                                  .dump());
  root_.Write("work/main.qd", kProject);
  auto r = Quodra({"init", "--provider-version", "1.0.1"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(fs::exists(Installed("sqlite", "1.0.1")));
  EXPECT_EQ(nlohmann::json::parse(LockText())["providers"]["sqlite"]["version"], "1.0.1");
}

// Each failing install leaves no executable and no lock file, and ends the
// run with status 1.
TEST_F(InitTest, InstallFailures) {
  // Each case below has its own bad registry entry. `wrongsum` has a checksum of 64 'a's,
  // `elsewhere` exists only for another platform, `gone` points at a path never uploaded, and
  // `absent` is never published.
  PublishSqlite("sqlite");
  auto up = registry_.Upload("wrongsum", "1.0.0", platform_, SqlitePlugin());
  registry_.PublishVersion("wrongsum", "1.0.0", platform_, up, std::string(64, 'a'));
  registry_.PublishVersion("elsewhere", "1.0.0", "plan9_amd64", up, up.checksum);
  // Declares more bytes than the file has: the download stops at the limit.
  auto small = up;
  // The declared size is smaller than the file, so the download is cut off at 1000 bytes and
  // fails.
  small.size = 1000;
  registry_.PublishVersion("oversize", "1.0.0", platform_, small, up.checksum);
  registry_.PublishVersion("gone", "1.0.0", platform_,
                           {"/binaries/gone/1.0.0/" + platform_ + "/quodra-provider-gone", up.checksum, up.size},
                           up.checksum);

  struct Case {
    std::string provider;
    std::vector<std::string> flags;
    std::string error;
  };
  const std::string prefix = "failed to initialize providers: failed to install providers: ";
  // Each message is compared in full, including the common prefix.
  const Case cases[] = {
      {"wrongsum", {},
       prefix + "hash verification failed: hash mismatch: expected " + std::string(64, 'a') + ", got " + up.checksum},
      {"sqlite", {"--provider-version", "2.0.0"}, prefix + "no download info for version 2.0.0"},
      {"elsewhere", {}, prefix + "no binary available for platform " + platform_},
      {"oversize", {}, prefix + "failed to download binary: download exceeds declared size 1000"},
      {"gone", {}, prefix + "failed to download binary: download failed with status: 404 Not Found"},
      {"absent", {}, prefix + "failed to fetch metadata for quodra/absent: provider absent not found in registry"},
  };
  for (const auto& c : cases) {
    // `work` is recreated for each case, so no lock file or install from an earlier case remains.
    fs::remove_all(Work());
    fs::create_directories(Work());
    root_.Write("work/main.qd", "provider \"" + c.provider + "\" {\n}\n");
    std::vector<std::string> args = {"init"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Quodra(args);
    EXPECT_EQ(r.exitCode, 1) << c.provider;
    EXPECT_EQ(ApplicationError(r.out), c.error);
    EXPECT_THAT(r.out, HasSubstr("❌ Failed to install " + c.provider + ": "));
    EXPECT_FALSE(fs::exists(Work() / ".quodra.lock.json")) << c.provider;
    // An install directory may be left behind, but it must be empty. This checks the 1.0.0 path
    // even for the case that requests 2.0.0.
    const fs::path dir = Work() / ".quodra/providers/quodra" / c.provider / "1.0.0" / platform_;
    if (fs::exists(dir)) {
      EXPECT_TRUE(fs::is_empty(dir)) << c.provider;
    }
  }
}

TEST_F(InitTest, AnInstalledProviderThatDoesNotAnswerFailsValidation) {
  // This script's checksum matches, so it installs. It exits at once without the handshake line,
  // so the connectivity check fails.
  const std::string script = "#!/bin/sh\nexit 0\n";
  auto up = registry_.Upload("broken", "1.0.0", platform_, script);
  registry_.PublishVersion("broken", "1.0.0", platform_, up, up.checksum);
  root_.Write("work/main.qd", "provider \"broken\" {\n}\n");
  auto r = Quodra({"init"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, HasSubstr("✅ Installed broken successfully\n"));
  EXPECT_THAT(r.out, HasSubstr(R"("level":"WARN","msg":"Provider RPC connectivity test failed","provider":"broken")"));
  EXPECT_EQ(ApplicationError(r.out),
            "provider validation failed: provider broken failed its connectivity test: failed to launch provider or "
            "get schema: failed to connect to provider broken: plugin exited before sending its handshake line "
            "(exit status 0)");
  // A failed validation ends the run before the workspace-ready tail is printed.
  EXPECT_THAT(WithoutRecords(r.out), Not(HasSubstr("Workspace Ready!")));
}

TEST_F(InitTest, ProjectChecksAndRoadsWithoutInstalling) {
  root_.Write("work/a.hcl", kProject);
  // Neither a `.hcl` file nor a directory named `x.qd` counts as a `.qd` configuration file.
  fs::create_directory(Work() / "x.qd");
  auto none = Quodra({"init"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(ApplicationError(none.out),
            "no Quodra configuration files (.qd) found in current directory. Use 'quodra new' to create a new project");
  // An extra positional argument is rejected before `.quodra` is created.
  auto positional = Quodra({"init", "extra"});
  EXPECT_EQ(positional.exitCode, 1);
  EXPECT_FALSE(fs::exists(Work() / ".quodra"));

  // No provider block (and one whose name the provider-name rule refuses):
  // postgres is assumed, and nothing is installed or checked.
  root_.Write("work/main.qd", "provider \"\" {\n}\n# provider \"commented\" {\n");
  // The commented line is not read as a provider, and the empty name is refused with a warning, so
  // postgres is assumed. Every flag is accepted, but only the backend shows in the summary.
  auto skipped = Quodra({"init", "--skip-provider-download", "--backend", "s3", "--var", "a=b", "-f", "x.qdvars",
                         "--upgrade", "--reconfigure", "--get-upgrade", "--lockfile", "other.json"});
  ASSERT_EQ(skipped.exitCode, 0) << skipped.out;
  EXPECT_THAT(WithoutRecords(skipped.out),
              ::testing::StartsWith("\n✅ Quodra workspace initialized successfully!\n   Providers: postgres\n"
                                    "   Backend: s3\n" + kSuccessTail));
  EXPECT_THAT(skipped.out, HasSubstr(R"("level":"WARN","msg":"Failed to parse providers from file","file":"main.qd",)"
                                     R"("error":"invalid provider name: \"\"")"));
  EXPECT_THAT(RecordMessages(skipped.out), ::testing::IsSupersetOf({"No providers discovered, defaulting to postgres",
                                                                   "Processing variables", "State backend initialized"}));
  // The providers directory is created even when nothing is installed. No lock file appears at
  // either the default or the requested path.
  EXPECT_TRUE(fs::is_directory(Work() / ".quodra/providers"));
  EXPECT_FALSE(fs::exists(Work() / ".quodra.lock.json"));
  EXPECT_FALSE(fs::exists(Work() / "other.json"));

  // With downloads off and no lock file, validation finds no installed provider and exits 1.
  auto noLock = Quodra({"init", "--download-providers=false"});
  EXPECT_EQ(noLock.exitCode, 1);
  EXPECT_EQ(ApplicationError(noLock.out),
            "provider validation failed: no providers installed. Provider installation may have failed");

  // A hand-written entry without a hash is not run.
  const std::string plugin = root_.Write("plugin", SqlitePlugin());
  ::chmod(plugin.c_str(), 0755);
  // This lock entry points at a real, executable plug-in but records no hash, so the binary
  // refuses to launch it.
  root_.Write("work/main.qd", kProject);
  root_.Write("work/.quodra.lock.json",
              R"({"version":"1.0","providers":{"sqlite":{"version":"1.0.0","path":")" + plugin + R"("}}})");
  auto unchecked = Quodra({"init", "--download-providers=false"});
  EXPECT_EQ(unchecked.exitCode, 1);
  EXPECT_EQ(ApplicationError(unchecked.out),
            "provider validation failed: provider sqlite failed its connectivity test: failed to launch provider or "
            "get schema: provider binary validation failed: no recorded hash for " + plugin);

  // A malformed lock file stops init when the provider manager is created, before any install.
  root_.Write("work/.quodra.lock.json", "{broken");
  auto malformed = Quodra({"init"});
  EXPECT_EQ(malformed.exitCode, 1);
  EXPECT_EQ(ApplicationError(malformed.out),
            "failed to create provider manager: failed to load provider lockfile: invalid JSON in lock file");
}

}  // namespace
}  // namespace quodra
