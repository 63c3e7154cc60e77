/*
 * Provides the state, directory and command sequences that end-to-end tests of the state backends
 * share. A test passes in a StateRunFn that runs the binary and a StoredStateFn that reads what
 * its backend holds, so the same steps check any backend. The resources these steps remove
 * (table_17, then table_18 and table_19) rely on LocalTableState's table_N naming. Failures are
 * reported without aborting, and the helpers then return early with empty results, so callers
 * check HasFatalFailure or the result.
 */
#include "support/state_backend_e2e.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "state/backend.h"
#include "state/state_json.h"
#include "support/paths.h"
#include "support/run_log_output.h"

namespace quodra::testing {

namespace fs = std::filesystem;

// Every resource gets one instance with status "created"; the optional comment grows each resource
// by commentLength characters, e.g. 1000 resources with 100 give 100000 characters of comments.
state::State LocalTableState(int resources, const std::string& lineage, std::size_t commentLength) {
  state::State s;
  s.Version = 1;
  s.Serial = 7;
  s.Lineage = lineage;
  s.Quodra = "0.1.2-beta";
  for (int i = 0; i < resources; ++i) {
    state::ResourceState r;
    r.Type = "postgres_table";
    r.Name = "table_" + std::to_string(i);
    r.Provider = "postgres";
    r.Mode = "managed";
    r.Pattern = "create";
    state::ResourceInstance inst;
    inst.Status = "created";
    inst.Attributes = state::ValueMap{{"name", base::Value(r.Name)}};
    // Attributes was given its map on the line above, so the -> access reaches that map and the
    // comment joins the name.
    if (commentLength != 0) inst.Attributes->emplace("comment", base::Value(std::string(commentLength, 'c')));
    r.Instances.push_back(std::move(inst));
    s.Resources.push_back(std::move(r));
  }
  s.Backend.Type = "local";
  return s;
}

// A fresh backend is created on each call, so it reads what is stored at that moment,
// independently of the binary's process.
state::State LoadStoredState(const std::string& kind, const base::Value::Map& settings) {
  auto b = state::CreateBackend(kind);
  if (!b.ok()) {
    ADD_FAILURE() << b.error().message();
    return {};
  }
  ::testing::internal::CaptureStdout();
  base::Error err = (*b)->Configure(base::Context::Background(), settings);
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(err) << err.message();
  auto loaded = (*b)->Load(base::Context::Background());
  EXPECT_TRUE(loaded.ok()) << loaded.error().message();
  // After a failed Load the EXPECT above has already failed the test, and an empty State is
  // returned.
  return loaded.ok() ? *loaded : state::State{};
}

// Both the work directory and its .quodra folder are created up front, and options_.cwd makes the
// binary resolve relative paths such as quodra.json inside work.
StateWorkDir::StateWorkDir() {
  fs::create_directories(root_.path() / "work/.quodra");
  options_.cwd = (root_.path() / "work").string();
}

std::string StateWorkDir::In(const std::string& name) const { return (root_.path() / "work" / name).string(); }

void StateWorkDir::WriteToolConfig(const std::string& kind, const base::Value::Map& config,
                                   const base::Value::Map& extra) const {
  base::Value::Map cfg = extra;
  // insert_or_assign lets the backend choice replace any "state" member passed in `extra`.
  cfg.insert_or_assign("state", base::Value::Map{{"backend", kind}, {"config", config}});
  EXPECT_FALSE(base::WriteFileAtomic(In("quodra.json"), base::WriteJSON(base::Value(cfg))));
}

std::string StateWorkDir::BackupLocalState(const state::State& local, const StateRunFn& run) const {
  if (base::WriteFileAtomic(In(".quodra/terraform.tfstate"), state::EncodeState(local, 2))) {
    ADD_FAILURE() << "cannot write the local state";
    return "";
  }
  auto backup = run({"state", "backup"});
  EXPECT_EQ(backup.exitCode, 0) << backup.out << backup.err;
  std::string id;
  std::error_code ec;
  // The error_code overload keeps a missing backups folder from throwing; id then stays empty and
  // the check below fails. id is the stem of the last entry iterated, so with a single backup it
  // is that file's name without extension.
  for (const auto& e : fs::directory_iterator(In(".quodra/backups"), ec)) id = e.path().stem().string();
  EXPECT_FALSE(id.empty()) << "no backup written";
  return id;
}

RestoredAndEdited BackupRestoreListAndRemove(const StateWorkDir& dir, const state::State& local,
                                             const StateRunFn& run, const StoredStateFn& stored) {
  RestoredAndEdited result;
  const std::string id = dir.BackupLocalState(local, run);
  // An empty id means BackupLocalState has already failed the test.
  if (id.empty()) return result;

  auto restored = run({"state", "restore", id, "--force", "-c", "quodra.json"});
  if (restored.exitCode != 0) {
    ADD_FAILURE() << "restore: " << restored.out << restored.err;
    return result;
  }
  auto list = run({"state", "list", "-c", "quodra.json", "--format", "yaml"});
  EXPECT_EQ(list.exitCode, 0) << list.out << list.err;
  const std::string names = WithoutRecords(list.out);
  for (const auto& r : local.Resources) {
    // The trailing newline stops a prefix match, e.g. "postgres_table.table_1" alone would also be
    // found inside the line for table_17.
    if (names.find(r.Type + "." + r.Name + "\n") == std::string::npos) {
      ADD_FAILURE() << "state list does not name " << r.Type << "." << r.Name;
      return result;
    }
  }
  result.restored = stored();
  EXPECT_EQ(result.restored.Resources.size(), local.Resources.size());

  auto rm = run({"state", "rm", "--force", "-c", "quodra.json", "postgres_table.table_17"});
  if (rm.exitCode != 0) {
    ADD_FAILURE() << "rm --force: " << rm.out << rm.err;
    return result;
  }
  result.edited = stored();
  // A forced rm must store exactly one new serial: if the restore left serial N, the edit must
  // leave N + 1.
  EXPECT_EQ(result.edited.Serial, result.restored.Serial + 1);
  EXPECT_EQ(result.edited.Resources.size(), local.Resources.size() - 1);
  return result;
}

std::string SecondRemoveRefusedWhileFirstWaits(const StateWorkDir& dir, const StateRunFn& run,
                                               const StoredStateFn& stored,
                                               const std::function<void()>& whileWaiting) {
  // Read before either run, so the final comparison shows that neither rm stored a change.
  const auto serial = stored().Serial;
  RunOptions o = dir.options();
  // Stdin stays open so the prompt can be answered later through WriteStdin.
  o.keepStdinOpen = true;
  Child first(BuiltProgram("quodra"), {"state", "rm", "-c", "quodra.json", "postgres_table.table_18"}, o);
  // The 60-second bound makes a hung first run fail the test instead of blocking it.
  if (!first.WaitForOutput("Do you want to proceed? (yes/no) [no]: ", std::chrono::seconds(60))) {
    ADD_FAILURE() << "the first rm never reached its prompt";
    return "";
  }
  // The hook runs while the first rm is paused at its prompt, letting a test look at the backend
  // in that state.
  if (whileWaiting) whileWaiting();
  auto second = run({"state", "rm", "--force", "-c", "quodra.json", "postgres_table.table_19"});
  EXPECT_EQ(second.exitCode, 1) << second.out << second.err;
  // Answering "no" makes the first run exit with 1, as expected below, without storing anything.
  first.WriteStdin("no\n");
  auto firstDone = first.Wait();
  EXPECT_EQ(firstDone.exitCode, 1) << firstDone.out;
  EXPECT_EQ(stored().Serial, serial);
  return ApplicationError(second.out);
}

}  // namespace quodra::testing
