// The scanners' state access: where the state is found, and the storing of
// a scanner's block under the state lock without disturbing anything else.
#include "cli/commands/scan_common.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "plan/target.h"
#include "state/journal.h"
#include "state/state_lock.h"
#include "support/temp_dir.h"

namespace quodra::cli::commands {
namespace {

namespace fs = std::filesystem;

// A local backend over `path` in the working directory.
std::shared_ptr<state::Backend> LocalAt(const std::string& path) {
  // A false base::Error means success, so the EXPECT_FALSE on Configure asserts that setting the
  // path was accepted.
  auto created = state::CreateBackend("local");
  EXPECT_TRUE(created.ok());
  std::shared_ptr<state::Backend> backend = std::move(created).value();
  EXPECT_FALSE(backend->Configure(base::Context::Background(), {{"path", path}}));
  return backend;
}

// One managed resource with a single instance whose name attribute matches, enough to tell the
// tables apart after a store.
state::ResourceState Table(const std::string& name) {
  state::ResourceState r;
  r.Type = "postgres_table";
  r.Name = name;
  r.Provider = "sqlite";
  r.Mode = "managed";
  r.Pattern = "create";
  state::ResourceInstance instance;
  instance.Attributes = state::ValueMap{{"name", name}};
  r.Instances.push_back(instance);
  return r;
}

// A state as `apply` leaves it, with the cost scanner's block and flag.
state::State AppliedState() {
  state::State s;
  s.Version = 1;
  s.Serial = 7;
  s.Lineage = "lineage-1";
  s.Resources.push_back(Table("customers"));
  plan::DatabaseTarget target;
  target.ProviderType = "sqlite";
  target.Database = "app.db";
  plan::BindTarget(s, target);
  state::StateEnrichment e;
  e.CostAnalysis = state::CostAnalysis{};
  e.CostAnalysis->TotalMonthlyCost = 12.5;
  s.SetEnrichment(e);
  s.AddEnrichmentFlag("costs_analyzed");
  return s;
}

// Creates ScanResults only when absent but replaces PII on every call, so tables shows which call
// wrote last.
void PlacePII(state::StateEnrichment& e, std::int64_t tables) {
  if (!e.ScanResults) e.ScanResults.emplace();
  e.ScanResults->PII.emplace();
  e.ScanResults->PII->TotalTablesScanned = tables;
}

class ScanStateTest : public ::testing::Test {
 protected:
  // in_ is declared after dir_, so the temporary folder exists before it becomes the working
  // directory.
  ScanStateTest() : in_(dir_.path()) {}

  // Reads through a fresh backend so the check sees what is on disk; on failure it records the
  // error and returns an empty State.
  state::State Stored() {
    auto s = LocalAt(path_)->Load(base::Context::Background());
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : state::State{};
  }

  testing::TempDir dir_;
  testing::ChangeDir in_;
  std::string path_ = "./.quodra/terraform.tfstate";
};

TEST_F(ScanStateTest, TheScannersReadTheStateApplyKeepsUnlessOneSitsInTheWorkingDirectory) {
  auto none = createStateManager();
  ASSERT_TRUE(none.ok()) << none.error().message();
  auto missing = (*none)->GetState(base::Context::Background());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to load state: state not found");

  ASSERT_FALSE(LocalAt(path_)->Save(base::Context::Background(), AppliedState()));
  auto applied = createStateManager();
  ASSERT_TRUE(applied.ok());
  auto loaded = (*applied)->GetState(base::Context::Background());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->Serial, 7);

  state::State elsewhere = AppliedState();
  elsewhere.Serial = 3;
  ASSERT_FALSE(LocalAt("./terraform.tfstate")->Save(base::Context::Background(), elsewhere));
  auto placed = createStateManager();
  ASSERT_TRUE(placed.ok());
  loaded = (*placed)->GetState(base::Context::Background());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Serial, 3);
}

TEST_F(ScanStateTest, StoringKeepsOtherBlocksFlagsResourcesAndTheTarget) {
  ASSERT_FALSE(LocalAt(path_)->Save(base::Context::Background(), AppliedState()));
  auto manager = createStateManager();
  ASSERT_TRUE(manager.ok());
  // Storing twice leaves the flag listed once and the PII block from the second run, with 2
  // tables.
  for (std::int64_t run : {1, 2}) {
    ASSERT_FALSE(storeEnrichment(base::Context::Background(), **manager, "scan pii", kPIIScannedFlag,
                                 [run](state::StateEnrichment& e) { PlacePII(e, run); }));
  }
  state::State s = Stored();
  // The serial stays at 7, so storing a scanner's block does not count as a new state version.
  EXPECT_EQ(s.Serial, 7);
  ASSERT_EQ(s.Resources.size(), 1u);
  EXPECT_EQ(s.Resources[0].Name, "customers");
  auto target = plan::RecordedTarget(s);
  ASSERT_TRUE(target.ok() && target->has_value());
  EXPECT_EQ((*target)->Database, "app.db");
  const state::StateEnrichment* e = s.GetEnrichment();
  ASSERT_NE(e, nullptr);
  // The new flag is appended after the one already present.
  EXPECT_EQ(e->EnrichmentFlags, (state::Strings{"costs_analyzed", "pii_scanned"}));
  ASSERT_TRUE(e->CostAnalysis.has_value());
  EXPECT_EQ(e->CostAnalysis->TotalMonthlyCost, 12.5);
  ASSERT_TRUE(e->ScanResults && e->ScanResults->PII);
  EXPECT_EQ(e->ScanResults->PII->TotalTablesScanned, 2);
}

// The scanners hand the document they read to the store, which uses it in
// place of a reload only while the stored state is unchanged: an apply that
// saved, or journaled a change, since the scan read it is kept.
TEST_F(ScanStateTest, StoringKeepsWhatWasAppliedAfterTheScanRead) {
  enum class Change { None, Saved, Journaled };
  for (Change change : {Change::None, Change::Saved, Change::Journaled}) {
    SCOPED_TRACE(static_cast<int>(change));
    ASSERT_FALSE(LocalAt(path_)->Save(base::Context::Background(), AppliedState()));
    auto manager = createStateManager();
    ASSERT_TRUE(manager.ok());
    // This is the document the scan read, later handed to the store in place of a reload.
    auto read = (*manager)->GetState(base::Context::Background());
    ASSERT_TRUE(read.ok());
    // Right after the read the store counts as unchanged, so the read document may be reused.
    EXPECT_TRUE((*manager)->StoredUnchanged());

    // An apply records another table between the scan's read and its store.
    auto apply = LocalAt(path_);
    if (change == Change::Saved) {
      state::State applied = AppliedState();
      applied.Serial = 8;
      applied.Resources.push_back(Table("orders"));
      ASSERT_FALSE(apply->Save(base::Context::Background(), applied));
    } else if (change == Change::Journaled) {
      state::JournalEntry entry;
      entry.Lineage = "lineage-1";
      entry.Serial = 7;
      entry.Resource = Table("orders");
      ASSERT_FALSE(apply->Journaling()->AppendJournal(base::Context::Background(), entry));
      ASSERT_FALSE(apply->Journaling()->SyncJournalTo(base::Context::Background(),
                                                      apply->Journaling()->JournalEnd()));
    }
    // Both a save and a synced journal entry mark the stored state as changed since the read.
    EXPECT_EQ((*manager)->StoredUnchanged(), change == Change::None);

    // When the state changed, the store reloads instead of using the read copy: the saved case
    // keeps serial 8, the journaled case keeps serial 7 with orders folded in, and both keep the
    // added table.
    ASSERT_FALSE(storeEnrichment(base::Context::Background(), **manager, "scan pii",
                                 kPIIScannedFlag, [](state::StateEnrichment& e) { PlacePII(e, 1); },
                                 std::move(*read)));
    state::State s = Stored();
    EXPECT_EQ(s.Serial, change == Change::Saved ? 8 : 7);
    ASSERT_EQ(s.Resources.size(), change == Change::None ? 1u : 2u);
    if (change != Change::None) {
      EXPECT_EQ(s.Resources[1].Name, "orders");
    }
    EXPECT_TRUE(s.HasEnrichmentFlag("pii_scanned"));
    ASSERT_NE(s.GetEnrichment(), nullptr);
    EXPECT_EQ(s.GetEnrichment()->EnrichmentFlags, (state::Strings{"costs_analyzed", "pii_scanned"}));
  }
}

// The lock is held through a separate backend, as a running apply would hold it.
TEST_F(ScanStateTest, AHeldLockFailsAtOnceNamingItsHolderAndLeavesTheStateAlone) {
  ASSERT_FALSE(LocalAt(path_)->Save(base::Context::Background(), AppliedState()));
  auto before = base::ReadFile(path_);
  ASSERT_TRUE(before.ok());
  auto applying = LocalAt(path_);
  auto held = state::StateLock::Acquire(base::Context::Background(), *applying, "apply",
                                        "apply -c main.qd");
  ASSERT_TRUE(held.ok()) << held.error().message();

  auto manager = createStateManager();
  ASSERT_TRUE(manager.ok());
  bool placed = false;
  // The store fails without waiting, and the callback that places the block must never run.
  base::Error err = storeEnrichment(base::Context::Background(), **manager, "scan pii",
                                    kPIIScannedFlag, [&](state::StateEnrichment&) { placed = true; });
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, "STATE_LOCKED"));
  // The message starts with the lock failure wrapped in the save context and names the holder's
  // operation, apply, in quotes.
  EXPECT_EQ(err.message().rfind("failed to save enriched state: failed to acquire state lock: state is locked", 0), 0u)
      << err.message();
  EXPECT_NE(err.message().find("\"apply\""), std::string::npos) << err.message();
  EXPECT_FALSE(placed);
  // The stored file is compared byte for byte, showing that nothing was written while the lock was
  // held.
  EXPECT_EQ(*base::ReadFile(path_), *before);

  // Once the holder is gone the store goes through.
  held->reset();
  EXPECT_FALSE(storeEnrichment(base::Context::Background(), **manager, "scan pii", kPIIScannedFlag,
                               [](state::StateEnrichment& e) { PlacePII(e, 1); }));
  EXPECT_TRUE(Stored().HasEnrichmentFlag("pii_scanned"));
}

}  // namespace
}  // namespace quodra::cli::commands
