// The executor over hand-written lock files and real plug-in processes.
#include "providers/executor.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/paths.h"
#include "support/process_table.h"
#include "support/temp_dir.h"

namespace quodra::providers {
namespace {

namespace fs = std::filesystem;
using quodra::testing::ChildProcesses;
using quodra::testing::TempDir;

// Reads the whole file into memory and returns its SHA-256 digest as lowercase hex, two characters
// per byte, so 64 characters. This is the form the lock file's "hash" field is compared against.
std::string Sha256Hex(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// One lock file record: the provider name, the binary's path and the recorded hash, which may be
// empty.
struct Entry {
  std::string name, path, hash;
};

// A project directory with a lock file recording `entries`.
class Project {
 public:
  // Builds the "providers" object by hand, keyed by name, with a comma only between entries.
  // Version, source and platform are fixed, which is why the tests expect version "1.0.0".
  explicit Project(const std::vector<Entry>& entries) {
    std::string providers;
    for (const auto& e : entries) {
      if (!providers.empty()) providers += ",";
      // Doubled braces are literal braces for fmt; {0}, {1} and {2} are the name, path and hash.
      providers += fmt::format(
          R"("{0}":{{"name":"{0}","version":"1.0.0","source":"quodra/{0}","path":"{1}",)"
          R"("hash":"{2}","installed_at":"2025-09-10T06:27:35Z","platform":"linux_amd64"}})",
          e.name, e.path, e.hash);
    }
    dir_.Write(kLockfileName, R"({"version":"1.0","providers":{)" + providers + "}}");
  }
  // Returns null after recording a failure if the lock file does not load, so the test fails with
  // the loader's message.
  std::shared_ptr<ProviderManager> Manager() {
    auto m = NewProviderManager(dir_.path().string());
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? *m : nullptr;
  }

 private:
  TempDir dir_;
};

class ProviderExecutorTest : public ::testing::Test {
 protected:
  // A copy of a built plug-in in the test's directory.
  std::string Copy(const std::string& program, const std::string& name) {
    std::string path = bin_ / name;
    // Copies the built plug-in into this test's directory, so hashing or changing the copy leaves
    // the built program untouched.
    fs::copy_file(quodra::testing::BuiltProgram(program), path);
    return path;
  }
  std::string Script(const std::string& name, const std::string& body) {
    // Without the 0755 mode the script would be refused as not executable before it could run.
    std::string path = bin_.Write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Lists processes whose parent is this test process; each test uses it to count plug-in
  // processes left running.
  std::vector<pid_t> Children() { return ChildProcesses(::getpid()); }

  TempDir bin_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ProviderExecutorTest, LaunchesAVerifiedProviderOnceAndStopsIt) {
  std::string plugin = Copy("plugins/quodra-provider-sqlite", "quodra-provider-sqlite");
  Project project({{"sqlite", plugin, Sha256Hex(plugin)}});
  ProviderExecutor executor(project.Manager());

  auto first = executor.GetProviderWithSchema(ctx_, "sqlite");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->Name, "sqlite");
  EXPECT_EQ(first->Version, "1.0.0");
  ASSERT_TRUE(first->Schema.has_value());
  EXPECT_EQ(first->Schema->Name, "sqlite");
  auto second = executor.GetProviderWithSchema(ctx_, "sqlite");
  ASSERT_TRUE(second.ok());
  // A second request for a running provider returns the same client, and only one process was
  // started.
  EXPECT_EQ(first->Client, second->Client);
  EXPECT_EQ(Children().size(), 1u);

  // Stopping ends every launched process and leaves the old client reporting that it is not
  // running.
  EXPECT_TRUE(executor.StopAllProviders().ok());
  EXPECT_TRUE(Children().empty());
  EXPECT_FALSE(first->Client->IsRunning());

  // Stopped providers are forgotten: the next launch starts a new process.
  auto again = executor.LaunchProvider(ctx_, "sqlite");
  ASSERT_TRUE(again.ok());
  // A different client object shows that the stopped entry was dropped rather than reused.
  EXPECT_NE(again->get(), first->Client.get());
  EXPECT_EQ(Children().size(), 1u);
}

TEST_F(ProviderExecutorTest, AnExitedProviderIsStartedAgain) {
  std::string plugin = Copy("plugins/quodra-provider-sqlite", "quodra-provider-sqlite");
  Project project({{"sqlite", plugin, Sha256Hex(plugin)}});
  {
    ProviderExecutor executor(project.Manager());
    auto first = executor.LaunchProvider(ctx_, "sqlite");
    ASSERT_TRUE(first.ok()) << first.error().message();
    auto pids = Children();
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids[0], SIGKILL);
    // Polls every 10 ms for up to 200 rounds, about two seconds, until the client notices the
    // exit.
    for (int i = 0; i < 200 && (*first)->IsRunning(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE((*first)->IsRunning());
    auto second = executor.LaunchProvider(ctx_, "sqlite");
    ASSERT_TRUE(second.ok()) << second.error().message();
    // The dead client is not handed back; a new process is started for the same name.
    EXPECT_NE(second->get(), first->get());
    EXPECT_TRUE((*second)->IsRunning());
  }
  // Destroying the executor stops what it launched.
  EXPECT_TRUE(Children().empty());
}

TEST_F(ProviderExecutorTest, RefusalsLeaveNoProcessBehind) {
  std::string tampered = Copy("plugins/quodra-provider-sqlite", "tampered");
  // The hash is taken before the append below, so the record no longer matches the file.
  std::string recorded = Sha256Hex(tampered);
  {
    // The temporary stream is flushed and closed at the end of this statement, so the next hash
    // sees the appended bytes.
    std::ofstream(tampered, std::ios::app) << "appended";
  }
  std::string actual = Sha256Hex(tampered);
  // A script that would leave a mark if it ran.
  std::string marker = bin_ / "ran";
  // The marker file shows whether the script was ever executed; the check after the loop expects
  // it absent, so the hash comparison comes before any launch.
  std::string marking = Script("marking", "touch " + marker + "\nexit 0");
  // Written without chmod, so this file lacks execute permission.
  std::string noexec = bin_.Write("noexec", "#!/bin/sh\n");
  std::string managerKey = Copy("plugins/quodra-provider-sqlite-manager-key", "manager-key");
  // Exits with status 3 before writing anything, which shows up in the expected error text.
  std::string broken = Script("broken", "exit 3");
  std::string unchecked = Copy("plugins/quodra-provider-sqlite", "unchecked");
  // A directory recorded as a binary path must fail the regular-file check.
  fs::create_directory(bin_ / "dir");

  Project project({
      {"tampered", tampered, recorded},
      {"marking", marking, std::string(64, '0')},
      {"gone", bin_ / "gone", ""},
      {"dir", bin_ / "dir", ""},
      {"noexec", noexec, ""},
      {"manager-key", managerKey, Sha256Hex(managerKey)},
      {"broken", broken, Sha256Hex(broken)},
      {"unchecked", unchecked, ""},
  });
  ProviderExecutor executor(project.Manager());
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"nope", "provider nope not installed: provider nope not installed"},
      {"tampered", "provider binary validation failed: hash mismatch: expected " + recorded +
                       ", got " + actual},
      {"marking", "provider binary validation failed: hash mismatch: expected " +
                      std::string(64, '0') + ", got " + Sha256Hex(marking)},
      {"gone", "provider gone not installed: provider binary missing: " + (bin_ / "gone")},
      {"dir", "provider binary validation failed: binary path is not a regular file: " +
                  (bin_ / "dir")},
      {"noexec", "provider binary validation failed: binary is not executable: " + noexec},
      // A record without a hash was never checked: its file is not run.
      {"unchecked", "provider binary validation failed: no recorded hash for " + unchecked},
      // A plug-in that accepts only the plug-in manager's cookie key.
      {"manager-key",
       "failed to connect to provider manager-key: plugin exited before sending its handshake "
       "line (exit status 1)"},
      {"broken",
       "failed to connect to provider broken: plugin exited before sending its handshake line "
       "(exit status 3)"},
  };
  // Each refusal must leave no child process behind, including the cases where a process was
  // started and exited.
  for (const auto& c : cases) {
    auto launched = executor.LaunchProvider(ctx_, c.name);
    ASSERT_FALSE(launched.ok()) << c.name;
    EXPECT_EQ(launched.error().message(), c.error);
    EXPECT_TRUE(Children().empty()) << c.name;
  }
  EXPECT_FALSE(fs::exists(marker));
  // Stopping with nothing running still succeeds.
  EXPECT_TRUE(executor.StopAllProviders().ok());
}

}  // namespace
}  // namespace quodra::providers
