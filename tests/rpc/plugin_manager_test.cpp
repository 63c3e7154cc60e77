// The plug-in manager over real directories and real plug-in processes: the
// project's SQLite plug-in and scripts that are no plug-ins.
#include "rpc/plugin_manager.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rpc/discovery.h"
#include "rpc/plugin_test_support.h"
#include "support/process_table.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quodra::rpc {
namespace {

namespace fs = std::filesystem;
using quodra::testing::ChildProcesses;
using quodra::testing::ScopedEnv;
using ::testing::ElementsAre;

// A working directory, a home and two PATH directories under one temporary
// directory; the test runs inside the working directory.
class PluginManagerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so root_ exists before Dir uses it, and all four
  // directories exist before cd_ enters work_. PATH gets an empty entry between its two
  // directories.
  PluginManagerTest()
      : work_(Dir("work")),
        home_(Dir("home")),
        path1_(Dir("path1")),
        path2_(Dir("path2")),
        cd_(work_),
        homeEnv_("HOME", home_),
        pathEnv_("PATH", path1_ + "::" + path2_) {}

  // Creates the named directory under the temporary root, along with any missing parents, and
  // returns its full path.
  std::string Dir(const std::string& name) {
    std::string p = root_.Path(name);
    fs::create_directories(p);
    return p;
  }
  // A shell script at `dir`/`name`.
  void Script(const std::string& dir, const std::string& name, const std::string& body) {
    fs::create_directories(dir);
    std::string p = dir + "/" + name;
    // root_.Write takes a path relative to the root, so the full path is turned back into a
    // relative one; the shebang line makes the body run under /bin/sh.
    root_.Write(fs::relative(p, root_.path()).string(), "#!/bin/sh\n" + body + "\n");
    // owner_all gives the owner read, write and execute; discovery skips files without the execute
    // bit, as the noexec file below shows.
    fs::permissions(p, fs::perms::owner_all);
  }
  // A link at `dir`/`name` to the built SQLite plug-in.
  void SQLite(const std::string& dir, const std::string& name) {
    fs::create_directories(dir);
    // The link, not the built file, carries the quodra-provider- name that discovery matches.
    fs::create_symlink(testing::SQLitePlugin(), dir + "/" + name);
  }
  // Lists the child processes of the test process, which is how the tests count plug-in processes
  // still running.
  std::vector<pid_t> Children() { return ChildProcesses(::getpid()); }

  testing::TempDir root_;
  std::string work_, home_, path1_, path2_;
  quodra::testing::ChangeDir cd_;
  ScopedEnv homeEnv_, pathEnv_;
};

TEST(ProviderSearchDirectoriesTest, FollowsHomeAndPath) {
  struct Case {
    std::optional<std::string> home, path;
    std::vector<std::string> dirs;
  };
  // The order is ./bin, the working directory, HOME's providers directory, then each PATH entry.
  // An empty or unset HOME adds nothing and an empty PATH adds nothing, but an empty entry inside
  // PATH is kept as "".
  const Case cases[] = {
      {"/h", "/a:/b", {"./bin", ".", "/h/.quodra/providers/bin", "/a", "/b"}},
      {"/h", std::nullopt, {"./bin", ".", "/h/.quodra/providers/bin"}},
      {"", "", {"./bin", "."}},
      {std::nullopt, "/a::/b", {"./bin", ".", "/a", "", "/b"}},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home), path("PATH", c.path);
    EXPECT_EQ(ProviderSearchDirectories(), c.dirs) << c.home.value_or("<unset>");
  }
}

TEST_F(PluginManagerTest, DiscoversInDirectoryOrderAndRecordsTheLastPath) {
  Script(work_ + "/bin", "quodra-provider-a", "exit 0");
  Script(work_, "quodra-provider-b", "exit 0");
  Script(home_ + "/.quodra/providers/bin", "quodra-provider-c", "exit 0");
  Script(path1_, "quodra-provider-a", "exit 0");
  root_.Write("path1/quodra-provider-noexec", "#!/bin/sh\n");  // no execute bit
  fs::create_directories(path1_ + "/quodra-provider-dir");
  root_.Write("path1/other-tool", "");
  Script(path2_, "quodra-provider-", "exit 0");
  Script(path2_, "quodra-provider-pg.exe", "exit 0");
  fs::create_symlink(path2_ + "/quodra-provider-pg.exe", path2_ + "/quodra-provider-link");
  fs::create_symlink(path2_ + "/missing", path2_ + "/quodra-provider-dangling");

  PluginManager manager;
  auto names = manager.DiscoverProviders();
  // Names are the file names after the prefix, listed once per directory in search order and
  // sorted within a directory, so "a" appears twice and the bare prefix gives "". Files without
  // the execute bit, directories, dangling links and files without the prefix are skipped. A
  // working link is listed under its own name, and a suffix such as ".exe" is kept.
  ASSERT_TRUE(names.ok());
  // The empty PATH entry between the two finds nothing (b is listed once).
  EXPECT_THAT(*names, ElementsAre("a", "b", "c", "a", "", "link", "pg.exe"));
  // Each name records the path from the directory searched last, so path1's a replaces the one in
  // ./bin.
  EXPECT_EQ(manager.PluginPath("a"), path1_ + "/quodra-provider-a");
  // A match in the working directory is recorded as the bare file name, and a link is recorded as
  // the link's path, not its target.
  EXPECT_EQ(manager.PluginPath("b"), "quodra-provider-b");
  EXPECT_EQ(manager.PluginPath("c"), home_ + "/.quodra/providers/bin/quodra-provider-c");
  EXPECT_EQ(manager.PluginPath("link"), path2_ + "/quodra-provider-link");
  EXPECT_EQ(manager.PluginPath("noexec"), std::nullopt);
  EXPECT_EQ(manager.PluginPath("dir"), std::nullopt);
}

TEST_F(PluginManagerTest, BinDirectoryMatchesKeepTheirRelativeDirectory) {
  Script(work_ + "/bin", "quodra-provider-a", "exit 0");
  ScopedEnv noHome("HOME", std::nullopt), noPath("PATH", std::nullopt);
  PluginManager manager;
  ASSERT_THAT(*manager.DiscoverProviders(), ElementsAre("a"));
  // With HOME and PATH unset, only ./bin and . are searched, and the ./bin match is recorded as
  // "bin/..." without a leading "./".
  EXPECT_EQ(manager.PluginPath("a"), "bin/quodra-provider-a");
}

TEST_F(PluginManagerTest, ConnectStartsOneProcessPerNameUntilStopped) {
  SQLite(work_, "quodra-provider-sqlite");
  PluginManager manager;
  // Connect never discovers.
  auto before = manager.Connect("sqlite");
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().message(), "provider sqlite not found");

  ASSERT_THAT(*manager.DiscoverProviders(), ElementsAre("sqlite"));
  auto first = manager.Connect("sqlite");
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = manager.Connect("sqlite");
  ASSERT_TRUE(second.ok());
  // A second Connect for the same name returns the same provider object and starts no second
  // process.
  EXPECT_EQ(first->get(), second->get());
  auto running = Children();
  ASSERT_EQ(running.size(), 1u);
  auto schema = (*first)->Schema();
  ASSERT_TRUE(schema.ok() && *schema);
  EXPECT_EQ((*schema)->Name, "sqlite");

  // Stopping ends each child and reaps it, so none is left among the test's children.
  EXPECT_TRUE(manager.StopAllProviders().ok());
  EXPECT_TRUE(Children().empty());
  EXPECT_TRUE(testing::Reaped(running[0]));

  // The path is kept: the next Connect starts the executable again.
  auto again = manager.Connect("sqlite");
  ASSERT_TRUE(again.ok());
  // The new connection is a fresh provider object, backed by a new process.
  EXPECT_NE(again->get(), first->get());
  EXPECT_EQ(Children().size(), 1u);
}

TEST_F(PluginManagerTest, DestroyingTheManagerStopsItsPlugins) {
  SQLite(path1_, "quodra-provider-sqlite");
  {
    PluginManager manager;
    ASSERT_TRUE(manager.DiscoverProviders().ok());
    ASSERT_TRUE(manager.Connect("sqlite").ok());
    ASSERT_EQ(Children().size(), 1u);
  }
  // Leaving the block destroys the manager, which must stop the plug-in it started.
  EXPECT_TRUE(Children().empty());
}

TEST_F(PluginManagerTest, TheLastDirectoryWinsAndABareNameStartsFromTheWorkingDirectory) {
  // A broken executable earlier in the order must not be the one started.
  Script(work_ + "/bin", "quodra-provider-sqlite", "exit 3");
  // The sqlite link in path2 is found after the failing script in ./bin, so its path is the one
  // recorded and Connect succeeds.
  SQLite(path2_, "quodra-provider-sqlite");
  SQLite(work_, "quodra-provider-local");
  PluginManager manager;
  ASSERT_THAT(*manager.DiscoverProviders(), ElementsAre("sqlite", "local", "sqlite"));
  EXPECT_TRUE(manager.Connect("sqlite").ok());
  // local is recorded as a bare name from the working directory and must still start.
  auto local = manager.Connect("local");
  EXPECT_TRUE(local.ok()) << local.error().message();
}

TEST_F(PluginManagerTest, AFailedStartLeavesNoProcessAndTheNameDiscovered) {
  Script(path1_, "quodra-provider-broken", "exit 3");
  Script(path1_, "quodra-provider-chatty", "echo 'not a handshake'; exec /bin/sleep 60");
  PluginManager manager;
  ASSERT_TRUE(manager.DiscoverProviders().ok());
  // The two failures differ. broken exits before any handshake, while chatty prints a line with
  // the wrong number of "|"-separated fields and then keeps running as sleep, so its failed start
  // must also end that process.
  const std::pair<const char*, const char*> cases[] = {
      {"broken",
       "failed to start provider broken: failed to connect to plugin: plugin exited before "
       "sending its handshake line (exit status 3)"},
      {"chatty",
       "failed to start provider chatty: failed to connect to plugin: invalid handshake line "
       "\"not a handshake\": expected 4 or 5 fields separated by \"|\""},
  };
  for (const auto& [name, message] : cases) {
    // A second attempt gives the same start error rather than "not found", so a failed start does
    // not remove the name.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto p = manager.Connect(name);
      ASSERT_FALSE(p.ok()) << name;
      EXPECT_EQ(p.error().message(), message);
      EXPECT_TRUE(Children().empty()) << name;
    }
  }
}

// Pinned providers come after every search directory, so the pinned file is
// the one started, and only once its check passed.
TEST_F(PluginManagerTest, PinnedProvidersWinAndAreCheckedBeforeTheyStart) {
  Script(path2_, "quodra-provider-sqlite", "exit 3");
  Script(path2_, "quodra-provider-marking", "touch " + root_.Path("ran") + "\nexit 3");
  SQLite(root_.Path("pinned"), "quodra-provider-sqlite");
  bool refuse = false;
  // The sqlite check always passes. The marking check passes until refuse is set, and it reads
  // refuse again on each Connect.
  std::vector<PinnedProvider> pinned = {
      {"sqlite", root_.Path("pinned/quodra-provider-sqlite"), [] { return base::Error(); }},
      {"marking", path2_ + "/quodra-provider-marking",
       [&] { return refuse ? base::Error::New("hash mismatch") : base::Error(); }},
  };
  PluginManager manager(nullptr, [&] { return base::Result<std::vector<PinnedProvider>>(pinned); });
  // Directory matches come first, sorted within path2, and the pinned entries follow in their
  // listed order; being last, the pinned sqlite supplies the recorded path.
  ASSERT_THAT(*manager.DiscoverProviders(), ElementsAre("marking", "sqlite", "sqlite", "marking"));
  EXPECT_EQ(manager.PluginPath("sqlite"), root_.Path("pinned/quodra-provider-sqlite"));
  auto started = manager.Connect("sqlite");
  EXPECT_TRUE(started.ok()) << started.error().message();

  refuse = true;
  auto refused = manager.Connect("marking");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "failed to start provider marking: provider binary validation failed: hash mismatch");
  // The refusing check runs before the script is started, so its touch never creates the file.
  EXPECT_FALSE(fs::exists(root_.Path("ran")));
  // The only child left is the pinned sqlite plug-in started above.
  EXPECT_EQ(Children().size(), 1u);

  // A source that cannot list its providers adds none; discovery goes on.
  PluginManager failing(nullptr, [] { return base::Result<std::vector<PinnedProvider>>(base::Error::New("unreadable")); });
  // When the pinned source fails, only path2's two scripts are found, and sqlite's path falls back
  // to path2's script.
  EXPECT_THAT(*failing.DiscoverProviders(), ElementsAre("marking", "sqlite"));
  EXPECT_EQ(failing.PluginPath("sqlite"), path2_ + "/quodra-provider-sqlite");
}

}  // namespace
}  // namespace quodra::rpc
