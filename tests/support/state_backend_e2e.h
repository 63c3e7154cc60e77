// The steps the end-to-end tests of the state backends share: a working
// directory with a tool configuration choosing the backend, a generated
// local state backed up with `state backup`, restored into the backend,
// listed and edited with `state rm --force`, and a second `state rm`
// refused while a first one waits at its prompt.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/value.h"
#include "state/state.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quodra::testing {

// How a test runs the quodra binary (with its own checks, e.g. that no
// secret appears in the output) and reads the document its backend stores.
using StateRunFn = std::function<RunResult(std::vector<std::string>)>;
using StoredStateFn = std::function<state::State()>;

// A local state of `resources` "postgres_table" resources named table_0 …,
// each with a `name` attribute and, when `commentLength` is not 0, a
// `comment` of that many characters.
state::State LocalTableState(int resources, const std::string& lineage, std::size_t commentLength);

// The document stored by a backend of `kind` configured with `settings`
// (what Configure prints is swallowed); a failure fails the running test
// and gives an empty state.
state::State LoadStoredState(const std::string& kind, const base::Value::Map& settings);

// A temporary project directory ("work", holding ".quodra") where the
// binary runs.
class StateWorkDir {
 public:
  StateWorkDir();

  std::string In(const std::string& name) const;
  const RunOptions& options() const { return options_; }

  // Writes quodra.json with state.backend `kind` and state.config `config`,
  // plus `extra` top-level members.
  void WriteToolConfig(const std::string& kind, const base::Value::Map& config,
                       const base::Value::Map& extra = {}) const;

  // Writes `local` as ".quodra/terraform.tfstate", runs `state backup` and
  // gives the backup's id ("" after a failure of the running test).
  std::string BackupLocalState(const state::State& local, const StateRunFn& run) const;

 private:
  TempDir root_;
  RunOptions options_;
};

// The documents read back after the restore and after the edit.
struct RestoredAndEdited {
  state::State restored;
  state::State edited;
};

// Backs up `local`, restores it with `state restore ID --force -c
// quodra.json`, checks that `state list` names every resource, then removes
// postgres_table.table_17 with `state rm --force` and checks the stored
// serial raised by one and one resource fewer. Failures fail the running
// test (check HasFatalFailure() after the call).
RestoredAndEdited BackupRestoreListAndRemove(const StateWorkDir& dir, const state::State& local,
                                             const StateRunFn& run, const StoredStateFn& stored);

// Starts `state rm postgres_table.table_18` and waits at its prompt, calls
// `whileWaiting`, runs `state rm --force postgres_table.table_19` (which
// must fail), answers "no" to the first (which must fail too), and checks
// that the stored serial did not move. Gives the second run's application
// error, to be checked for the lock's name.
std::string SecondRemoveRefusedWhileFirstWaits(const StateWorkDir& dir, const StateRunFn& run,
                                               const StoredStateFn& stored,
                                               const std::function<void()>& whileWaiting = {});

}  // namespace quodra::testing
