/*
 * Tests the local file backend end to end. Configure turns a settings map into paths, file modes
 * and a backup count. Save writes the whole document, backing up the previous one, and Load reads
 * it back. Lock and Unlock exclude other instances and processes. An append-only journal beside
 * the state file is replayed by every Load until a Save folds it in. Helpers build sample
 * documents and lock records, and forked children coordinated through pipes show how locks and
 * saves behave when processes contend or die. Every operation except Type and Configure needs a
 * successful Configure first.
 */
#include "state/backends/local_backend.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "base/clock.h"
#include "base/file.h"
#include "state/backends/settings.h"
#include "state/errors.h"
#include "state/state_json.h"
#include "support/temp_dir.h"

// Declared for posix_spawnp, which passes the test's environment on to the spawned program.
extern char** environ;

namespace quodra::state::backends {
namespace {

namespace fs = std::filesystem;
using quodra::testing::ChangeDir;
using quodra::testing::TempDir;

const base::Context kCtx = base::Context::Background();

// Uses EXPECT rather than ASSERT, so the backend is returned even after a failed Configure and the
// caller's own checks then show what went wrong.
std::unique_ptr<LocalBackend> Configured(const ValueMap& settings) {
  auto b = NewLocalBackend();
  const base::Error err = b->Configure(kCtx, settings);
  EXPECT_FALSE(err) << err.message();
  return b;
}

// Masking with 07777 keeps the permission bits plus the setuid, setgid and sticky bits and drops
// the file-type bits, so results compare directly with values such as 0644.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Reads the whole file in binary mode, so the bytes compare exactly with an encoder's output.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Each resource embeds the lineage in its comment and its index in "columns". Documents of the
// same size but different lineage therefore encode differently, which is how the backup tests tell
// saves apart.
State Sample(int resources, const std::string& lineage = "lineage-1") {
  State s;
  s.Version = 1;
  s.Serial = 1;
  s.Lineage = lineage;
  s.Quodra = "0.1.0";
  s.Backend = {"local", ValueMap{}};
  for (int i = 0; i < resources; ++i) {
    ResourceState r;
    r.Type = "postgres_table";
    r.Name = "table_" + std::to_string(i);
    r.Provider = "postgres";
    r.Mode = "managed";
    r.Pattern = "create";
    r.QuodraManaged = true;
    ResourceInstance inst;
    inst.SchemaVersion = 1;
    inst.Attributes = ValueMap{{"columns", i}, {"comment", "generated <" + lineage + ">"}};
    inst.Status = "created";
    r.Instances.push_back(inst);
    s.Resources.push_back(std::move(r));
  }
  return s;
}

// Everything but ID and Created is fixed; Created is the current UTC time.
LockInfo Lock(const std::string& id) {
  LockInfo info;
  info.ID = id;
  info.Operation = "apply";
  info.Info = "Applying 1 changes";
  info.Who = "quodra";
  info.Version = "0.1.0";
  info.Created = base::Time::NowUTC();
  return info;
}

// ---- configuration ----

TEST(LocalBackendTest, ConfigureReadsSettingsAndCreatesDirectories) {
  struct Case {
    const char* name;
    ValueMap settings;
    std::string stateFile;  // relative to the working directory unless absolute
    std::int64_t backupCount;
    mode_t permissions;
    std::vector<std::pair<std::string, mode_t>> dirs;  // created directories and their modes
  };
  // The cases show the fallbacks. A path or count of the wrong kind is ignored in favour of the
  // default, and a fractional count is truncated, so 3.9 gives 3. Permissions are read only as a
  // number: 384 is octal 0600, while the text "0600" leaves 0644. A workspace_dir replaces the
  // path for the state file, yet the path's directory is still created. With permissions 0600 the
  // created directory is expected at 0711.
  const Case cases[] = {
      {"no settings", {}, "quodra.qdstate", 10, 0644, {}},
      {"path of the wrong kind", {{"path", 5}}, "quodra.qdstate", 10, 0644, {}},
      {"relative path", {{"path", "state/x.json"}}, "state/x.json", 10, 0644, {{"state", 0755}}},
      {"workspace dir",
       {{"path", "p/s.json"}, {"workspace_dir", "ws"}},
       "ws/quodra.qdstate",
       10,
       0644,
       {{"p", 0755}, {"ws", 0755}}},
      {"fractional backup count", {{"backup_count", 3.9}}, "quodra.qdstate", 3, 0644, {}},
      {"backup count as text", {{"backup_count", "5"}}, "quodra.qdstate", 10, 0644, {}},
      {"permissions",
       {{"path", "d/s.json"}, {"permissions", 384}},
       "d/s.json",
       10,
       0600,
       {{"d", 0711}}},
      {"permissions as text", {{"permissions", "0600"}}, "quodra.qdstate", 10, 0644, {}},
      {"backup dir", {{"backup_dir", "b/c"}}, "quodra.qdstate", 10, 0644, {{"b/c", 0755}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Relative paths resolve against the working directory, so each case runs in a fresh temporary
    // directory that is current for its scope.
    ChangeDir cd(dir.path());
    const std::string cwd = fs::current_path().string();
    auto b = Configured(c.settings);
    ASSERT_NE(b->config(), nullptr);
    // The workspace case is expected to stay relative, as "ws/quodra.qdstate". Every other
    // relative path is expected to be prefixed with the current directory.
    const std::string want =
        c.stateFile.rfind("ws/", 0) == 0 ? c.stateFile : cwd + "/" + c.stateFile;
    EXPECT_EQ(b->StateFilePath(), want);
    EXPECT_EQ(b->LockFilePath(), want + ".lock");
    EXPECT_EQ(b->config()->BackupCount, c.backupCount);
    EXPECT_EQ(b->config()->Permissions, c.permissions);
    for (const auto& [d, mode] : c.dirs) EXPECT_EQ(ModeOf(d), mode) << d;
    // A save is needed to see that the state file receives the configured mode.
    ASSERT_FALSE(b->Save(kCtx, Sample(1)));
    EXPECT_EQ(ModeOf(b->StateFilePath()), c.permissions);
  }
}

TEST(LocalBackendTest, EmptyPathIsRefusedAndLeavesTheBackendUnconfigured) {
  auto b = NewLocalBackend();
  // An empty text counts as a missing path and is refused, unlike a path of the wrong kind, which
  // falls back to the default.
  const base::Error err = b->Configure(kCtx, {{"path", ""}});
  EXPECT_EQ(err.message(), "invalid local configuration: path is required");
  // The error carries the code "MISSING_PATH" besides its message. The failed Configure leaves no
  // configuration behind, so Load still reports not configured.
  EXPECT_TRUE(base::Is(err, "MISSING_PATH"));
  EXPECT_TRUE(IsStateError(b->Load(kCtx).error(), ErrNotConfigured));
}

TEST(LocalBackendTest, AbsolutePathIsKeptAsGiven) {
  TempDir dir;
  // The ".." component is kept: an absolute path is not normalized.
  const std::string path = dir / "a/../s.json";
  auto b = Configured({{"path", path}});
  EXPECT_EQ(b->StateFilePath(), path);
}

TEST(LocalBackendTest, EveryOperationButTypeAndConfigureNeedsConfigure) {
  auto b = NewLocalBackend();
  EXPECT_EQ(b->Type(), "local");
  // Every failure must be the same not-configured state error, whatever the operation.
  const base::Error errs[] = {
      b->Delete(kCtx),          b->Exists(kCtx).error(),     b->Load(kCtx).error(),
      b->Lock(kCtx, Lock("x")), b->Save(kCtx, Sample(0)),    b->Unlock(kCtx, "x"),
      b->Validate(kCtx),        b->LockHolder(kCtx).error(),
  };
  for (const auto& err : errs) {
    EXPECT_TRUE(IsStateError(err, ErrNotConfigured)) << err.message();
    EXPECT_EQ(err.message(), "backend not configured");
  }
}

// ---- documents ----

TEST(LocalBackendTest, NothingStoredIsStateNotFoundUnwrapped) {
  TempDir dir;
  auto b = Configured({{"path", dir / "s.json"}});
  // Absence is reported as plain ErrStateNotFound, and Exists reports false rather than an error.
  EXPECT_TRUE(IsStateError(b->Load(kCtx).error(), ErrStateNotFound));
  auto exists = b->Exists(kCtx);
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);
}

TEST(LocalBackendTest, SaveWritesTheIndentedDocumentAndLoadReadsItBack) {
  TempDir dir;
  auto b = Configured({{"path", dir / "s.json"}});
  State s = Sample(2);
  s.Serial = 7;
  ASSERT_FALSE(b->Save(kCtx, s));
  // The file holds exactly EncodeState with the indent argument 2.
  EXPECT_EQ(Slurp(dir / "s.json"), EncodeState(s, 2));            // no final line break
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"s.json"});  // no temporary file left

  auto loaded = b->Load(kCtx);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "s.json").c_str(), &st), 0);
  // Load sets UpdatedAt from the file's modification time to the nanosecond, so the saved value is
  // copied back before the encodings are compared.
  EXPECT_EQ(loaded->UpdatedAt,
            base::Time::FromUnix(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec)));
  loaded->UpdatedAt = s.UpdatedAt;
  EXPECT_EQ(EncodeState(*loaded), EncodeState(s));
  EXPECT_TRUE(*b->Exists(kCtx));

  // Invalid JSON in the file fails the load with a parse error rather than reporting no state.
  std::ofstream(dir / "s.json") << "{not json";
  const base::Error err = b->Load(kCtx).error();
  EXPECT_EQ(err.message().rfind("failed to parse state JSON: ", 0), 0u) << err.message();
}

// Only a missing file means that no state is stored; a file that is there
// but holds no document of this format fails the load, naming the file.
TEST(LocalBackendTest, AStateFileThatHoldsNoCurrentDocumentFailsTheLoad) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string error;  // after the path
  };
  auto write = [](std::string text) {
    return [text](const std::string& path) { std::ofstream(path) << text; };
  };
  // Text that parses but is null, an unknown version, and a document with no version (read as
  // version 0) are parse failures. A link to a missing file is a read failure that names the
  // link's target. Each message puts the state file's path right after its prefix.
  const Case cases[] = {
      {"null", write(" \n null\n"), " holds null, not a state document"},
      {"unknown version", write(R"({"version":99,"serial":3,"lineage":"l"})"),
       ": unsupported state version 99"},
      {"no version", write(R"({"serial":3,"lineage":"l"})"), ": unsupported state version 0"},
      {"dangling link",
       [](const std::string& path) { fs::create_symlink("gone.json", path); },
       " is a symbolic link to gone.json, which does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "s.json";
    c.make(path);
    auto b = Configured({{"path", path}});
    auto loaded = b->Load(kCtx);
    ASSERT_FALSE(loaded.ok());
    // None of these failures may look like an empty store.
    EXPECT_FALSE(base::Matches(loaded.error(), ErrStateNotFound));
    const std::string prefix = std::string(std::string(c.name) == "dangling link"
                                               ? "failed to read state file: "
                                               : "failed to parse state JSON: ");
    EXPECT_EQ(loaded.error().message(), prefix + path + c.error);
    // Nor is a save let through a link that leads nowhere.
    if (std::string(c.name) == "dangling link") {
      // Saving through the dangling link is refused as well, and no file appears at the link's
      // target.
      EXPECT_EQ(b->Save(kCtx, Sample(1)).message(), "failed to replace state file: " + path + c.error);
      EXPECT_FALSE(fs::exists(dir / "gone.json"));
    }
  }
}

TEST(LocalBackendTest, AStateFileThatIsALinkIsWrittenThroughToItsTarget) {
  TempDir dir;
  fs::create_directories(dir / "elsewhere");
  const std::string target = dir / "elsewhere/state.json";
  const std::string path = dir / "d/s.json";
  auto b = Configured({{"path", path}});
  // A second backend writes the first document straight to the target, before the link exists.
  ASSERT_FALSE(Configured({{"path", target}})->Save(kCtx, Sample(1, "first")));
  // The link is relative and resolves from its own directory "d", which Configure created.
  fs::create_symlink("../elsewhere/state.json", path);

  // The save replaces the target's content while the path stays a link.
  ASSERT_FALSE(b->Save(kCtx, Sample(2, "first")));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(Slurp(target), EncodeState(Sample(2, "first"), 2));
  EXPECT_EQ(Names(dir / "d"), std::set<std::string>{"s.json"});  // no temporary file left
  EXPECT_EQ(Names(dir / "elsewhere"), std::set<std::string>{"state.json"});
  auto loaded = b->Load(kCtx);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Resources.size(), 2u);
}

TEST(LocalBackendTest, BackupsHoldTheDocumentBeforeEachSaveOnePerSecond) {
  TempDir dir;
  // A manual clock makes backup names predictable; it starts half a second into a second.
  base::ManualClock clock(base::FromCivil(2025, 9, 10, 14, 25, 1, 500000000, 0));
  auto b = NewLocalBackend(clock);
  ASSERT_FALSE(b->Configure(kCtx, {{"path", dir / "s.json"}, {"backup_dir", dir / "backups"}}));
  ASSERT_FALSE(b->Save(kCtx, Sample(1, "first")));
  EXPECT_TRUE(Names(dir / "backups").empty());  // nothing to back up yet
  // The second save backs up "first" under the current second's name. The third save, 499 ms later
  // and still within that second, backs up "second" under the same name, replacing it. One more
  // millisecond reaches the next second, so the fourth save backs up "third" under a new name. The
  // two files therefore hold "second" and "third".
  ASSERT_FALSE(b->Save(kCtx, Sample(1, "second")));
  clock.Advance(std::chrono::milliseconds(499));
  ASSERT_FALSE(b->Save(kCtx, Sample(1, "third")));
  // The backup of the second save was replaced by that of the third within
  // the same second; the next second starts a new one.
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_FALSE(b->Save(kCtx, Sample(1, "fourth")));

  // Backup names use local time to whole seconds and drop the clock's fraction; this lambda builds
  // them the same way.
  auto name = [](base::Time t) {
    const base::CivilTime c = base::ToCivil(t.Local());
    return fmt::format("quodra.qdstate.{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", c.year, c.month,
                       c.day, c.hour, c.minute, c.second);
  };
  const std::string first = name(base::FromCivil(2025, 9, 10, 14, 25, 1, 0, 0));
  const std::string next = name(base::FromCivil(2025, 9, 10, 14, 25, 2, 0, 0));
  EXPECT_EQ(Names(dir / "backups"), (std::set<std::string>{first, next}));
  EXPECT_EQ(Slurp(dir / ("backups/" + first)), EncodeState(Sample(1, "second"), 2));
  EXPECT_EQ(Slurp(dir / ("backups/" + next)), EncodeState(Sample(1, "third"), 2));
}

TEST(LocalBackendTest, BackupsBeyondTheCountArePrunedOldestFirstAndNothingElse) {
  // A count of 2 keeps the newest two backups, while a count of 0 is expected to prune nothing.
  for (const std::int64_t count : {2, 0}) {
    SCOPED_TRACE(count);
    TempDir dir;
    const std::string backups = dir / "backups";
    auto b =
        Configured({{"path", dir / "s.json"}, {"backup_dir", backups}, {"backup_count", count}});
    // Three planted backups with well-formed names, older than any the backend makes now.
    const std::set<std::string> old = {"quodra.qdstate.20200101-000000",
                                       "quodra.qdstate.20200101-000001",
                                       "quodra.qdstate.20200101-000002"};
    // Names that only look like backups: a ".bak" suffix, a wrong digit grouping, an unrelated
    // file, and a directory with a well-formed and oldest name. None of them may be removed.
    const std::set<std::string> foreign = {"quodra.qdstate.20200101-000000.bak", "notes.txt",
                                           "quodra.qdstate.2020010-1000000",
                                           "quodra.qdstate.20190101-000000"};
    for (const auto& n : old) std::ofstream(backups + "/" + n) << n;
    for (const auto& n : foreign) {
      if (n == "quodra.qdstate.20190101-000000") {
        fs::create_directory(backups + "/" + n);  // a directory with a backup's name
      } else {
        std::ofstream(backups + "/" + n) << n;
      }
    }
    // The first save finds no state file and backs up nothing. The second backs up "first", making
    // four real backups. With a count of 2 the two oldest planted ones go, and the newest planted
    // one stays with the fresh one.
    ASSERT_FALSE(b->Save(kCtx, Sample(1, "first")));
    ASSERT_FALSE(b->Save(kCtx, Sample(1, "second")));
    std::set<std::string> want = foreign;
    if (count == 2) {
      want.insert("quodra.qdstate.20200101-000002");
    } else {
      want.insert(old.begin(), old.end());
    }
    std::set<std::string> got;
    std::string fresh;
    for (const auto& n : Names(backups)) {
      // The fresh backup's name comes from the real clock, so it is the one entry that is neither
      // planted nor foreign.
      if (n.rfind("quodra.qdstate.2020", 0) == 0 || foreign.count(n) != 0) {
        got.insert(n);
      } else {
        fresh = n;
      }
    }
    EXPECT_EQ(got, want);
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(Slurp(backups + "/" + fresh), EncodeState(Sample(1, "first"), 2));
  }
}

TEST(LocalBackendTest, DeleteRemovesTheDocumentAndMissingIsNoError) {
  TempDir dir;
  auto b = Configured({{"path", dir / "s.json"}, {"backup_dir", dir / "b"}});
  ASSERT_FALSE(b->Save(kCtx, Sample(1)));
  ASSERT_FALSE(b->Delete(kCtx));
  EXPECT_FALSE(*b->Exists(kCtx));
  // Delete backs up the document before removing it.
  EXPECT_EQ(Names(dir / "b").size(), 1u);  // the deleted document was backed up
  // Deleting again with nothing stored still succeeds.
  EXPECT_FALSE(b->Delete(kCtx));
}

TEST(LocalBackendTest, ValidateProbesTheStateDirectory) {
  TempDir dir;
  auto b = Configured({{"path", dir / "d/s.json"}});
  // Validate writes a probe file into the state directory and removes it again.
  EXPECT_FALSE(b->Validate(kCtx));
  EXPECT_FALSE(fs::exists(dir / "d/.quodra_test"));

  fs::remove(dir / "d");
  base::Error err = b->Validate(kCtx);
  EXPECT_EQ(err.message().rfind("directory validation failed: state directory does not exist: ", 0),
            0u)
      << err.message();

  std::ofstream(dir / "d") << "x";
  err = b->Validate(kCtx);
  // A plain file where the directory should be fails with the code "NOT_DIRECTORY".
  EXPECT_EQ(err.message(), "directory validation failed: state path is not a directory");
  EXPECT_TRUE(base::Is(err, "NOT_DIRECTORY"));
}

// ---- locking within one process ----

TEST(LocalBackendTest, LockIsHeldUntilUnlockWithItsID) {
  TempDir dir;
  auto b = Configured({{"path", dir / "s.json"}});
  const LockInfo first = Lock("id-1");
  ASSERT_FALSE(b->Lock(kCtx, first));
  // The lock file holds the lock record encoded with indent 2.
  EXPECT_EQ(Slurp(b->LockFilePath()), EncodeLockInfo(first, 2));

  // A second Lock, even with the same id, is refused and keeps the record.
  EXPECT_TRUE(IsStateError(b->Lock(kCtx, Lock("id-2")), ErrStateLocked));
  EXPECT_TRUE(IsStateError(b->Lock(kCtx, first), ErrStateLocked));
  EXPECT_EQ(Slurp(b->LockFilePath()), EncodeLockInfo(first, 2));

  EXPECT_FALSE(b->Unlock(kCtx, "wrong"));  // succeeds and changes nothing
  EXPECT_TRUE(fs::exists(b->LockFilePath()));
  EXPECT_TRUE(IsStateError(b->Lock(kCtx, Lock("id-3")), ErrStateLocked));

  // Only the holding id releases the lock and removes its file; after that a new lock can be taken
  // and released.
  EXPECT_FALSE(b->Unlock(kCtx, "id-1"));
  EXPECT_FALSE(fs::exists(b->LockFilePath()));
  EXPECT_FALSE(b->Lock(kCtx, Lock("id-4")));
  EXPECT_FALSE(b->Unlock(kCtx, "id-4"));
}

TEST(LocalBackendTest, DeleteWhileLockedRemovesBothFilesButTheLockStaysHeld) {
  TempDir dir;
  auto b = Configured({{"path", dir / "s.json"}});
  ASSERT_FALSE(b->Save(kCtx, Sample(1)));
  ASSERT_FALSE(b->Lock(kCtx, Lock("id-1")));
  // Removing the lock file does not release the lock. It stays with this instance, refusing
  // others, until Unlock with its id.
  ASSERT_FALSE(b->Delete(kCtx));
  EXPECT_FALSE(fs::exists(dir / "s.json"));
  EXPECT_FALSE(fs::exists(dir / "s.json.lock"));
  EXPECT_TRUE(IsStateError(b->Lock(kCtx, Lock("id-2")), ErrStateLocked));
  EXPECT_FALSE(b->Unlock(kCtx, "id-1"));
  EXPECT_FALSE(b->Lock(kCtx, Lock("id-3")));
}

TEST(LocalBackendTest, TwoInstancesExcludeEachOtherAndNameTheHolder) {
  TempDir dir;
  auto a = Configured({{"path", dir / "s.json"}});
  auto b = Configured({{"path", dir / "s.json"}});
  // With no lock taken, LockHolder succeeds and holds no value.
  EXPECT_FALSE(b->LockHolder(kCtx)->has_value());

  const LockInfo held = Lock("holder-a");
  ASSERT_FALSE(a->Lock(kCtx, held));
  const base::Error err = b->Lock(kCtx, Lock("holder-b"));
  EXPECT_TRUE(IsStateError(err, ErrStateLocked)) << err.message();
  EXPECT_EQ(Slurp(a->LockFilePath()), EncodeLockInfo(held, 2));  // the loser wiped nothing

  // LockHolder reads the holder's record, so an instance that lost can name who holds the lock.
  auto holder = b->LockHolder(kCtx);
  ASSERT_TRUE(holder.ok()) << holder.error().message();
  ASSERT_TRUE(holder->has_value());
  EXPECT_EQ((*holder)->ID, "holder-a");
  EXPECT_EQ((*holder)->Operation, "apply");

  // A non-holder's Delete leaves the holder's lock file alone.
  ASSERT_FALSE(b->Delete(kCtx));
  EXPECT_TRUE(fs::exists(a->LockFilePath()));
  EXPECT_FALSE(b->Unlock(kCtx, "holder-a"));  // not b's lock: nothing happens
  EXPECT_TRUE(IsStateError(b->Lock(kCtx, Lock("holder-b")), ErrStateLocked));

  ASSERT_FALSE(a->Unlock(kCtx, "holder-a"));
  EXPECT_FALSE(b->LockHolder(kCtx)->has_value());
  ASSERT_FALSE(b->Lock(kCtx, Lock("holder-b")));
  // Now a is the one refused: exclusion follows whoever currently holds the lock.
  EXPECT_TRUE(IsStateError(a->Lock(kCtx, Lock("holder-a")), ErrStateLocked));
}

TEST(LocalBackendTest, ALeftoverLockFileWithoutHolderDoesNotBlock) {
  TempDir dir;
  {
    auto gone = Configured({{"path", dir / "s.json"}});
    ASSERT_FALSE(gone->Lock(kCtx, Lock("never-released")));
  }  // the instance ends without Unlock: its file stays
  // The file outlives the instance, but the lock itself ended with it.
  ASSERT_TRUE(fs::exists(dir / "s.json.lock"));
  auto b = Configured({{"path", dir / "s.json"}});
  // LockHolder reports no holder although the file exists, so it reflects a lock actually held,
  // not the file's presence.
  EXPECT_FALSE(b->LockHolder(kCtx)->has_value());
  ASSERT_FALSE(b->Lock(kCtx, Lock("next")));
  EXPECT_EQ((*b->LockHolder(kCtx))->ID, "next");
  // A non-holder's Delete removes a leftover lock file.
  ASSERT_FALSE(b->Unlock(kCtx, "next"));
  std::ofstream(dir / "s.json.lock") << "garbage";
  // An instance that holds no lock removes a lock file nobody holds, whatever the file contains.
  ASSERT_FALSE(b->Delete(kCtx));
  EXPECT_FALSE(fs::exists(dir / "s.json.lock"));
}

// ---- other processes ----

// Runs `body` in a forked child that exits with its result.
pid_t Fork(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit ends the child with the body's result without running static destructors or the test
  // framework's exit handling a second time.
  if (pid == 0) ::_exit(body());
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal yields the negated signal number, so SIGKILL gives -SIGKILL,
  // distinct from any exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Owns both ends of a pipe. Each close sets its end to -1, so closing twice, or in the destructor,
// does nothing more.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void CloseWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  void Put(char c) { EXPECT_EQ(::write(fds[1], &c, 1), 1); }
  // Blocks until a byte arrives; returns '\0' when none can be read, as at end of file once every
  // write end is closed.
  char Get() {
    char c = 0;
    return ::read(fds[0], &c, 1) == 1 ? c : '\0';
  }
};

TEST(LocalBackendProcessTest, TwoProcessesContendAndExactlyOneWins) {
  TempDir dir;
  const std::string path = dir / "s.json";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Pipe go, result, done;
    pid_t pids[2];
    for (int k = 0; k < 2; ++k) {
      // Each child closes the pipe ends it does not use, so the parent's later close of done's
      // write end reaches end of file in both.
      pids[k] = Fork([&, k] {
        go.CloseWrite();
        result.CloseRead();
        done.CloseWrite();
        auto b = NewLocalBackend();
        if (b->Configure(kCtx, {{"path", path}})) return 3;
        // Both children wait here until the parent writes one byte for each, so their Lock calls
        // start together.
        go.Get();
        const base::Error err = b->Lock(kCtx, Lock("proc-" + std::to_string(k)));
        // 'W' means won, 'L' refused as locked, 'E' any other error.
        result.Put(!err ? 'W' : IsStateError(err, ErrStateLocked) ? 'L' : 'E');
        done.Get();  // hold the lock until the parent has both answers
        return 0;
      });
    }
    go.CloseRead();
    result.CloseWrite();
    done.CloseRead();
    go.Put('x');
    go.Put('x');
    // Exactly one winner and one loser. An 'E', or a '\0' from a child that died, fails the
    // comparison.
    std::multiset<char> answers = {result.Get(), result.Get()};
    EXPECT_EQ(answers, (std::multiset<char>{'L', 'W'}));
    // Closing the write end lets both children's done.Get() return, so the winner releases the
    // lock and both exit with 0.
    done.CloseWrite();
    for (pid_t pid : pids) EXPECT_EQ(WaitExit(pid), 0);
  }
}

TEST(LocalBackendProcessTest, AKilledHolderFreesTheLockEvenWhenItsChildLivesOn) {
  TempDir dir;
  const std::string path = dir / "s.json";
  Pipe ready;
  const pid_t holder = Fork([&] {
    ready.CloseRead();
    auto b = NewLocalBackend();
    // The codes 3 and 4 mark setup failures in the child.
    if (b->Configure(kCtx, {{"path", path}}) || b->Lock(kCtx, Lock("killed-holder"))) return 3;
    // A program started while holding the lock, which outlives the holder.
    pid_t sleeper = 0;
    char arg0[] = "sleep", arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    if (::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, argv, environ) != 0) return 4;
    // The sleeper's pid reaches the parent as raw bytes, so the parent can check it and kill it
    // later.
    EXPECT_EQ(::write(ready.fds[1], &sleeper, sizeof sleeper),
              static_cast<ssize_t>(sizeof sleeper));
    // The holder waits until it is killed and never calls Unlock.
    for (;;) ::pause();
  });
  ready.CloseWrite();
  pid_t sleeper = 0;
  ASSERT_EQ(::read(ready.fds[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));

  auto b = Configured({{"path", path}});
  EXPECT_TRUE(IsStateError(b->Lock(kCtx, Lock("parent")), ErrStateLocked));
  auto holderInfo = b->LockHolder(kCtx);
  ASSERT_TRUE(holderInfo.ok() && holderInfo->has_value());
  EXPECT_EQ((*holderInfo)->ID, "killed-holder");

  ::kill(holder, SIGKILL);
  EXPECT_EQ(WaitExit(holder), -SIGKILL);
  // Signal 0 only checks that the process exists.
  ASSERT_EQ(::kill(sleeper, 0), 0) << "the holder's child should still run";
  // With the holder killed, the lock is free, although the program it spawned still runs.
  EXPECT_FALSE(b->Lock(kCtx, Lock("parent")));
  ::kill(sleeper, SIGKILL);
}

TEST(LocalBackendProcessTest, AKilledSaveLeavesAWholeDocument) {
  TempDir dir;
  const std::string path = dir / "s.json";
  std::vector<State> docs;
  std::set<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    // Documents of 3000, 3500 and 4000 resources make each save long, giving the kill many chances
    // to land mid-write.
    docs.push_back(Sample(3000 + 500 * i, "doc-" + std::to_string(i)));
    // The expected texts use a default UpdatedAt, matched by resetting UpdatedAt after each load.
    texts.insert(EncodeState(docs.back()));
  }
  auto b = Configured({{"path", path}});
  // A document is on disk before any writer starts, so every load must find one of the three.
  ASSERT_FALSE(b->Save(kCtx, docs[0]));
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayUs(0, 30000);
  for (int round = 0; round < 200; ++round) {
    // The child saves the three documents in turn until it is killed. A failed save would end it
    // with 3, which the SIGKILL check catches.
    const pid_t writer = Fork([&] {
      for (std::size_t i = 1;; ++i) {
        if (b->Save(kCtx, docs[i % docs.size()])) return 3;
      }
    });
    ::usleep(static_cast<useconds_t>(delayUs(rng)));
    ::kill(writer, SIGKILL);
    ASSERT_EQ(WaitExit(writer), -SIGKILL) << "round " << round;
    auto loaded = b->Load(kCtx);
    ASSERT_TRUE(loaded.ok()) << "round " << round << ": " << loaded.error().message();
    loaded->UpdatedAt = base::Time{};
    // Wherever the kill landed, the file must hold one whole document, never a mix or a truncated
    // one.
    ASSERT_EQ(texts.count(EncodeState(*loaded)), 1u) << "round " << round;
  }
}

// ---- journal ----

JournalEntry Entry(JournalEntry::Kind op, const std::string& name, std::int64_t serial = 1,
                   const std::string& lineage = "lineage-1") {
  // Starts from a renamed sample resource with the status "updated", so journal effects stand
  // apart from the "created" resources of saved documents.
  JournalEntry e;
  e.Op = op;
  e.Lineage = lineage;
  e.Serial = serial;
  e.Resource = Sample(1).Resources.front();
  e.Resource.Name = name;
  e.Resource.Instances.front().Status = "updated";
  return e;
}

std::vector<std::string> ResourceNames(const State& s) {
  std::vector<std::string> out;
  // Lists resources in document order, each as its name and the status of its first instance.
  for (const auto& r : s.Resources) out.push_back(r.Name + ":" + r.Instances.front().Status);
  return out;
}

TEST(LocalBackendJournalTest, AnEntryReadsBackAsWritten) {
  for (auto op : {JournalEntry::Kind::Upsert, JournalEntry::Kind::Remove}) {
    const JournalEntry e = Entry(op, "t", 7, "lin");
    const std::string line = EncodeJournalEntry(e);
    // Each entry encodes to one line, since the journal is read line by line.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto back = DecodeJournalEntry(line);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->Op, op);
    EXPECT_EQ(back->Lineage, "lin");
    EXPECT_EQ(back->Serial, 7);
    EXPECT_EQ(back->Resource.Address(), "postgres_table.t");
    // A remove entry keeps the resource's address but carries no instances.
    EXPECT_EQ(back->Resource.Instances.size(), op == JournalEntry::Kind::Upsert ? 1u : 0u);
    EXPECT_EQ(EncodeJournalEntry(*back), line);
  }
}

TEST(LocalBackendJournalTest, ACrashedRunsEntriesAreSeenByEveryLoad) {
  TempDir dir;
  const std::string path = dir / "quodra.qdstate";
  auto writer = Configured({{"path", path}});
  // The document has serial 1, so entries of serial 1 apply and those of serial 0 are skipped.
  ASSERT_FALSE(writer->Save(kCtx, Sample(2)));  // table_0, table_1
  using K = JournalEntry::Kind;
  ASSERT_FALSE(writer->AppendJournal(kCtx, Entry(K::Upsert, "table_1")));
  ASSERT_FALSE(writer->AppendJournal(kCtx, Entry(K::Upsert, "new")));
  ASSERT_FALSE(writer->AppendJournal(kCtx, Entry(K::Remove, "table_0")));
  // Entries of an earlier serial were folded in by a save already.
  ASSERT_FALSE(writer->AppendJournal(kCtx, Entry(K::Upsert, "stale", 0)));
  writer.reset();  // the run dies without folding the journal in
  {
    // A crash in the middle of an append leaves a torn last line.
    std::ofstream torn(path + ".journal", std::ios::app);
    torn << R"({"version":1,"serial":1,"lineage":"lin)";
  }
  // Upserting table_1 replaces it in place, "new" is appended, table_0 is removed and the stale
  // entry is ignored, leaving table_1 first. The torn last line is skipped.
  const std::vector<std::string> expected{"table_1:updated", "new:updated"};
  auto reader = Configured({{"path", path}});
  auto loaded = reader->Load(kCtx);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(ResourceNames(*loaded), expected);
  // Replaying entries does not change the serial.
  EXPECT_EQ(loaded->Serial, 1);

  // The next run's first append cuts the torn line off and goes on.
  ASSERT_FALSE(reader->AppendJournal(kCtx, Entry(K::Remove, "new")));
  loaded = Configured({{"path", path}})->Load(kCtx);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(ResourceNames(*loaded), std::vector<std::string>{"table_1:updated"});

  // Folding it in: the document holds everything, the journal is gone.
  ASSERT_FALSE(reader->Save(kCtx, *loaded));
  EXPECT_FALSE(fs::exists(path + ".journal"));
  EXPECT_EQ(ResourceNames(*Configured({{"path", path}})->Load(kCtx)),
            std::vector<std::string>{"table_1:updated"});
}

// The replayer applies entries exactly as ApplyJournalEntry does, however
// its remembered positions went stale: random upserts and removes over a few
// addresses, from a document holding duplicates, with intents settled on
// the way.
TEST(LocalBackendJournalTest, TheReplayerAppliesEntriesAsApplyJournalEntryDoes) {
  using K = JournalEntry::Kind;
  std::mt19937 rng(20261215);
  const char* const types[] = {"postgres_table", "postgres_index"};
  for (int round = 0; round < 20; ++round) {
    // Six resources plus three duplicates copied from random positions, and one type changed, so
    // the same names occur under both types.
    State plain = Sample(6);
    for (int i = 0; i < 3; ++i) {
      plain.Resources.push_back(plain.Resources[static_cast<std::size_t>(rng() % 6)]);
    }
    plain.Resources[2].Type = types[1];
    State replayed = plain;
    // The replayer works on its own copy while plain gets each entry through ApplyJournalEntry;
    // both must encode alike after every step.
    JournalReplayer replayer(replayed);
    for (int step = 0; step < 200; ++step) {
      // About a third of the entries are removes. Names range over table_0 to table_8, three of
      // which are absent at first, so upserts also append.
      JournalEntry e = Entry(rng() % 3 == 0 ? K::Remove : K::Upsert,
                             fmt::format("table_{}", rng() % 9));
      e.Resource.Type = types[rng() % 2];
      e.Resource.Instances.front().Status = fmt::format("s{}", step);
      // Every fifth step opens an intent, and the entry that follows carries its id.
      if (step % 5 == 0) {
        JournalEntry intent;
        intent.Op = K::Intent;
        intent.IntentID = fmt::format("{:04}", step);
        intent.Intent = base::Value(base::Value::Map{{"step", base::Value(step)}});
        ApplyJournalEntry(plain, intent);
        replayer.Apply(intent);
        e.IntentID = intent.IntentID;
      }
      const std::string type = e.Resource.Type, name = e.Resource.Name;
      ApplyJournalEntry(plain, e);
      replayer.Apply(e);
      ASSERT_EQ(EncodeState(replayed), EncodeState(plain)) << "round " << round << " step " << step;
      // Find must return the first resource with that type and name, at the index find_if gives on
      // the reference, or null in both.
      const ResourceState* found = replayer.Find(type, name);
      auto first = std::find_if(plain.Resources.begin(), plain.Resources.end(),
                                [&](const ResourceState& r) { return r.Type == type && r.Name == name; });
      ASSERT_EQ(found == nullptr, first == plain.Resources.end());
      if (found != nullptr) {
        EXPECT_EQ(found - replayed.Resources.data(), first - plain.Resources.begin());
      }
    }
  }
}

// Entries appended together are each read back, in order; an instance whose
// open journal another instance's save removed writes to a new one.
TEST(LocalBackendJournalTest, EntriesAppendedTogetherAreEachReadBack) {
  TempDir dir;
  const std::string path = dir / "quodra.qdstate";
  auto writer = Configured({{"path", path}});
  ASSERT_FALSE(writer->Save(kCtx, Sample(2)));
  using K = JournalEntry::Kind;
  ASSERT_FALSE(writer->AppendJournal(kCtx, Entry(K::Upsert, "first")));
  // Another instance folds the journal in (removing the file).
  auto other = Configured({{"path", path}});
  auto folded = other->Load(kCtx);
  ASSERT_TRUE(folded.ok()) << folded.error().message();
  ASSERT_FALSE(other->Save(kCtx, *folded));
  // Another instance's load and save folded the writer's entry into the document and removed the
  // journal file.
  ASSERT_FALSE(fs::exists(path + ".journal"));

  const std::vector<JournalEntry> entries{Entry(K::Upsert, "a"), Entry(K::Remove, "table_0"),
                                          Entry(K::Upsert, "b"), Entry(K::Upsert, "a")};
  // JournalEnd counts this instance's appended entries, and a batch moves it by its size.
  const JournalMark before = writer->JournalEnd();
  ASSERT_FALSE(writer->AppendJournalEntries(kCtx, entries));
  EXPECT_EQ(writer->JournalEnd(), before + entries.size());
  ASSERT_FALSE(writer->SyncJournal(kCtx));
  auto loaded = Configured({{"path", path}})->Load(kCtx);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // "a" appears once because its second upsert replaced the first in place, and table_0 is gone.
  // "first" arrived through the other instance's save. The batch therefore reached a new journal
  // file, not the removed one.
  EXPECT_EQ(ResourceNames(*loaded),
            (std::vector<std::string>{"table_1:created", "first:updated", "a:updated",
                                      "b:updated"}));
}

// An intent stays pending through the journal, a load and any later save
// (whoever saves the document keeps its metadata) until an entry settles it:
// the entry recording its effect, or a resolve entry dropping it.
TEST(LocalBackendJournalTest, IntentsStayPendingThroughSavesUntilSettled) {
  TempDir dir;
  const std::string path = dir / "quodra.qdstate";
  auto writer = Configured({{"path", path}});
  ASSERT_FALSE(writer->Save(kCtx, Sample(1)));
  using K = JournalEntry::Kind;
  auto intent = [](const std::string& id) {
    JournalEntry e;
    e.Op = K::Intent;
    e.Lineage = "lineage-1";
    e.Serial = 1;
    e.IntentID = id;
    e.Intent = base::Value(base::Value::Map{{"name", base::Value(id)}});
    return e;
  };
  // Each intent line must read back and re-encode unchanged before it is appended.
  for (const char* id : {"1", "2", "3"}) {
    const std::string line = EncodeJournalEntry(intent(id));
    auto back = DecodeJournalEntry(line);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(EncodeJournalEntry(*back), line);
    ASSERT_FALSE(writer->AppendJournal(kCtx, intent(id)));
  }
  ASSERT_FALSE(writer->SyncJournal(kCtx));
  // An upsert carrying intent id 1 records its effect and settles it. The resolve entry then drops
  // intent 2, so only 3 stays pending.
  JournalEntry recorded = Entry(K::Upsert, "made");
  recorded.IntentID = "1";
  ASSERT_FALSE(writer->AppendJournal(kCtx, recorded));
  JournalEntry dropped;
  dropped.Op = K::Resolve;
  dropped.Lineage = "lineage-1";
  dropped.Serial = 1;
  dropped.IntentID = "2";
  ASSERT_FALSE(writer->AppendJournal(kCtx, dropped));
  writer.reset();

  auto ids = [](const State& s) {
    std::vector<std::string> out;
    for (const auto& [id, value] : PendingIntents(s)) out.push_back(id);
    return out;
  };
  auto reader = Configured({{"path", path}});
  auto loaded = reader->Load(kCtx);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(ids(*loaded), std::vector<std::string>{"3"});
  EXPECT_EQ(ResourceNames(*loaded), (std::vector<std::string>{"table_0:created", "made:updated"}));
  // A later save by anyone keeps the intent, the journal folded in.
  loaded->Serial = 2;
  ASSERT_FALSE(reader->Save(kCtx, *loaded));
  auto saved = Configured({{"path", path}})->Load(kCtx);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(ids(*saved), std::vector<std::string>{"3"});
  JournalEntry last = dropped;
  last.IntentID = "3";
  // A resolve for the last intent leaves none pending and removes the metadata key entirely.
  ApplyJournalEntry(*saved, last);
  EXPECT_TRUE(PendingIntents(*saved).empty());
  EXPECT_EQ(saved->Metadata.count(kPendingChangesKey), 0u);

  // An intent line without its id or change is damaged.
  for (const char* bad : {R"({"serial":1,"lineage":"lineage-1","resources":[],"metadata":{"intent":{},"journal_op":"intent"}})",
                          R"({"serial":1,"lineage":"lineage-1","resources":[],"metadata":{"intent_id":"9","journal_op":"intent"}})"}) {
    // Both lines are otherwise well-formed, yet decoding must reject them.
    EXPECT_FALSE(DecodeJournalEntry(bad).ok()) << bad;
  }
}

TEST(LocalBackendJournalTest, AJournalOfAnotherStateFailsTheLoad) {
  TempDir dir;
  const std::string path = dir / "quodra.qdstate";
  auto b = Configured({{"path", path}});
  ASSERT_FALSE(b->Save(kCtx, Sample(1)));
  // An entry of another lineage fails the whole load, which names the journal.
  ASSERT_FALSE(b->AppendJournal(kCtx, Entry(JournalEntry::Kind::Upsert, "x", 1, "other")));
  auto loaded = b->Load(kCtx);
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().message().find("failed to read state journal: " + path +
                                          ".journal belongs to another state"),
            std::string::npos)
      << loaded.error().message();

  // A damaged line that is not the last one is an error, not skipped.
  {
    std::ofstream out(path + ".journal", std::ios::trunc);
    out << "not json\n" << EncodeJournalEntry(Entry(JournalEntry::Kind::Remove, "table_0")) << "\n";
  }
  loaded = b->Load(kCtx);
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().message().find(".journal line 1"), std::string::npos)
      << loaded.error().message();

  // Delete takes the journal with the document.
  ASSERT_FALSE(b->Delete(kCtx));
  EXPECT_FALSE(fs::exists(path + ".journal"));
}

// A link planted where the lock, journal or directory probe goes is refused,
// and the file it points at stays as it was.
TEST(LocalBackendTest, LinksUnderTheLockJournalAndProbeNamesAreNeverFollowed) {
  struct Case {
    const char* name;
    const char* file;  // beside the state file s.json
    std::function<base::Error(LocalBackend&)> run;
    std::string error;  // before the link's path
  };
  // Links are planted at the lock file, at the journal for an append and for replay during Load,
  // and at the probe file Validate writes.
  const Case cases[] = {
      {"lock", "s.json.lock", [](LocalBackend& b) { return b.Lock(kCtx, Lock("l1")); },
       "failed to create lock file: refusing to follow symbolic link "},
      {"journal append", "s.json.journal",
       [](LocalBackend& b) {
         return b.AppendJournal(kCtx, Entry(JournalEntry::Kind::Upsert, "t"));
       },
       "failed to open state journal: refusing to follow symbolic link "},
      {"journal replay", "s.json.journal", [](LocalBackend& b) { return b.Load(kCtx).error(); },
       "failed to read state journal: refusing to follow symbolic link "},
      {"directory probe", ".quodra_test", [](LocalBackend& b) { return b.Validate(kCtx); },
       "directory validation failed: directory is not writable: refusing to follow symbolic "
       "link "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string victim = dir.Write("victim", "precious");
    auto b = Configured({{"path", dir / "s.json"}});
    // The document is saved before the link is planted, so Load gets as far as the journal.
    ASSERT_FALSE(b->Save(kCtx, Sample(1)));
    fs::create_symlink(victim, dir / c.file);
    // Each error ends with the link's own path.
    EXPECT_EQ(c.run(*b).message(), c.error + (dir / c.file));
    // The victim keeps its content, so nothing was written through the link.
    EXPECT_EQ(Slurp(victim), "precious");
  }
}

}  // namespace
}  // namespace quodra::state::backends
