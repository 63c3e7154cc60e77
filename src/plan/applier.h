// The apply engine: runs a plan's database changes through one provider
// plug-in and records each applied change in the stored state.
//
// Every change runs atomically: its non-empty statements run inside one
// transaction (BEGIN, the statements, COMMIT, sent together as one text
// through the plug-in's "exec" function, one round trip per change); after a
// failure ROLLBACK is sent and its own failure ignored, so a failed
// DROP-then-CREATE leaves the object as it was. When the plug-in offers
// rpc::StatementExecutor::ExecuteTransactions, a change and the expected
// changes after it whose intents are durable go in one call, each still in
// a transaction of its own, the call stopping at the first that fails; each
// is then reported and recorded by its own ApplyChange as if it had run
// alone. A change that depends on the record of an earlier one being made
// before it runs (a column change) or whose object is read just before it
// runs (an update) starts a call of its own.
//
// After each successful change the state is updated and stored before the
// next change runs, so a reported failure leaves the state matching the
// database and a crash of the run can lose only the one change in flight:
//   TABLE, VIEW, INDEX  add, replace or remove the resource of type
//                       "postgres_table", "postgres_view" or "postgres_index"
//                       named after the object, in the layout of
//                       recorded_objects.h, taken from the change's desired
//                       object;
//   COLUMN              edits the `columns` entry of its table's record
//                       (CREATE and UPDATE set it, DELETE removes it).
// The first save of a run raises the serial by one; with no stored state a
// fresh one is made as the state manager's Initialize makes it (new lineage,
// serial 1), which counts as that raise. The target database is recorded in
// the state's metadata at the first save.
//
// Durability: before a change's transaction is sent, its intent (what it
// is about to do, state/journal.h) is durable in the stored state; intents
// are written in batches (the change about to run and up to 63 expected
// after it, stopping before an update), each made durable at once. With a
// backend that keeps a journal the first batch saves the whole document
// (raising the serial) and everything later is appended to the journal: the
// next batch of intents is appended while the current one runs and its
// flush started at once, so that it is durable by the time its first change
// runs (the applier then waits for that batch's lines only, not for the
// records appended since), the
// entry recording an applied change (which settles its intent) is written
// before ApplyChange returns and flushed in the background, so that no
// change waits for a second disk flush next to its own commit. A run killed
// at any moment thus leaves each change either recorded or announced by an
// unsettled intent, which RecoverInterruptedChanges settles on the next run.
// Finish folds the journal in with one durable save.
// Other backends save the whole document for each batch of intents and
// after every change.
//
// The caller holds the state lock (state_lock.h) for the whole run: from
// before planning (or before loading a plan file) to Finish.
//
// An Applier is used by one thread; the provider, backend and logger it is
// given must outlive it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "log/run_log.h"
#include "plan/governance_types.h"
#include "plan/plan.h"
#include "plan/target.h"
#include "rpc/plugin.h"
#include "state/backend.h"
#include "state/manager.h"
#include "state/state.h"

namespace quodra::plan {

// Checks, before anything runs, that every change of `plan` can be applied
// and recorded: its type is CREATE, UPDATE or DELETE ("unknown change type:
// %s" otherwise), it is not a governance change (a clear "not supported"
// error naming it), and its resource is a TABLE, COLUMN, VIEW or INDEX
// (materialized views, routines and the like are refused, naming the change,
// since apply cannot record them). A change of a kind that is applied must
// carry its desired object (Change::Desired) unless it is a DELETE, of its
// resource type's record; one the plan file held but that did not decode
// fails with "invalid desired object of change <id>: ..."; a column change
// must name its table; no change may be one
// the plan's dialect cannot run (CheckDialectSupport). The first problem found
// is returned.
base::Error CheckApplicable(const Plan& plan);

// Refuses a stale plan: one whose recorded state lineage or serial
// (metadata "state_lineage", "state_serial") differs from `stored`. A plan
// made with no stored state (serial 0) is accepted only while none is
// stored. The error tells the user to run plan again.
base::Error CheckPlanFresh(const Plan& plan, const std::optional<state::State>& stored);

struct ApplierConfig {
  std::string ProviderName;  // "provider" of each recorded resource
  DatabaseTarget Target;     // recorded in the state's metadata
  // Workspace, project and environment of a fresh state's metadata.
  state::ManagerConfig Workspace;
  // Stamps the records and saves; never null.
  const base::Clock* Clock = &base::SystemClock();
};

class Applier {
 public:
  // `stored` is the state loaded under the lock; absent when none is stored
  // (ErrStateNotFound). Fails when `provider` does not offer statement
  // execution (rpc::StatementExecutor) with "provider does not support
  // ExecuteStatement method", or when `stored` records another target (the
  // error of CheckTarget, "the state belongs to another database: ...").
  // Nothing is written until the first change has run.
  static base::Result<std::unique_ptr<Applier>> New(rpc::UniversalProvider& provider,
                                                    state::Backend& backend,
                                                    log::RunLogger& logger, ApplierConfig config,
                                                    std::optional<state::State> stored);
  // An applier that runs no statement: it records changes without
  // statements and removes records (RemoveResource), needing no provider; a
  // change with statements fails before anything runs. An empty
  // Target.ProviderType binds the state to no database.
  static base::Result<std::unique_ptr<Applier>> NewStateOnly(state::Backend& backend,
                                                             log::RunLogger& logger,
                                                             ApplierConfig config,
                                                             std::optional<state::State> stored);
  virtual ~Applier() = default;

  // Runs one change in its transaction and records it. `change` is one that
  // CheckApplicable accepted; its desired object is recorded as it stands.
  // A change without non-empty statements is only recorded. A change that
  // already ran in the call of an earlier one is only reported and
  // recorded, whatever `ctx` says. Before anything
  // runs, a done `ctx` returns its error, and a column change whose table
  // is not recorded fails ("table <t> of column change <id> is not recorded
  // in the state"). A failed statement is logged as ERROR "Failed to
  // execute statement" (sql: the change's statements, error, change_id) and fails
  // with "failed to execute SQL statement: <cause>" after the rollback,
  // leaving database and state as they were. A failed save of the state
  // fails with "change <id> was applied to the database but could not be
  // recorded in the state: <cause>"; the change stays in State() and Finish
  // tries to store it again.
  virtual base::Error ApplyChange(const base::Context& ctx, const Change& change) = 0;

  // Announces the changes of the run: ApplyChange is then called with
  // elements of `changes` (which must outlive the applier), in order, and
  // their intents are written in batches. Without it, each change's intent
  // is written alone.
  virtual void Expect(const std::vector<Change>& changes) = 0;

  // Removes every resource of `type` and `name` from the state, whatever
  // its type, touching no database; recorded as an applied change is (a
  // resource that is not there is no error). A failed save fails with
  // "failed to remove <type>.<name> from the state: <cause>"; the removal
  // stays in State() for Finish to store.
  virtual base::Error RemoveResource(const base::Context& ctx, const std::string& type,
                                     const std::string& name) = 0;

  // Makes everything recorded so far part of the stored state document
  // (folds any journal in with one save; "failed to save state: <cause>").
  // Changes that committed in the call of an earlier one but were never
  // handed to ApplyChange (the run stopped before them) are recorded here.
  // The intents of changes that did not run are dropped; the intent of a
  // change whose outcome is unknown (its transaction could not be rolled
  // back, or the call that ran it failed) stays for the next run.
  // Call once after the last change, also after a failed change, so that
  // what was applied stays recorded; a no-op when nothing is pending.
  virtual base::Error Finish(const base::Context& ctx) = 0;

  // The state as recorded so far.
  virtual const state::State& State() const = 0;
  // The same, moved out: the applier holds no state afterwards and must not
  // be used again.
  virtual state::State TakeState() = 0;
};

// Settles the intents an interrupted run left in `stored` (state/journal.h),
// in the order the changes were to run: for each, asks the database through
// `provider` whether the change took effect (the object exists after a
// create, is gone after a drop, differs from what it was before an update);
// records it as the applier would, or drops the intent; and says so in one
// INFO record per object ("Recovered interrupted change: table t was
// created (recorded in the state)", "... was not created (intent dropped)").
// Then saves `stored` through `backend` with its serial raised by one.
// Returns false, touching nothing, when no intent is pending. Fails without
// saving when the database cannot be asked ("failed to check interrupted
// change <id> (<object>) against the database: ..."), keeping every intent.
base::Result<bool> RecoverInterruptedChanges(const base::Context& ctx,
                                             rpc::UniversalProvider& provider,
                                             state::Backend& backend, log::RunLogger& logger,
                                             const ApplierConfig& config, state::State& stored);

}  // namespace quodra::plan
