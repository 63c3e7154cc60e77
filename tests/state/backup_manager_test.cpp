// Backups of a real local backend's state: kept as files, verified by their
// digest, restored by the lineage and serial rules, cleaned up by age.
#include "state/backup_manager.h"

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "state/backends/local_backend.h"
#include "support/temp_dir.h"

namespace quodra::state {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Background context shared by every test in this file.
const base::Context kCtx = base::Context::Background();

// Fixture with a local backend on "state.json" in a temp working directory, seen through the
// governance wrapper that the backup manager reads and writes.
class BackupManagerTest : public ::testing::Test {
 protected:
  BackupManagerTest() : in_(dir_.path()) {
    auto local = backends::NewLocalBackend();
    // A falsy error means the local backend accepted the path.
    EXPECT_FALSE(local->Configure(kCtx, {{"path", "state.json"}}));
    backend_ = std::move(local);
    // Takes the shared backend_, so writes through either object reach the same state file.
    governance_ = WrapBackendWithGovernance(backend_);
  }

  // Saves a state with the given lineage and serial and one resource of type "t" per name. The
  // resource names let later checks tell which document is stored.
  void Store(const std::string& lineage, std::int64_t serial, std::vector<std::string> names) {
    State s;
    s.Version = 1;
    s.Serial = serial;
    s.Lineage = lineage;
    for (const auto& n : names) {
      ResourceState r;
      r.Type = "t";
      r.Name = n;
      s.Resources.push_back(r);
    }
    ASSERT_FALSE(backend_->Save(kCtx, s));
  }
  // Loads without checking the result, so it is used only after a state was stored.
  State Stored() { return *backend_->Load(kCtx); }
  // Each call builds a new manager over the same wrapper, logger, backup directory and clock, so
  // everything the tests observe between calls lives in files.
  StateBackupManager Manager() { return StateBackupManager(*governance_, logger_, {}, kBackupDir, clock_); }
  // Returns the new backup's ID, or "" after reporting the failure, so a later lookup fails
  // visibly.
  std::string Backup() {
    auto ref = Manager().CreateBackup(kCtx, "test");
    EXPECT_TRUE(ref.ok()) << ref.error().message();
    return ref.ok() ? ref->ID : "";
  }

  testing::TempDir dir_;
  testing::ChangeDir in_;
  // Manual clock. Backup times and the age cleanup move only when a test advances it.
  base::ManualClock clock_{base::Time::FromUnix(1'800'000'000)};
  std::shared_ptr<Backend> backend_;
  std::unique_ptr<GovernanceBackend> governance_;
  std::ostringstream records_;
  // Log records go into records_, keeping test output quiet.
  log::RunLogger logger_{&records_};
};

TEST_F(BackupManagerTest, ABackupIsOneFileThatVerifiesUntilEdited) {
  Store("L", 3, {"a", "b"});
  const std::string id = Backup();
  // Each backup is a single JSON file named by its ID inside kBackupDir.
  const std::string file = std::string(kBackupDir) + "/" + id + ".json";
  ASSERT_TRUE(fs::exists(file));
  auto info = Manager().GetBackupInfo(kCtx, id);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->StateHash.size(), 64u);
  EXPECT_FALSE(info->Compressed);
  EXPECT_FALSE(info->Encrypted);

  auto bundle = Manager().loadBackup(id);
  ASSERT_TRUE(bundle.ok()) << bundle.error().message();
  // A falsy result means the recorded digest matches the contents.
  EXPECT_FALSE(StateBackupManager::verifyBackupIntegrity(&*bundle));
  EXPECT_EQ(bundle->Metadata.ResourceCount, 2);
  EXPECT_EQ(bundle->Infrastructure->Resources.size(), 2u);

  std::string text = *base::ReadFile(file);
  // Changing "b" to "c" keeps the length and valid JSON, so the file still loads but its contents
  // no longer match the stored digest.
  text.replace(text.find("\"b\""), 3, "\"c\"");
  ASSERT_FALSE(base::WriteFileAtomic(file, text));
  auto edited = Manager().loadBackup(id);
  ASSERT_TRUE(edited.ok());
  EXPECT_EQ(StateBackupManager::verifyBackupIntegrity(&*edited).message(),
            "backup integrity check failed: hash mismatch");
  EXPECT_EQ(Manager().RestoreBackup(kCtx, id).message(),
            "backup integrity verification failed: backup integrity check failed: hash mismatch");
  // The refused restore left the stored state (serial 3) untouched.
  EXPECT_EQ(Stored().Serial, 3);
}

TEST_F(BackupManagerTest, RestoreKeepsTheLineageAndMovesTheSerialPast) {
  struct Case {
    std::string backupLineage;
    std::int64_t backupSerial;
    std::optional<std::pair<std::string, std::int64_t>> current;  // none: no stored state
    bool force;
    std::string wantError;
    std::string wantLineage;
    std::int64_t wantSerial;
  };
  // The restored serial is one past the larger of the backup's and the current serial: L/3 over
  // L/7 gives 8, L/9 over L/7 gives 10, X/3 with nothing stored gives 4. A different lineage is
  // refused unless forced, and forcing takes the backup's lineage.
  const std::vector<Case> cases = {
      {"L", 3, std::make_pair("L", 7), false, "", "L", 8},
      {"L", 9, std::make_pair("L", 7), false, "", "L", 10},
      {"X", 3, std::make_pair("L", 7), false,
       "belongs to another state (lineage X); use --force to restore it", "L", 7},
      {"X", 3, std::make_pair("L", 7), true, "", "X", 8},
      {"X", 3, std::nullopt, false, "", "X", 4},
      // A stored state without a lineage takes the backup's.
      {"X", 3, std::make_pair("", 1), false, "", "X", 4},
  };
  // Each round stores the backup's content (resource "a"), backs it up, clears the file, then
  // optionally stores a current state (resource "b") before restoring.
  for (const auto& c : cases) {
    fs::remove("state.json");
    Store(c.backupLineage, c.backupSerial, {"a"});
    const std::string id = Backup();
    fs::remove("state.json");
    if (c.current) Store(c.current->first, c.current->second, {"b"});
    const base::Error err = Manager().RestoreBackup(kCtx, id, c.force);
    if (c.wantError.empty()) {
      ASSERT_FALSE(err) << err.message();
      // Resource "a" shows the backup's document replaced the current one.
      EXPECT_EQ(Stored().Resources[0].Name, "a");
    } else {
      EXPECT_THAT(err.message(), HasSubstr(c.wantError));
      // Resource "b" shows a refused restore changed nothing.
      EXPECT_EQ(Stored().Resources[0].Name, "b");
    }
    EXPECT_EQ(Stored().Lineage, c.wantLineage) << c.backupLineage << c.force;
    EXPECT_EQ(Stored().Serial, c.wantSerial) << c.backupLineage << c.force;
  }
}

// The pre-restore backup is a real backup. Restoring backup L/1 over L/2 gives serial 3. Restoring
// the pre-restore copy (L/2, "b") over that gives max(2,3)+1 = 4.
TEST_F(BackupManagerTest, RestoreBacksUpTheCurrentStateFirst) {
  Store("L", 1, {"a"});
  const std::string id = Backup();
  Store("L", 2, {"b"});
  // Moves the clock so the pre-restore backup is newer than the first and "latest" resolves to it.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_FALSE(Manager().RestoreBackup(kCtx, id));
  auto latest = Manager().GetBackupInfo(kCtx, "latest");
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(latest->Description, "pre-restore-" + id);
  ASSERT_FALSE(Manager().RestoreBackup(kCtx, latest->ID));
  EXPECT_EQ(Stored().Resources[0].Name, "b");
  EXPECT_EQ(Stored().Serial, 4);
}

TEST_F(BackupManagerTest, ListingCleanupAndNames) {
  EXPECT_EQ(Manager().GetBackupInfo(kCtx, "latest").error().message(), "no backups found");
  Store("L", 1, {"a"});
  const std::string old = Backup();
  // Thirty days between the two backups puts the first exactly at the retention age.
  clock_.Advance(std::chrono::hours(24 * 30));
  const std::string month = Backup();
  // Files that are not backups are left alone, by the listing and the cleanup.
  ASSERT_FALSE(base::WriteFileAtomic(std::string(kBackupDir) + "/quodra.qdstate.20260101-000000", "x"));
  ASSERT_FALSE(base::WriteFileAtomic(std::string(kBackupDir) + "/notes.json", "x"));
  auto listed = Manager().ListBackups(kCtx);
  ASSERT_TRUE(listed.ok());
  // Only the two real backups are listed, newest first.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ID, month);
  EXPECT_EQ((*listed)[1].ID, old);

  // Exactly thirty days old stays; older goes with the next backup.
  clock_.Advance(std::chrono::seconds(1));
  const std::string next = Backup();
  listed = Manager().ListBackups(kCtx);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ID, next);
  EXPECT_EQ((*listed)[1].ID, month);
  EXPECT_TRUE(fs::exists(std::string(kBackupDir) + "/notes.json"));
  EXPECT_TRUE(fs::exists(std::string(kBackupDir) + "/quodra.qdstate.20260101-000000"));

  // An ID with a path climb, a non-backup file's name and the deleted backup all report "not
  // found", for both lookup and delete.
  for (const std::string& id : std::vector<std::string>{"../state", "notes", old}) {
    EXPECT_EQ(Manager().GetBackupInfo(kCtx, id).error().message(), "backup " + id + " not found");
    EXPECT_EQ(Manager().DeleteBackup(kCtx, id).message(), "backup " + id + " not found");
  }
  // The state file survives the delete attempts above.
  EXPECT_TRUE(fs::exists("state.json"));
}

TEST_F(BackupManagerTest, OnlyAMissingStateMeansNoState) {
  // None stored: the backup holds the governance document alone.
  auto empty = Manager().CreateBackup(kCtx, "empty");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  // With no stored state, the backup's infrastructure part is absent, not an empty state.
  EXPECT_FALSE(Manager().loadBackup(empty->ID)->Infrastructure.has_value());

  // An unparsable state file makes backup creation fail instead of being treated as no state.
  ASSERT_FALSE(base::WriteFileAtomic("state.json", "{broken"));
  auto failed = Manager().CreateBackup(kCtx, "broken");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), HasSubstr("failed to load combined state for backup: "));
}

}  // namespace
}  // namespace quodra::state
