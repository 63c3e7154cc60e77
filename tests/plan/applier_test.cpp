// The apply engine against the real SQLite plug-in and a real state file:
// what runs in the database and what the state records, change by change.
#include "plan/applier.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/file.h"
#include "plan/plan_json.h"
#include "plan/recorded_objects.h"
#include "plan/state_aware_planner.h"
#include "rpc/plugin_test_support.h"
#include "state/backends/local_backend.h"
#include "state/errors.h"
#include "state/journal.h"
#include "test_records.h"

namespace quodra::plan {
namespace {

namespace fs = std::filesystem;
const base::Context kCtx = base::Context::Background();

// A provider without the statement-execution capability.
class NoExecProvider : public UniversalProvider {
 public:
  base::Result<std::string> CallFunction(const base::Context&, std::string_view,
                                         std::string_view) override {
    return base::Error::New("unused");
  }
  base::Error Close() override { return {}; }
  base::Error Configure(const base::Context&, const base::Value::Map&) override { return {}; }
  base::Result<std::optional<rpc::ProviderSchema>> Schema() override {
    return std::optional<rpc::ProviderSchema>();
  }
};

TableState Table(const std::string& name, std::vector<std::string> columns) {
  TableState t;
  t.Name = name;
  std::int64_t pos = 1;
  for (const auto& c : columns) t.Columns[c] = Column(c, "integer", true, pos++);
  return t;
}

IndexState Index(const std::string& name, const std::string& table, const std::string& column) {
  IndexState i;
  i.Name = name;
  i.Table = table;
  i.Columns = {column};
  return i;
}

class ApplierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    started_ = rpc::testing::StartProvider(rpc::testing::ProviderConfig(rpc::testing::SQLitePlugin()));
    ASSERT_TRUE(started_.provider);
    ASSERT_FALSE(started_.provider->Configure(kCtx, {{"database", base::Value(DbPath())}}));
    backend_ = NewBackend();
    manager_ = std::make_unique<state::DefaultManager>(backend_);
    config_.ProviderName = "sqlite";
    config_.Target = SQLiteTarget(DbPath());
  }

  std::string DbPath() const { return dir_ / "app.db"; }
  std::string StatePath() const { return dir_ / "state/quodra.qdstate"; }
  std::string ConfigPath() const { return dir_ / "desired.json"; }

  std::shared_ptr<state::backends::LocalBackend> NewBackend() const {
    auto b = std::shared_ptr<state::backends::LocalBackend>(state::backends::NewLocalBackend());
    EXPECT_FALSE(b->Configure(kCtx, {{"path", base::Value(StatePath())}}));
    return b;
  }

  std::optional<state::State> Stored() {
    auto loaded = NewBackend()->Load(kCtx);
    if (!loaded.ok()) {
      EXPECT_TRUE(base::Matches(loaded.error(), state::ErrStateNotFound))
          << loaded.error().message();
      return std::nullopt;
    }
    return std::move(*loaded);
  }

  Plan PlanFor(const DatabaseState& desired) {
    EXPECT_FALSE(base::WriteFileAtomic(ConfigPath(), EncodeDatabaseState(desired)));
    StateAwarePlanner planner(*started_.provider, *manager_, logger_, loader_);
    planner.SetTarget(config_.Target);
    auto p = planner.PlanWithState(kCtx, ConfigPath(), PlanOptions{});
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? std::move(*p) : Plan{};
  }

  std::unique_ptr<Applier> NewApplier() {
    auto a = Applier::New(*started_.provider, *backend_, logger_, config_, Stored());
    EXPECT_TRUE(a.ok()) << a.error().message();
    return a.ok() ? std::move(*a) : nullptr;
  }

  // The apply road: checks, every change in order until one fails, Finish.
  base::Error Apply(const std::vector<Change>& changes, bool finish = true) {
    auto applier = NewApplier();
    if (!applier) return base::Error::New("no applier");
    applier->Expect(changes);
    base::Error failed;
    for (const auto& c : changes) {
      if ((failed = applier->ApplyChange(kCtx, c))) break;
    }
    if (finish) {
      if (auto err = applier->Finish(kCtx); err && !failed) failed = err;
    }
    return failed;
  }
  base::Error ApplyPlan(const Plan& p) {
    if (auto err = CheckApplicable(p)) return err;
    if (auto err = CheckPlanFresh(p, Stored())) return err;
    return Apply(*p.Changes);
  }

  // "table users", "index users_email", ... as the database lists them.
  std::vector<std::string> DatabaseObjects() {
    return Query("SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                 "ORDER BY type, name");
  }
  std::vector<std::string> Query(const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open_v2(DbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return out;
    }
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }
  static std::vector<std::string> Resources(const state::State& s) {
    std::vector<std::string> out;
    for (const auto& r : s.Resources) out.push_back(r.Address());
    return out;
  }
  static const state::ResourceState& Resource(const state::State& s, const std::string& address) {
    for (const auto& r : s.Resources) {
      if (r.Address() == address) return r;
    }
    ADD_FAILURE() << "no resource " << address;
    static const state::ResourceState none;
    return none;
  }

  rpc::testing::TempDir dir_;
  rpc::testing::StartedProvider started_;
  std::shared_ptr<state::backends::LocalBackend> backend_;
  std::unique_ptr<state::DefaultManager> manager_;
  JsonStateLoader loader_;
  std::ostringstream log_;
  log::RunLogger logger_{&log_};
  ApplierConfig config_;
};

TEST_F(ApplierTest, AppliedChangesAreInTheDatabaseAndTheStateAndPlanAgainIsEmpty) {
  DatabaseState desired;
  desired.Tables["users"] = Table("users", {"id", "email"});
  desired.Tables["orders"] = Table("orders", {"id", "user_id"});
  desired.Views["active"] = ViewState{"active", "", "SELECT id FROM users", "", false};
  desired.Indexes["orders_user"] = Index("orders_user", "orders", "user_id");
  const Plan first = PlanFor(desired);
  ASSERT_EQ(first.Changes->size(), 4u);
  ASSERT_FALSE(ApplyPlan(first));

  EXPECT_EQ(DatabaseObjects(), (std::vector<std::string>{"index orders_user", "table orders",
                                                         "table users", "view active"}));
  auto stored = Stored();
  ASSERT_TRUE(stored);
  // A fresh state as the state manager initialises one: that is the raise.
  EXPECT_EQ(stored->Serial, 1);
  EXPECT_EQ(stored->Lineage.size(), 36u);
  EXPECT_EQ(stored->Metadata.at("workspace"), base::Value("default"));
  EXPECT_EQ(stored->Backend.Type, "local");
  auto target = RecordedTarget(*stored);
  ASSERT_TRUE(target.ok() && target->has_value());
  EXPECT_EQ(**target, config_.Target);
  const auto& users = Resource(*stored, "postgres_table.users");
  EXPECT_EQ(users.Provider, "sqlite");
  EXPECT_EQ(users.Mode, "managed");
  EXPECT_EQ(users.Pattern, "create");
  EXPECT_TRUE(users.QuodraManaged);
  ASSERT_EQ(users.Instances.size(), 1u);
  EXPECT_EQ(users.Instances[0].Status, "created");
  EXPECT_EQ(users.Instances[0].Pattern, "create");
  EXPECT_EQ(users.Instances[0].SchemaVersion, 1);
  EXPECT_EQ(users.Instances[0].CreatedAt.offsetSeconds, 0);
  EXPECT_EQ(base::Value(*users.Instances[0].Attributes), ToValue(desired.Tables["users"]));
  EXPECT_EQ(base::Value(*Resource(*stored, "postgres_index.orders_user").Instances[0].Attributes),
            ToValue(desired.Indexes["orders_user"]));
  Resource(*stored, "postgres_view.active");
  EXPECT_FALSE(fs::exists(StatePath() + ".journal"));

  // Planning again against the recorded state finds nothing to do.
  const Plan again = PlanFor(desired);
  EXPECT_EQ(again.Summary.TotalChanges, 0) << EncodePlan(again);

  // A second run: add a column, drop a column, drop the view, the index and
  // a table.
  desired.Tables["users"].Columns["name"] = Column("name", "text", true, 3);
  desired.Tables["users"].Columns.erase("email");
  desired.Views.clear();
  desired.Indexes.clear();
  desired.Tables.erase("orders");
  const Plan second = PlanFor(desired);
  ASSERT_EQ(second.Changes->size(), 5u) << EncodePlan(second);
  ASSERT_FALSE(ApplyPlan(second));
  EXPECT_EQ(DatabaseObjects(), std::vector<std::string>{"table users"});
  EXPECT_EQ(Query("SELECT name FROM pragma_table_info('users') ORDER BY cid"),
            (std::vector<std::string>{"id", "name"}));
  auto after = Stored();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Serial, 2);  // once per run, not per change
  EXPECT_EQ(after->Lineage, stored->Lineage);
  EXPECT_EQ(Resources(*after), std::vector<std::string>{"postgres_table.users"});
  const auto& updated = Resource(*after, "postgres_table.users").Instances.at(0);
  EXPECT_EQ(updated.Status, "updated");
  EXPECT_EQ(updated.CreatedAt, users.Instances[0].CreatedAt);
  EXPECT_EQ(base::Value(*updated.Attributes), ToValue(desired.Tables["users"]));
  EXPECT_EQ(PlanFor(desired).Summary.TotalChanges, 0);

  // A plan made before the second run is stale now.
  EXPECT_NE(CheckPlanFresh(first, after).message().find("the plan is stale"), std::string::npos);
}

TEST_F(ApplierTest, AFailedChangeLeavesDatabaseAndStateAsTheEarlierChangesLeftThem) {
  DatabaseState desired;
  desired.Tables["a"] = Table("a", {"id"});
  desired.Views["broken"] = ViewState{"broken", "", "SELEC id FROM a", "", false};
  desired.Views["later"] = ViewState{"later", "", "SELECT id FROM a", "", false};
  const Plan p = PlanFor(desired);
  ASSERT_EQ(p.Changes->size(), 3u);
  const base::Error err = ApplyPlan(p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("failed to execute SQL statement: ", 0), 0u) << err.message();
  EXPECT_NE(log_.str().find("\"msg\":\"Failed to execute statement\""), std::string::npos)
      << log_.str();
  EXPECT_EQ(DatabaseObjects(), std::vector<std::string>{"table a"});
  auto stored = Stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(Resources(*stored), std::vector<std::string>{"postgres_table.a"});
  // The rest can be applied by the next run, from a fresh plan.
  desired.Views["broken"].Definition = "SELECT id FROM a";
  ASSERT_FALSE(ApplyPlan(PlanFor(desired)));
  EXPECT_EQ(DatabaseObjects(),
            (std::vector<std::string>{"table a", "view broken", "view later"}));
}

TEST_F(ApplierTest, AFailingLaterStatementRollsTheWholeChangeBack) {
  Change replace;
  replace.ID = "table_t_create";
  replace.Type = kChangeCreate;
  replace.Resource.Type = kResourceTable;
  replace.Resource.Name = "t";
  replace.SQL = {"CREATE TABLE t (id integer)", "", "CREATE TABLE t (id integer)"};
  replace.Desired = Table("t", {"id"});
  const base::Error err = Apply({replace});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("already exists"), std::string::npos) << err.message();
  EXPECT_TRUE(DatabaseObjects().empty());
  // Nothing recorded: the fresh state that held the change's intent is empty.
  ASSERT_TRUE(Stored().has_value());
  EXPECT_TRUE(Stored()->Resources.empty());
  EXPECT_TRUE(state::PendingIntents(*Stored()).empty());

  // The session is not left inside a transaction: the next change commits.
  // A table's record never carries indexes (a plan file may nest them).
  replace.SQL.pop_back();
  TableState nested = Table("t", {"id"});
  nested.Indexes["t_id"] = Index("t_id", "t", "id");
  replace.Desired = nested;
  ASSERT_FALSE(Apply({replace}));
  EXPECT_EQ(DatabaseObjects(), std::vector<std::string>{"table t"});
  auto stored = Stored();
  EXPECT_EQ(Resources(*stored), std::vector<std::string>{"postgres_table.t"});
  EXPECT_EQ(base::Value(*stored->Resources[0].Instances[0].Attributes), ToValue(Table("t", {"id"})));
}

TEST_F(ApplierTest, ColumnChangesEditTheirTablesRecord) {
  TableState t = Table("t", {"id"});
  DatabaseState desired;
  desired.Tables["t"] = t;
  ASSERT_FALSE(ApplyPlan(PlanFor(desired)));
  // A column update as the planner makes it (SQLite cannot alter a column's
  // type, so the statements here are harmless stand-ins).
  Change update;
  update.ID = "column_t.id_update";
  update.Type = kChangeUpdate;
  update.Resource = {kResourceColumn, "id", "", ".t.id", false};
  update.SQL = {"SELECT 1"};
  ColumnState wider = Column("id", "bigint", false, 1);
  update.Desired = DesiredColumn{"t", "", wider};
  ASSERT_FALSE(Apply({update}));
  auto stored = Stored();
  const auto& attrs = *Resource(*stored, "postgres_table.t").Instances.at(0).Attributes;
  t.Columns["id"] = wider;
  EXPECT_EQ(base::Value(attrs), ToValue(t));
  EXPECT_EQ(Resources(*stored), std::vector<std::string>{"postgres_table.t"});  // no column resource

  // A column of a table the state does not record is refused before it runs.
  update.Resource.Identifier = ".ghost.id";
  std::get<DesiredColumn>(*update.Desired).Table = "ghost";
  update.SQL = {"CREATE TABLE witness (x integer)"};
  const base::Error err = Apply({update});
  EXPECT_EQ(err.message(), "table ghost of column change column_t.id_update is not recorded in the state");
  EXPECT_EQ(DatabaseObjects(), std::vector<std::string>{"table t"});
}

TEST_F(ApplierTest, RecordsSurviveACrashBeforeFinish) {
  DatabaseState desired;
  for (const char* name : {"a", "b", "c"}) desired.Tables[name] = Table(name, {"id"});
  const Plan p = PlanFor(desired);
  ASSERT_FALSE(Apply(*p.Changes, /*finish=*/false));
  // The first change saved the document; the others are in the journal.
  EXPECT_TRUE(fs::exists(StatePath() + ".journal"));
  auto stored = Stored();  // a new backend instance, as the next run sees it
  ASSERT_TRUE(stored);
  EXPECT_EQ(Resources(*stored), (std::vector<std::string>{"postgres_table.a", "postgres_table.b",
                                                          "postgres_table.c"}));
  EXPECT_EQ(PlanFor(desired).Summary.TotalChanges, 0);
}

// One log of what the database and the state's storage were asked to do,
// in order.
using Events = std::vector<std::string>;

// The local backend seen through the plain backend interface, without its
// journal (as any backend that keeps none), logging saves.
class ForwardingBackend : public state::Backend {
 public:
  ForwardingBackend(state::backends::LocalBackend& inner, Events& events)
      : inner_(inner), events_(events) {}
  base::Error Configure(const base::Context& c, const base::Value::Map& s) override {
    return inner_.Configure(c, s);
  }
  base::Error Delete(const base::Context& c) override { return inner_.Delete(c); }
  base::Result<bool> Exists(const base::Context& c) override { return inner_.Exists(c); }
  base::Result<state::State> Load(const base::Context& c) override { return inner_.Load(c); }
  base::Error Lock(const base::Context& c, const state::LockInfo& i) override {
    return inner_.Lock(c, i);
  }
  base::Error Save(const base::Context& c, const state::State& s) override {
    events_.push_back("save");
    return inner_.Save(c, s);
  }
  std::string Type() const override { return inner_.Type(); }
  base::Error Unlock(const base::Context& c, const std::string& id) override {
    return inner_.Unlock(c, id);
  }
  base::Error Validate(const base::Context& c) override { return inner_.Validate(c); }

 protected:
  state::backends::LocalBackend& inner_;
  Events& events_;
};

TEST_F(ApplierTest, WithoutAJournalEachChangeIsSavedWholeAndTheSerialRisesOnce) {
  DatabaseState desired;
  desired.Tables["a"] = Table("a", {"id"});
  ASSERT_FALSE(ApplyPlan(PlanFor(desired)));
  ASSERT_EQ(Stored()->Serial, 1);
  for (const char* name : {"b", "c", "d"}) desired.Tables[name] = Table(name, {"id"});
  const Plan p = PlanFor(desired);
  Events saves;
  ForwardingBackend whole(*backend_, saves);
  auto applier = Applier::New(*started_.provider, whole, logger_, config_, Stored());
  ASSERT_TRUE(applier.ok()) << applier.error().message();
  (*applier)->Expect(*p.Changes);
  for (const auto& c : *p.Changes) {
    ASSERT_FALSE((*applier)->ApplyChange(kCtx, c));
    // Durable at once: a new reader sees the change without any Finish.
    EXPECT_EQ(Stored()->Resources.size(), (*applier)->State().Resources.size());
  }
  // One save for the three changes' intents, one per change.
  EXPECT_EQ(saves.size(), 4u);
  EXPECT_FALSE(fs::exists(StatePath() + ".journal"));
  ASSERT_FALSE((*applier)->Finish(kCtx));
  EXPECT_EQ(saves.size(), 4u);  // nothing was pending
  EXPECT_EQ(Stored()->Serial, 2);
}

// An executor that logs statements (the real plug-in cannot show their order
// next to the journal's).
class LoggingExecutor final : public NoExecProvider, public rpc::StatementExecutor {
 public:
  explicit LoggingExecutor(Events& events) : events_(events) {}
  base::Result<base::Value> ExecuteStatement(const base::Context&, std::string_view sql) override {
    events_.push_back(std::string(sql));
    return base::Value();
  }
  rpc::StatementExecutor* Statements() override { return this; }

 private:
  Events& events_;
};

// The local backend with its journal, logging journal calls ("intent a",
// "record a", "sync"); appends of records or of intents can be made to fail,
// as a full or failing disk would.
class LoggingJournalBackend final : public ForwardingBackend, public state::JournalingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  base::Error AppendJournal(const base::Context& c, const state::JournalEntry& e) override {
    const bool intent = e.Op == state::JournalEntry::Kind::Intent;
    const base::Value* name = intent ? e.Intent.Find("name") : nullptr;
    events_.push_back(intent ? "intent " + (name ? name->as_string() : std::string())
                             : "record " + e.Resource.Name);
    if (intent ? failIntent : failRecord) return base::Error::New("disk on fire");
    return inner_.AppendJournal(c, e);
  }
  state::JournalMark JournalEnd() const override { return inner_.JournalEnd(); }
  void StartJournalSync() override { inner_.StartJournalSync(); }
  base::Error SyncJournalTo(const base::Context& c, state::JournalMark upTo) override {
    events_.push_back("sync");
    return inner_.SyncJournalTo(c, upTo);
  }
  state::JournalingBackend* Journaling() override { return this; }

  bool failIntent = false;
  bool failRecord = false;
};

Change CreateTable(const std::string& name) {
  Change c;
  c.ID = name;
  c.Type = kChangeCreate;
  c.Resource.Type = kResourceTable;
  c.Resource.Name = name;
  c.SQL = {"CREATE " + name};
  c.Desired = Table(name, {"id"});
  return c;
}

TEST_F(ApplierTest, IntentsAreDurableBeforeTheirChangesRunAndEachChangeIsJournaled) {
  Events events;
  LoggingExecutor db(events);
  LoggingJournalBackend backend(*backend_, events);
  auto applier = Applier::New(db, backend, logger_, config_, std::nullopt);
  ASSERT_TRUE(applier.ok()) << applier.error().message();
  const std::vector<Change> first{CreateTable("a"), CreateTable("b"), CreateTable("c")};
  (*applier)->Expect(first);
  for (const auto& c : first) ASSERT_FALSE((*applier)->ApplyChange(kCtx, c));
  // The run's first save holds the intents of every expected change; then
  // one text per change, each recorded before the next change is sent.
  EXPECT_EQ(events, (Events{"save", "BEGIN;\nCREATE a\n;\nCOMMIT", "record a",
                            "BEGIN;\nCREATE b\n;\nCOMMIT", "record b",
                            "BEGIN;\nCREATE c\n;\nCOMMIT", "record c"}));
  EXPECT_TRUE(state::PendingIntents((*applier)->State()).empty());

  // Later changes' intents go to the journal, synced before the change runs.
  events.clear();
  const Change d = CreateTable("d");
  ASSERT_FALSE((*applier)->ApplyChange(kCtx, d));
  EXPECT_EQ(events, (Events{"intent d", "sync", "BEGIN;\nCREATE d\n;\nCOMMIT", "record d"}));

  // A change whose intent cannot be written does not run.
  events.clear();
  backend.failIntent = true;
  const Change e = CreateTable("e");
  EXPECT_EQ((*applier)->ApplyChange(kCtx, e).message(),
            "failed to record the intent of change e: disk on fire");
  EXPECT_EQ(events, Events{"intent e"});
  backend.failIntent = false;

  // A change applied to the database whose entry cannot be written is
  // reported as such, stays in the run's state, and Finish stores it with
  // the whole state.
  events.clear();
  backend.failRecord = true;
  const Change f = CreateTable("f");
  const base::Error err = (*applier)->ApplyChange(kCtx, f);
  EXPECT_EQ(err.message(),
            "change f was applied to the database but could not be recorded in the state: disk "
            "on fire");
  EXPECT_EQ(events, (Events{"intent f", "sync", "BEGIN;\nCREATE f\n;\nCOMMIT", "record f"}));
  events.clear();
  ASSERT_FALSE((*applier)->Finish(kCtx));
  EXPECT_EQ(events, Events{"save"});
  const auto stored = Stored();
  EXPECT_EQ(Resources(*stored),
            (std::vector<std::string>{"postgres_table.a", "postgres_table.b", "postgres_table.c",
                                      "postgres_table.d", "postgres_table.f"}));
  EXPECT_TRUE(state::PendingIntents(*stored).empty()) << "e's intent outlived the run";
}

// A statement executor of a test's own in front of the real plug-in, which
// answers everything else.
class OverRealPlugin : public UniversalProvider, public rpc::StatementExecutor {
 public:
  explicit OverRealPlugin(rpc::UniversalProvider& real) : real_(real) {}
  base::Result<std::string> CallFunction(const base::Context& c, std::string_view f,
                                         std::string_view in) override {
    return real_.CallFunction(c, f, in);
  }
  base::Error Close() override { return {}; }
  base::Error Configure(const base::Context&, const base::Value::Map&) override { return {}; }
  base::Result<std::optional<rpc::ProviderSchema>> Schema() override { return real_.Schema(); }
  rpc::StatementExecutor* Statements() override { return this; }

 protected:
  rpc::UniversalProvider& real_;
};

// The real plug-in behind an answer that can be lost: a statement text is
// run and then reported failed (the commit happened, its answer never came),
// or not run at all; ROLLBACK then fails as on a lost connection, so the
// applier cannot know the outcome.
class LostAnswerExecutor final : public OverRealPlugin {
 public:
  using OverRealPlugin::OverRealPlugin;
  base::Result<base::Value> ExecuteStatement(const base::Context& c, std::string_view sql) override {
    if (sql != "ROLLBACK" && runs) {
      auto done = real_.Statements()->ExecuteStatement(c, sql);
      if (!done.ok()) return done;
    }
    return base::Error::New("connection lost");
  }
  bool runs = true;
};

TEST_F(ApplierTest, InterruptedChangesAreSettledAgainstTheDatabase) {
  DatabaseState desired;
  desired.Tables["gone"] = Table("gone", {"id"});
  desired.Tables["kept"] = Table("kept", {"id", "n"});
  ASSERT_FALSE(ApplyPlan(PlanFor(desired)));

  // Three runs whose last change's outcome is unknown: a create that took
  // effect, a create that did not, a drop that took effect.
  LostAnswerExecutor lost(*started_.provider);
  auto unknownOutcome = [&](const DatabaseState& want, bool runs) {
    const Plan p = PlanFor(want);
    ASSERT_EQ(p.Changes->size(), 1u);
    lost.runs = runs;
    auto applier = Applier::New(lost, *backend_, logger_, config_, Stored());
    ASSERT_TRUE(applier.ok()) << applier.error().message();
    (*applier)->Expect(*p.Changes);
    EXPECT_EQ((*applier)->ApplyChange(kCtx, p.Changes->front()).message(),
              "failed to execute SQL statement: connection lost");
    ASSERT_FALSE((*applier)->Finish(kCtx));
  };
  DatabaseState made = desired;
  made.Tables["made"] = Table("made", {"id"});
  unknownOutcome(made, true);
  DatabaseState never = desired;
  never.Tables["never"] = Table("never", {"id"});
  unknownOutcome(never, false);
  DatabaseState dropped = desired;
  dropped.Tables.erase("gone");
  unknownOutcome(dropped, true);
  EXPECT_EQ(DatabaseObjects(), (std::vector<std::string>{"table kept", "table made"}));

  // The intents survive a save by another writer.
  state::State s = *Stored();
  ASSERT_EQ(state::PendingIntents(s).size(), 3u);
  s.Serial += 1;
  ASSERT_FALSE(NewBackend()->Save(kCtx, s));
  s = *Stored();
  ASSERT_EQ(state::PendingIntents(s).size(), 3u);

  // A database that cannot be asked settles nothing.
  NoExecProvider unreachable;
  auto failed = RecoverInterruptedChanges(kCtx, unreachable, *backend_, logger_, config_, s);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find(
                "(table made) against the database: unused"),
            std::string::npos)
      << failed.error().message();
  EXPECT_EQ(state::PendingIntents(*Stored()).size(), 3u);

  log_.str("");
  auto recovered = RecoverInterruptedChanges(kCtx, *started_.provider, *backend_, logger_, config_, s);
  ASSERT_TRUE(recovered.ok()) << recovered.error().message();
  EXPECT_TRUE(*recovered);
  const std::string log = log_.str();
  for (const char* line : {"Recovered interrupted change: table made was created (recorded in the state)",
                           "Recovered interrupted change: table never was not created (intent dropped)",
                           "Recovered interrupted change: table gone was dropped (recorded in the state)"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  const auto stored = Stored();
  EXPECT_TRUE(state::PendingIntents(*stored).empty());
  EXPECT_EQ(Resources(*stored), (std::vector<std::string>{"postgres_table.kept", "postgres_table.made"}));
  EXPECT_EQ(stored->Serial, s.Serial);
  made.Tables.erase("gone");
  EXPECT_EQ(PlanFor(made).Summary.TotalChanges, 0);
  // Nothing left: the next run has nothing to settle.
  auto again = RecoverInterruptedChanges(kCtx, *started_.provider, *backend_, logger_, config_, s);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

// The real plug-in's statement execution, counting the calls of each kind;
// a call running several transactions can lose its answer after the
// plug-in ran them, as on a lost connection.
class CountingExecutor final : public OverRealPlugin {
 public:
  using OverRealPlugin::OverRealPlugin;
  base::Result<base::Value> ExecuteStatement(const base::Context& c, std::string_view sql) override {
    ++statements;
    return real_.Statements()->ExecuteStatement(c, sql);
  }
  base::Result<std::optional<rpc::TransactionsRun>> ExecuteTransactions(
      const base::Context& c, const std::vector<std::string>& texts) override {
    calls.push_back(texts.size());
    auto run = real_.Statements()->ExecuteTransactions(c, texts);
    if (loseAnswer && run.ok()) return base::Error::New("connection lost");
    return run;
  }

  std::vector<std::size_t> calls;  // the number of texts of each transactions call
  int statements = 0;
  bool loseAnswer = false;
};

Change NewTable(const std::string& name, std::vector<std::string> sql = {}) {
  Change c = CreateTable(name);
  c.SQL = sql.empty() ? std::vector<std::string>{"CREATE TABLE " + name + " (id integer)"} : sql;
  return c;
}

// The changes that run in one call, the third failing in its second
// statement.
std::vector<Change> ThirdFails() {
  return {NewTable("a"), NewTable("b"),
          NewTable("c", {"CREATE TABLE c (id integer)", "INSERT INTO missing VALUES (1)"}),
          NewTable("d")};
}

TEST_F(ApplierTest, AFailingChangeStopsTheCallWithTheSameOutcomeAsOneCallPerChange) {
  struct Case {
    std::string plugin;
    std::vector<std::size_t> calls;  // transactions calls the applier made
    int statements;                  // single statements it sent
  };
  for (const Case& c : {Case{rpc::testing::SQLitePlugin(), {4}, 0},
                        // Without the function: a, b, c and c's ROLLBACK.
                        Case{rpc::testing::ExecOnlyPlugin(), {4}, 4}}) {
    SCOPED_TRACE(c.plugin);
    fs::remove(DbPath());
    fs::remove(StatePath());
    log_.str("");
    auto started = rpc::testing::StartProvider(rpc::testing::ProviderConfig(c.plugin));
    ASSERT_TRUE(started.provider);
    ASSERT_FALSE(started.provider->Configure(kCtx, {{"database", base::Value(DbPath())}}));
    CountingExecutor db(*started.provider);
    auto applier = Applier::New(db, *backend_, logger_, config_, Stored());
    ASSERT_TRUE(applier.ok()) << applier.error().message();
    const std::vector<Change> changes = ThirdFails();
    (*applier)->Expect(changes);
    std::vector<std::string> outcomes;
    for (const auto& change : changes) {
      const base::Error err = (*applier)->ApplyChange(kCtx, change);
      outcomes.push_back(change.ID + ": " + (err ? err.message() : "applied"));
      if (err) break;
    }
    ASSERT_FALSE((*applier)->Finish(kCtx));
    EXPECT_EQ(outcomes, (std::vector<std::string>{
                            "a: applied", "b: applied",
                            "c: failed to execute SQL statement: no such table: missing"}));
    EXPECT_EQ(db.calls, c.calls);
    EXPECT_EQ(db.statements, c.statements);
    // One failure logged, naming c; c's table went with its transaction and
    // d never ran.
    const std::string log = log_.str();
    EXPECT_EQ(log.find("Failed to execute statement"), log.rfind("Failed to execute statement"));
    EXPECT_NE(log.find("\"change_id\":\"c\""), std::string::npos) << log;
    EXPECT_EQ(DatabaseObjects(), (std::vector<std::string>{"table a", "table b"}));
    const auto stored = Stored();
    ASSERT_TRUE(stored);
    EXPECT_EQ(Resources(*stored),
              (std::vector<std::string>{"postgres_table.a", "postgres_table.b"}));
    EXPECT_TRUE(state::PendingIntents(*stored).empty());
  }
}

TEST_F(ApplierTest, ChangesOfACallLeftUnrecordedAreRecordedByFinish) {
  // b's record cannot be written and the run stops there; c ran in the
  // same call as a and b, so Finish records it.
  Events events;
  LoggingJournalBackend backend(*backend_, events);
  auto applier = Applier::New(*started_.provider, backend, logger_, config_, std::nullopt);
  ASSERT_TRUE(applier.ok()) << applier.error().message();
  const std::vector<Change> changes{NewTable("a"), NewTable("b"), NewTable("c")};
  (*applier)->Expect(changes);
  ASSERT_FALSE((*applier)->ApplyChange(kCtx, changes[0]));
  backend.failRecord = true;
  EXPECT_EQ((*applier)->ApplyChange(kCtx, changes[1]).message(),
            "change b was applied to the database but could not be recorded in the state: disk "
            "on fire");
  ASSERT_FALSE((*applier)->Finish(kCtx));
  EXPECT_EQ(DatabaseObjects(), (std::vector<std::string>{"table a", "table b", "table c"}));
  const auto stored = Stored();
  EXPECT_EQ(Resources(*stored), (std::vector<std::string>{"postgres_table.a", "postgres_table.b",
                                                          "postgres_table.c"}));
  EXPECT_TRUE(state::PendingIntents(*stored).empty());
}

TEST_F(ApplierTest, ACallWhoseAnswerIsLostLeavesEveryIntentOfItForTheNextRun) {
  CountingExecutor db(*started_.provider);
  db.loseAnswer = true;
  auto applier = Applier::New(db, *backend_, logger_, config_, std::nullopt);
  ASSERT_TRUE(applier.ok()) << applier.error().message();
  const std::vector<Change> changes = ThirdFails();
  (*applier)->Expect(changes);
  EXPECT_EQ((*applier)->ApplyChange(kCtx, changes[0]).message(),
            "failed to execute SQL statement: connection lost");
  ASSERT_FALSE((*applier)->Finish(kCtx));
  auto stored = Stored();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Resources.empty());
  EXPECT_EQ(state::PendingIntents(*stored).size(), 4u);
  // The next run finds a and b made, c and d not.
  auto settled = RecoverInterruptedChanges(kCtx, *started_.provider, *backend_, logger_, config_,
                                           *stored);
  ASSERT_TRUE(settled.ok()) << settled.error().message();
  EXPECT_TRUE(*settled);
  stored = Stored();
  EXPECT_EQ(Resources(*stored), (std::vector<std::string>{"postgres_table.a", "postgres_table.b"}));
  EXPECT_TRUE(state::PendingIntents(*stored).empty());
}

TEST(ApplierCrashTest, AKilledRunLeavesEveryFinishedChangeRecorded) {
  quodra::testing::TempDir dir;
  const std::string path = dir / "quodra.qdstate";
  auto newBackend = [&] {
    auto b = state::backends::NewLocalBackend();
    EXPECT_FALSE(b->Configure(kCtx, {{"path", base::Value(path)}}));
    return b;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The run: three changes, then killed before Finish.
    Events events;
    LoggingExecutor db(events);
    auto backend = newBackend();
    std::ostringstream sink;
    log::RunLogger logger(&sink);
    auto applier = Applier::New(db, *backend, logger, ApplierConfig{}, std::nullopt);
    if (!applier.ok()) ::_exit(2);
    for (const char* name : {"a", "b", "c"}) {
      Change c;
      c.ID = name;
      c.Type = kChangeCreate;
      c.Resource.Type = kResourceTable;
      c.Resource.Name = name;
      c.SQL = {"CREATE"};
      c.Desired = Table(name, {"id"});
      if ((*applier)->ApplyChange(kCtx, c)) ::_exit(3);
    }
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  auto loaded = newBackend()->Load(kCtx);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  std::vector<std::string> names;
  for (const auto& r : loaded->Resources) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(loaded->Serial, 1);
}

TEST_F(ApplierTest, NewRefusesProvidersWithoutExecutionAndStatesOfAnotherDatabase) {
  NoExecProvider noExec;
  auto refused = Applier::New(noExec, *backend_, logger_, config_, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "provider does not support ExecuteStatement method");

  state::State other;
  other.Serial = 3;
  BindTarget(other, SQLiteTarget("/elsewhere.db"));
  refused = Applier::New(*started_.provider, *backend_, logger_, config_, other);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("the state belongs to another database"),
            std::string::npos);
}

Change Made(const std::string& type, const std::string& resource, bool desired = true) {
  Change c;
  c.ID = "c1";
  c.Type = type;
  c.Resource.Type = resource;
  c.Resource.Name = "x";
  if (desired) c.Validation.Metadata[kDesiredKey] = base::Value(base::Value::Map{});
  return c;
}

Change WithDesired(Change c, base::Value desired) {
  c.Validation.Metadata[kDesiredKey] = std::move(desired);
  return c;
}

Change WithIdentifier(Change c, std::string identifier) {
  c.Resource.Identifier = std::move(identifier);
  return c;
}

TEST(CheckApplicableTest, RefusesWhatApplyCannotRunOrRecord) {
  // Each desired object as a plan file holds it.
  const base::Value column(base::Value::Map{{"table", base::Value("t")},
                                            {"column", ToValue(Column("x", "int"))}});
  const base::Value noColumn(base::Value::Map{{"table", base::Value("t")}});
  struct Case {
    Change change;
    std::string error;  // empty: accepted; otherwise the start of the message
  };
  const std::vector<Case> cases = {
      {Made(kChangeCreate, kResourceTable), ""},
      {WithDesired(Made(kChangeUpdate, kResourceColumn), column), ""},
      {WithIdentifier(Made(kChangeDelete, kResourceColumn, false), "public.t.x"), ""},
      {Made(kChangeUpdate, kResourceColumn), "invalid desired object of change c1: no table name"},
      {WithDesired(Made(kChangeCreate, kResourceColumn), noColumn),
       "invalid desired object of change c1: no column"},
      {WithDesired(Made(kChangeCreate, kResourceView), base::Value("v")),
       "invalid desired object of change c1: not an object"},
      {WithIdentifier(Made(kChangeDelete, kResourceColumn, false), "x"),
       "change c1 does not name the table of column x"},
      {WithDesired(Made(kChangeCreate, kResourceTable),
                   base::Value(base::Value::Map{{"columns", base::Value("oops")}})),
       "invalid desired object of change c1: "},
      {Made(kChangeCreate, kResourceView), ""},
      {Made(kChangeCreate, kResourceIndex), ""},
      {Made(kChangeDelete, kResourceIndex, false), ""},
      {Made(kChangeRename, kResourceTable), "unknown change type: RENAME"},
      {Made("", kResourceTable), "unknown change type: "},
      {Made(kChangeCreate, "quodra_role"), "governance change c1 (quodra_role x) is not supported"},
      {Made(kChangeCreate, kResourceMaterializedView),
       "change c1 (MATERIALIZED_VIEW x) is not supported"},
      {Made(kChangeCreate, kResourceFunction), "change c1 (FUNCTION x) is not supported"},
      {Made(kChangeCreate, kResourceTable, false), "change c1 (TABLE x) carries no desired object"},
  };
  for (const auto& c : cases) {
    Plan p;
    // A RENAME after an applicable change still fails the whole plan.
    p.Changes = std::vector<Change>{Made(kChangeCreate, kResourceTable), c.change};
    // As apply sees it: read from the plan file.
    auto read = DecodePlan(EncodePlan(p));
    ASSERT_TRUE(read.ok()) << read.error().message();
    const base::Error err = CheckApplicable(*read);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.change.Type << " " << c.change.Resource.Type << ": " << err.message();
    } else {
      EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << err.message();
    }
  }
  EXPECT_FALSE(CheckApplicable(Plan{}));
  Plan rename;
  rename.Changes = std::vector<Change>{Made(kChangeRename, kResourceTable)};
  EXPECT_EQ(CheckApplicable(rename).message(), "unknown change type: RENAME");
}

TEST(CheckPlanFreshTest, AcceptsOnlyAPlanOfTheStoredSerialAndLineage) {
  auto planOf = [](base::Value lineage, base::Value serial) {
    Plan p;
    if (!lineage.is_null()) p.Metadata["state_lineage"] = lineage;
    if (!serial.is_null()) p.Metadata["state_serial"] = serial;
    return p;
  };
  state::State stored;
  stored.Lineage = "L";
  stored.Serial = 4;
  struct Case {
    Plan plan;
    std::optional<state::State> stored;
    bool fresh;
  };
  const std::vector<Case> cases = {
      {planOf("L", 4), stored, true},
      {planOf("L", 3), stored, false},
      {planOf("M", 4), stored, false},
      {planOf("quodra-1", 0), std::nullopt, true},  // planned with no state, none stored
      {planOf("quodra-1", 0), stored, false},       // a state appeared since
      {planOf("L", 4), std::nullopt, false},        // the state was removed since
      {planOf(base::Value(), 4), stored, false},    // no record of the state
      {planOf("L", base::Value()), stored, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const base::Error err = CheckPlanFresh(cases[i].plan, cases[i].stored);
    EXPECT_EQ(!err, cases[i].fresh) << "case " << i << ": " << err.message();
    if (err) {
      EXPECT_NE(err.message().find("run plan again"), std::string::npos) << err.message();
    }
  }
}

TEST(GovernanceTypesTest, TheTenTypesExactly) {
  for (const char* t : {"quodra_data_object", "quodra_data_object_implementation",
                        "quodra_permission_set", "quodra_encryption_policy", "quodra_sync_job",
                        "quodra_classification", "quodra_permission", "quodra_role",
                        "quodra_service_account", "quodra_identity_provider"}) {
    EXPECT_TRUE(IsGovernanceResourceType(t)) << t;
  }
  for (const char* t : {"quodra_roles", "Quodra_role", "postgres_table", "TABLE", ""}) {
    EXPECT_FALSE(IsGovernanceResourceType(t)) << t;
  }
}

}  // namespace
}  // namespace quodra::plan
