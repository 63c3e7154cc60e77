/*
 * Tests the state manager over a local file backend, along with UUID generation, fresh-state
 * construction and change calculation. The ManagerTest fixture writes a fresh state file holding
 * the given resources and hands back a manager bound to the same backend. Each test drives one
 * manager operation, then reads the stored document back through `backend_` or as raw file text to
 * check the serial, lineage, lock holder and exact contents. `backend_` is set only by
 * `WithState`, `LocalAt` or the test itself, so `Stored` and `FileText` are meaningful only after
 * one of those. Error checks compare whole wrapped messages, so the wording of each wrapping layer
 * is part of what is tested.
 */
#include "state/manager.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/file.h"
#include "state/backends/local_backend.h"
#include "state/errors.h"
#include "state/state_json.h"
#include "state/uuid.h"
#include "support/temp_dir.h"

namespace quodra::state {
namespace {

using quodra::testing::TempDir;

// One background context shared by every backend and manager call in these tests.
const base::Context kCtx = base::Context::Background();

// A configuration failure is recorded as a non-fatal expectation, so the test goes on with the
// backend as returned and fails at its own later checks.
std::shared_ptr<backends::LocalBackend> LocalAt(const std::string& path) {
  auto b = backends::NewLocalBackend();
  const base::Error err = b->Configure(kCtx, {{"path", path}});
  EXPECT_FALSE(err) << err.message();
  return b;
}

// Builds a stored resource with exactly one instance at schema version 1. Tests that need an
// instance-less resource clear `Instances` afterwards, as the `bare` entry does.
ResourceState Resource(const std::string& type, const std::string& name, const std::string& pattern,
                       bool managed, ValueMap attributes = {}) {
  ResourceState r;
  r.Type = type;
  r.Name = name;
  r.Provider = "postgres";
  r.Pattern = pattern;
  r.QuodraManaged = managed;
  ResourceInstance inst;
  inst.SchemaVersion = 1;
  inst.Attributes = std::move(attributes);
  r.Instances.push_back(inst);
  return r;
}

// The desired-side counterpart of `Resource`, with the same fixed provider.
ConfigResource Desired(const std::string& type, const std::string& name, const std::string& pattern,
                       ValueMap config = {}) {
  ConfigResource c;
  c.Type = type;
  c.Name = name;
  c.Provider = "postgres";
  c.Pattern = pattern;
  c.Config = std::move(config);
  return c;
}

class ManagerTest : public ::testing::Test {
 protected:
  // Each test gets its own `TempDir`, so state files of different tests never collide.
  std::string Path() const { return dir_ / "state.json"; }
  // A manager over a fresh local state holding `resources`, at serial 1.
  std::unique_ptr<DefaultManager> WithState(std::vector<ResourceState> resources = {}) {
    // The file is removed first because `Initialize` refuses an existing state. This lets a test
    // call `WithState` once per table case.
    std::filesystem::remove(Path());
    // A new backend replaces `backend_`, so `Stored` and `FileText` read what this manager writes.
    backend_ = LocalAt(Path());
    auto m = std::make_unique<DefaultManager>(backend_);
    EXPECT_FALSE(m->Initialize(kCtx));
    // The initialized document is loaded and saved straight through the backend with the new
    // resources. The manager's serial bookkeeping is bypassed, so the state stays at serial 1.
    auto s = backend_->Load(kCtx);
    EXPECT_TRUE(s.ok());
    s->Resources = std::move(resources);
    EXPECT_FALSE(backend_->Save(kCtx, *s));
    return m;
  }
  // Returns an empty State on a load failure, so later expectations fail instead of dereferencing
  // an error.
  State Stored() {
    auto s = backend_->Load(kCtx);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : State{};
  }
  // Yields an empty string when the file cannot be read. Comparing text before and after an
  // operation shows whether anything was written.
  std::string FileText() {
    auto t = base::ReadFile(Path());
    return t.ok() ? *t : std::string();
  }

  // Declared before `backend_`, so it is destroyed after it.
  TempDir dir_;
  std::shared_ptr<backends::LocalBackend> backend_;
};

// Draws 100 IDs. Each must be lowercase 8-4-4-4-12 hex with version nibble 4 and variant nibble 8,
// 9, a or b. The set size of 100 shows that no two drawn IDs repeat.
TEST(UUIDTest, CanonicalVersion4) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewUUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// No `WithState` here, so the file does not exist before the first `Initialize`.
TEST_F(ManagerTest, InitializeWritesAFreshStateOnce) {
  backend_ = LocalAt(Path());
  DefaultManager m(backend_, ManagerConfig{"ws", "proj", "prod", std::chrono::minutes(1)});
  ASSERT_FALSE(m.Initialize(kCtx));
  const std::string text = FileText();
  // The regex pins the exact layout: two-space indent, fixed key order, empty backend config, and
  // metadata keys sorted as environment, project, workspace rather than in construction order.
  const std::regex fresh(
      R"(\{\n  "version": 1,\n  "serial": 1,\n  "lineage": "[0-9a-f-]{36}",\n  "quodra_version": "0\.1\.0",\n)"
      R"(  "resources": \[\],\n  "backend": \{\n    "type": "local",\n    "config": \{\}\n  \},\n)"
      R"(  "created_at": "[0-9T:.-]+Z",\n  "updated_at": "[0-9T:.-]+Z",\n)"
      R"(  "metadata": \{\n    "environment": "prod",\n    "project": "proj",\n    "workspace": "ws"\n  \}\n\})");
  EXPECT_TRUE(std::regex_match(text, fresh)) << text;

  // A second `Initialize` must fail with STATE_EXISTS, and the file text must stay byte-for-byte
  // the same.
  const base::Error err = m.Initialize(kCtx);
  EXPECT_TRUE(IsStateError(err, StateError{"state already exists", "STATE_EXISTS",
                                           "use 'quodra state pull' to retrieve existing state or "
                                           "'quodra state rm' to remove it"}))
      << err.message();
  EXPECT_EQ(FileText(), text);
}

TEST(FreshStateTest, BothFormsTakeTheirTimeFromTheClock) {
  // The clock is frozen, so each time the documents record can be compared for equality.
  base::ManualClock clock(base::Time::FromUnix(1'700'000'000, 5));
  // The stored form starts at serial 1, has a 36-character UUID lineage, and takes both timestamps
  // from `NowUTC`.
  const State stored = NewStateDocument("local", ManagerConfig{"ws", "proj", "prod"}, clock);
  EXPECT_EQ(stored.Serial, 1);
  EXPECT_EQ(stored.Lineage.size(), 36u);
  EXPECT_EQ(stored.Backend.Type, "local");
  EXPECT_EQ(stored.CreatedAt, clock.NowUTC());
  EXPECT_EQ(stored.UpdatedAt, clock.NowUTC());
  EXPECT_EQ(stored.Metadata.at("workspace").as_string(), "ws");

  // The planning form differs: serial 0, a lineage built as "quodra-" plus the clock's unix
  // seconds, a different version string, `Now` instead of `NowUTC`, and no backend or metadata.
  const State planning = NewPlanningState(clock);
  EXPECT_EQ(planning.Serial, 0);
  EXPECT_EQ(planning.Lineage, "quodra-1700000000");
  EXPECT_EQ(planning.Quodra, "1.0.0");
  EXPECT_EQ(planning.CreatedAt, clock.Now());
  EXPECT_TRUE(planning.Backend.Type.empty());
  EXPECT_TRUE(planning.Metadata.empty());
}

// Apply, Refresh, Destroy and Import each bump the serial from 1 to 2. SaveState stores the loaded
// document as it is, so the serial stays 1. No case may alter the lineage.
TEST_F(ManagerTest, SerialRisesByOnePerRewritingOperation) {
  struct Case {
    const char* name;
    std::function<base::Error(DefaultManager&)> op;
    std::int64_t serial;
  };
  const Case cases[] = {
      {"Apply", [](DefaultManager& m) { return m.Apply(kCtx, Plan{}); }, 2},
      {"Refresh", [](DefaultManager& m) { return m.Refresh(kCtx); }, 2},
      {"Destroy", [](DefaultManager& m) { return m.Destroy(kCtx); }, 2},
      {"Import", [](DefaultManager& m) { return m.Import(kCtx, "postgres_table", "t", "id-1"); },
       2},
      {"SaveState",
       [](DefaultManager& m) {
         auto s = m.GetState(kCtx);
         // `&*s` passes a pointer to the State held in the result.
         return s.ok() ? m.SaveState(kCtx, &*s) : s.error();
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state per case, so every case starts from serial 1.
    auto m = WithState({Resource("postgres_table", "a", "create", true)});
    const std::string lineage = Stored().Lineage;
    const base::Error err = c.op(*m);
    ASSERT_FALSE(err) << err.message();
    const State after = Stored();
    EXPECT_EQ(after.Serial, c.serial);
    EXPECT_EQ(after.Lineage, lineage);
    // Apply and Destroy released their lock.
    EXPECT_FALSE(backend_->LockHolder(kCtx)->has_value());
  }
}

// Traces eight changes over stored `upd` and `val`. Two creates at `postgres_table.dup` append two
// entries, and the discover appends `found`. The update and validate change `upd` and `val` in
// place. Update and validate of `missing` neither fail nor add anything. The delete drops the
// later `dup`, leaving upd, val, dup, found.
TEST_F(ManagerTest, ApplyRecordsEachKindOfChange) {
  auto m = WithState({Resource("postgres_table", "upd", "create", true, {{"v", 1}}),
                      Resource("postgres_view", "val", "discover", false)});
  Plan plan;
  plan.Changes = {
      {kActionCreate, "postgres_table", "dup", "postgres", std::nullopt, ValueMap{{"n", 1}}, ""},
      {kActionCreate, "postgres_table", "dup", "postgres", std::nullopt, ValueMap{{"n", 2}}, ""},
      {kActionDiscover, "postgres_view", "found", "postgres", std::nullopt, ValueMap{{"q", "x"}},
       ""},
      {kActionUpdate, "postgres_table", "upd", "postgres", std::nullopt, ValueMap{{"v", 2}}, ""},
      {kActionValidate, "postgres_view", "val", "postgres", std::nullopt, std::nullopt, ""},
      {kActionUpdate, "postgres_table", "missing", "postgres", std::nullopt, ValueMap{}, ""},
      {kActionValidate, "postgres_table", "missing", "postgres", std::nullopt, std::nullopt, ""},
      {kActionDelete, "postgres_table", "dup", "postgres", std::nullopt, std::nullopt, ""},
  };
  ASSERT_FALSE(m->Apply(kCtx, plan));
  const State s = Stored();
  ASSERT_EQ(s.Resources.size(), 4u);

  // The update replaced the attributes wholesale and marked the instance updated.
  const ResourceState& upd = s.Resources[0];
  EXPECT_EQ(upd.Instances[0].Attributes, (ValueMap{{"v", 2}}));
  EXPECT_EQ(upd.Instances[0].Status, "updated");

  // Validate fills the resource-level discovery status and timestamp plus the instance-level
  // validation and health status.
  const ResourceState& val = s.Resources[1];
  EXPECT_EQ(val.DiscoveryStatus, "exists");
  EXPECT_TRUE(val.LastDiscoveryCheck.has_value());
  EXPECT_EQ(val.Instances[0].ValidationStatus, "valid");
  EXPECT_EQ(val.Instances[0].HealthStatus, "healthy");

  // Of the two creates with one address, the delete removed the later one.
  const ResourceState& dup = s.Resources[2];
  EXPECT_EQ(dup.Name, "dup");
  EXPECT_EQ(dup.Mode, "managed");
  EXPECT_EQ(dup.Pattern, "create");
  EXPECT_TRUE(dup.QuodraManaged);
  EXPECT_EQ(dup.Instances[0].Attributes, (ValueMap{{"n", 1}}));
  EXPECT_EQ(dup.Instances[0].Status, "created");
  EXPECT_EQ(dup.Instances[0].Pattern, "create");

  // A discover change yields a data-mode, unmanaged resource. All of its instance timestamps come
  // from one discovery time.
  const ResourceState& found = s.Resources[3];
  EXPECT_EQ(found.Mode, "data");
  EXPECT_EQ(found.Pattern, "discover");
  EXPECT_FALSE(found.QuodraManaged);
  EXPECT_EQ(found.DiscoverReference.at("access_level"), base::Value("accessible"));
  EXPECT_TRUE(found.DiscoverReference.at("discovered_at").is_string());
  const ResourceInstance& fi = found.Instances[0];
  EXPECT_EQ(fi.Status, "discovered");
  EXPECT_EQ(fi.AccessLevel, "accessible");
  ASSERT_TRUE(fi.DiscoveredAt.has_value());
  EXPECT_EQ(fi.LastValidatedAt, fi.DiscoveredAt);
  EXPECT_EQ(fi.CreatedAt, *fi.DiscoveredAt);
}

// The second change has an unknown action. The error numbers changes from 1, and the first create
// is never saved, so the file is untouched and the lock is free again.
TEST_F(ManagerTest, AFailingChangeLeavesTheStoredStateAndReleasesTheLock) {
  auto m = WithState();
  const std::string before = FileText();
  Plan plan;
  plan.Changes = {
      {kActionCreate, "postgres_table", "a", "postgres", std::nullopt, ValueMap{}, ""},
      {"frobnicate", "postgres_table", "b", "postgres", std::nullopt, std::nullopt, ""}};
  const base::Error err = m->Apply(kCtx, plan);
  EXPECT_EQ(err.message(), "failed to apply change 2: unknown action: frobnicate");
  EXPECT_EQ(FileText(), before);
  EXPECT_FALSE(backend_->LockHolder(kCtx)->has_value());
}

TEST_F(ManagerTest, ApplyAndDestroyUnderAnotherHoldersLockChangeNothing) {
  auto m = WithState({Resource("postgres_table", "a", "create", true)});
  const std::string before = FileText();
  // A second backend on the same file takes the lock under a different ID.
  auto other = LocalAt(Path());
  LockInfo held;
  held.ID = "other-holder";
  ASSERT_FALSE(other->Lock(kCtx, held));
  // Both calls run while the list is built, before the loop checks them. The error keeps
  // `ErrStateLocked` reachable through its wrapping.
  for (const base::Error& err : {m->Apply(kCtx, Plan{}), m->Destroy(kCtx)}) {
    EXPECT_EQ(err.message(), "failed to acquire state lock: state is locked");
    EXPECT_TRUE(base::Matches(err, ErrStateLocked));
  }
  // Nothing is written, and the other holder's lock is left in place.
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ((*backend_->LockHolder(kCtx))->ID, "other-holder");
}

// Seven stored resources cover every combination of pattern and managed flag. `bare` has its
// instance removed to test the missing `Before`.
TEST(CalculateChangesTest, Table) {
  State stored;
  stored.Resources = {
      Resource("t", "created", "create", true, {{"a", 1}}),
      Resource("t", "disc", "discover", false, {{"d", 1}}),
      Resource("t", "gone", "create", false),
      Resource("t", "gone_ref", "discover", false),
      Resource("t", "gone_managed", "", true),
      Resource("t", "gone_unmanaged", "", false),
  };
  stored.Resources.push_back(Resource("t", "bare", "create", true));
  stored.Resources.back().Instances.clear();

  // `hasBefore` is false only where the stored resource has no instance or none exists.
  struct Want {
    std::string action, name, reason;
    bool hasBefore;
  };
  struct Case {
    const char* name;
    std::vector<ConfigResource> desired;
    std::vector<Want> want;
  };
  // Sets either `ValidationRules` or `DiscoverFilters` to one entry, by the string given.
  auto withRules = [](ConfigResource c, const char* which) {
    (std::string(which) == "rules" ? c.ValidationRules : c.DiscoverFilters) = {{"k", "v"}};
    return c;
  };
  // The stored resources deleted when absent from the configuration: those with pattern "create"
  // or QuodraManaged set. `disc`, `gone_ref` and `gone_unmanaged` are neither, so they are never
  // deleted. Deletes come in stored order.
  const std::vector<Want> deletes = {
      {"delete", "created", "Resource no longer in configuration", true},
      {"delete", "gone", "Resource no longer in configuration", true},
      {"delete", "gone_managed", "Resource no longer in configuration", true},
      {"delete", "bare", "Resource no longer in configuration", false}};
  // Appends the deletes for every stored name not in `kept` after the desired-driven changes,
  // since deletes always follow them.
  auto then = [&](std::vector<Want> first, const std::set<std::string>& kept) {
    for (const auto& d : deletes) {
      if (!kept.count(d.name)) first.push_back(d);
    }
    return first;
  };
  // Reasons are fixed strings. A new resource's reason embeds its pattern, so an empty pattern
  // gives "New  resource" with two spaces and still plans a create.
  const Case cases[] = {
      {"nothing desired deletes the managed resources only", {}, deletes},
      {"a stored create resource is updated",
       {Desired("t", "created", "create", {{"a", 2}})},
       then({{"update", "created", "Configuration changed", true}}, {"created"})},
      {"discover on both sides without rules plans nothing",
       {Desired("t", "disc", "discover")},
       deletes},
      {"discover with validation rules plans validate",
       {withRules(Desired("t", "disc", "discover"), "rules")},
       then({{"validate", "disc", "Configuration changed", true}}, {})},
      {"discover with filters plans validate",
       {withRules(Desired("t", "disc", "discover"), "filters")},
       then({{"validate", "disc", "Configuration changed", true}}, {})},
      {"either side discovering makes it validate",
       {Desired("t", "created", "discover"), Desired("t", "disc", "create")},
       then({{"validate", "created", "Configuration changed", true},
             {"validate", "disc", "Configuration changed", true}},
            {"created"})},
      {"new resources in desired order",
       {Desired("t", "new2", "discover"), Desired("t", "new1", "create"), Desired("t", "new0", "")},
       then({{"discover", "new2", "New discover resource", false},
             {"create", "new1", "New create resource", false},
             {"create", "new0", "New  resource", false}},
            {})},
      {"a stored resource without instances has no before",
       {Desired("t", "bare", "create")},
       then({{"update", "bare", "Configuration changed", false}}, {"bare"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto changes = CalculateChanges(stored, c.desired);
    ASSERT_EQ(changes.size(), c.want.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(changes[i].Action, c.want[i].action);
      EXPECT_EQ(changes[i].ResourceName, c.want[i].name);
      EXPECT_EQ(changes[i].Reason, c.want[i].reason);
      EXPECT_EQ(changes[i].Before.has_value(), c.want[i].hasBefore);
      // Every change except a delete carries an `After`.
      EXPECT_EQ(changes[i].After.has_value(), c.want[i].action != "delete");
    }
  }
  // Before and after carry the stored and the desired attributes.
  const auto update = CalculateChanges(stored, {Desired("t", "created", "create", {{"a", 2}})});
  EXPECT_EQ(update[0].Before, (ValueMap{{"a", 1}}));
  EXPECT_EQ(update[0].After, (ValueMap{{"a", 2}}));
}

TEST_F(ManagerTest, PlanUsesTheConfigurationItIsGiven) {
  auto m =
      WithState({Resource("t", "made", "create", true), Resource("t", "ref", "discover", false)});
  // With an empty configuration only `made` is deleted. `ref` is an unmanaged discover resource,
  // and `PriorState` still holds both.
  auto empty = m->Plan(kCtx, Config{});
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  ASSERT_EQ(empty->Changes.size(), 1u);
  EXPECT_EQ(empty->Changes[0].Action, "delete");
  EXPECT_EQ(empty->Changes[0].ResourceName, "made");
  EXPECT_EQ(empty->PriorState.Resources.size(), 2u);

  auto kept = m->Plan(kCtx, std::vector<ConfigResource>{Desired("t", "made", "create")});
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  ASSERT_EQ(kept->Changes.size(), 1u);
  EXPECT_EQ(kept->Changes[0].Action, "update");
  EXPECT_EQ(kept->Config.Resources.size(), 1u);

  // An empty `std::any`, an int and a path string are all refused. `rfind` at position 0 checks
  // the message prefix.
  for (const std::any& bad : {std::any(), std::any(42), std::any(std::string("config.qd"))}) {
    auto p = m->Plan(kCtx, bad);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message().rfind("failed to parse configuration: ", 0), 0u);
  }
}

// Unlike the planned deletes, Destroy also drops discover and unmanaged resources, bumps the
// serial once to 2 and writes an empty array.
TEST_F(ManagerTest, DestroyEmptiesTheResourceListIncludingReferences) {
  auto m = WithState({Resource("t", "ref", "discover", false),
                      Resource("t", "made", "create", true), Resource("t", "other", "", false)});
  ASSERT_FALSE(m->Destroy(kCtx));
  const State s = Stored();
  EXPECT_TRUE(s.Resources.empty());
  EXPECT_EQ(s.Serial, 2);
  EXPECT_NE(FileText().find(R"("resources": [])"), std::string::npos);
}

TEST_F(ManagerTest, ImportDerivesTheProviderAndRefusesADuplicate) {
  auto m = WithState();
  // The provider is the type's text before its first underscore. A type without one, or with a
  // leading underscore, is used whole.
  const std::pair<const char*, const char*> cases[] = {{"mysql_table", "mysql"},
                                                       {"postgres_materialized_view", "postgres"},
                                                       {"table", "table"},
                                                       {"_odd", "_odd"}};
  // Each import saves once, so four imports take the serial from 1 to 5. The types differ, so the
  // four addresses do too.
  for (const auto& [type, provider] : cases) ASSERT_FALSE(m->Import(kCtx, type, "n", "id"));
  const State s = Stored();
  ASSERT_EQ(s.Resources.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.Resources[i].Provider, cases[i].second);
    EXPECT_EQ(s.Resources[i].Pattern, "create");
    EXPECT_TRUE(s.Resources[i].QuodraManaged);
    EXPECT_EQ(s.Resources[i].Instances[0].Attributes, ValueMap{});
  }
  EXPECT_EQ(s.Serial, 5);

  // Re-importing `mysql_table.n` is refused with the address as detail, and nothing is saved.
  const base::Error err = m->Import(kCtx, "mysql_table", "n", "id");
  EXPECT_TRUE(IsStateError(
      err, StateError{"resource already exists in state", "RESOURCE_EXISTS", "mysql_table.n"}))
      << err.message();
  EXPECT_EQ(Stored().Serial, 5);
}

// The two unmanaged resources, `ref` and `loose`, get discovery and validation status. The managed
// `made` and `owned` are left blank.
TEST_F(ManagerTest, RefreshValidatesDiscoveredResourcesOnly) {
  auto m =
      WithState({Resource("t", "made", "create", true), Resource("t", "ref", "discover", false),
                 Resource("t", "loose", "", false), Resource("t", "owned", "", true)});
  ASSERT_FALSE(m->Refresh(kCtx));
  const State s = Stored();
  for (const auto& r : s.Resources) {
    SCOPED_TRACE(r.Name);
    const bool discovered = r.Name == "ref" || r.Name == "loose";
    EXPECT_EQ(r.DiscoveryStatus, discovered ? "exists" : "");
    EXPECT_EQ(r.Instances[0].ValidationStatus, discovered ? "valid" : "");
  }
}

TEST_F(ManagerTest, GetStateAndSaveStateWrapTheBackend) {
  backend_ = LocalAt(Path());
  DefaultManager m(backend_);
  // With no `Initialize`, the load fails. `Matches` finds `ErrStateNotFound` through the "failed
  // to load state" wrapper, while `IsStateError` sees it only after `Unwrap`.
  auto missing = m.GetState(kCtx);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to load state: state not found");
  EXPECT_TRUE(base::Matches(missing.error(), ErrStateNotFound));
  EXPECT_FALSE(IsStateError(missing.error(), ErrStateNotFound));
  EXPECT_TRUE(IsStateError(missing.error().Unwrap(), ErrStateNotFound));

  // A null document is refused before anything is written.
  EXPECT_EQ(m.SaveState(kCtx, nullptr).message(), "cannot save nil state");
  EXPECT_FALSE(*backend_->Exists(kCtx));

  State s;
  s.Version = 1;
  s.Serial = 9;
  // SaveState stores the serial as given, 9, without incrementing it.
  ASSERT_FALSE(m.SaveState(kCtx, &s));
  EXPECT_FALSE(s.UpdatedAt.IsZero());  // stamped on the caller's document
  EXPECT_EQ(Stored().Serial, 9);
}

TEST_F(ManagerTest, SetBackendMigratesTheState) {
  auto m = WithState({Resource("t", "a", "create", true)});
  const std::string other = dir_ / "moved/state.json";
  // Migration copies the state to the new path with the serial bumped to 2 and the backend type
  // recorded. The manager then switches its backend.
  ASSERT_FALSE(m->SetBackend(kCtx, "local", {{"path", other}}));
  EXPECT_NE(m->backend(), backend_);
  auto moved = LocalAt(other)->Load(kCtx);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_EQ(moved->Serial, 2);
  EXPECT_EQ(moved->Backend.Type, "local");
  EXPECT_EQ(moved->Resources.size(), 1u);
  // Later operations go to the new backend.
  ASSERT_FALSE(m->Import(kCtx, "t", "b", "id"));
  // The import lands only in the new file; the old file stays at serial 1.
  EXPECT_EQ(LocalAt(other)->Load(kCtx)->Serial, 3);
  EXPECT_EQ(Stored().Serial, 1);
}

TEST_F(ManagerTest, SetBackendFailuresKeepTheCurrentBackend) {
  backend_ = LocalAt(Path());
  DefaultManager m(backend_);
  struct Case {
    std::string type;
    ValueMap settings;
    std::string want;
  };
  // Failures at three stages, in order: unknown backend type, invalid configuration, and migration
  // that cannot load from the current backend because it holds no state. Each must leave the
  // current backend in place.
  const Case cases[] = {
      {"nope",
       {},
       "failed to create backend: backend not found: backend type 'nope' is not registered"},
      {"local",
       {{"path", ""}},
       "failed to configure backend: invalid local configuration: path is required"},
      {"local",
       {{"path", dir_ / "new.json"}},
       "failed to migrate state: failed to load state from current backend: state not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(m.SetBackend(kCtx, c.type, c.settings).message(), c.want);
    EXPECT_EQ(m.backend(), backend_);
  }
  // The migration error keeps `ErrStateNotFound` reachable through its wrappers.
  EXPECT_TRUE(
      base::Matches(m.SetBackend(kCtx, "local", {{"path", dir_ / "new.json"}}), ErrStateNotFound));

  // A manager without a backend refuses to work until it gets one, and takes
  // it without migrating.
  DefaultManager bare(nullptr);
  State s;
  // All eight operations on a manager with a null backend report "no state backend set" somewhere
  // in their message.
  for (const base::Error& err : {bare.GetState(kCtx).error(), bare.Apply(kCtx, Plan{}),
                                 bare.Destroy(kCtx), bare.Initialize(kCtx), bare.Refresh(kCtx),
                                 bare.Import(kCtx, "t", "n", "i"), bare.SaveState(kCtx, &s),
                                 bare.Plan(kCtx, Config{}).error()}) {
    EXPECT_NE(err.message().find("no state backend set"), std::string::npos) << err.message();
  }
  // With no current backend there is nothing to migrate, so a plain local path succeeds.
  ASSERT_FALSE(bare.SetBackend(kCtx, "local", {{"path", dir_ / "bare.json"}}));
  ASSERT_NE(bare.backend(), nullptr);
  EXPECT_EQ(bare.backend()->Type(), "local");
}

}  // namespace
}  // namespace quodra::state
