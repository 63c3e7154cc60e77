/*
 * Tests the state-aware planner from start to finish against a real local state file in a per-test
 * temporary directory. The fixture wires four things into each planner: a local backend behind a
 * DefaultManager, a RecordingPlugin standing in for the database provider, a JsonStateLoader that
 * reads desired.json, and a RunLogger that writes into log_. A test usually writes desired state
 * with WriteDesired and may seed stored state with Store. It then calls PlanWithState,
 * RefreshState or ImportResource and checks the plan, the log text, the provider calls, and the
 * serial the backend holds afterwards. OrderChanges and ProviderAdapter are also checked on their
 * own, without the fixture.
 */
#include "plan/state_aware_planner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/file.h"
#include "plan/plan_json.h"
#include "plan/recorded_objects.h"
#include "state/backends/local_backend.h"
#include "state/state_json.h"
#include "test_records.h"

namespace quodra::plan {
namespace {

// Background context passed to every planner, backend and adapter call in this file; nothing here
// cancels it.
const base::Context kCtx = base::Context::Background();

// A plug-in stand-in: answers Schema with a fixed name (or fails) and
// CallFunction from a table of replies, recording every call.
class RecordingPlugin final : public UniversalProvider {
 public:
  // One CallFunction invocation. Both parts are copied into owned strings so they outlive the
  // string_views the caller passed.
  struct Call {
    std::string function, input;
  };

  // The call is recorded before the lookup, so calls with no reply show up in calls too. A
  // function missing from replies fails with exactly "no such function", and tests match that text
  // after the planner or adapter has wrapped it.
  base::Result<std::string> CallFunction(const base::Context&, std::string_view function,
                                         std::string_view input) override {
    calls.push_back({std::string(function), std::string(input)});
    auto it = replies.find(std::string(function));
    if (it == replies.end()) return base::Error::New("no such function");
    return it->second;
  }
  base::Error Close() override { return {}; }
  // Each configuration map is appended in arrival order, so a test can see what the adapter turned
  // a non-map value into.
  base::Error Configure(const base::Context&, const base::Value::Map& config) override {
    configured.push_back(config);
    return {};
  }
  // "postgres" is the name that shows up as Plan::Provider and as an imported resource's Provider.
  // With schemaFails set, the planner names the provider "unknown" instead.
  base::Result<std::optional<rpc::ProviderSchema>> Schema() override {
    if (schemaFails) return base::Error::New("schema unavailable");
    rpc::ProviderSchema s;
    s.Name = "postgres";
    return std::optional<rpc::ProviderSchema>(s);
  }

  std::vector<Call> calls;
  // Replies keyed by function name. The tests fill in "query", "Import", "exec" and "ping" as
  // needed, and an empty table makes every call fail.
  std::map<std::string, std::string> replies;
  std::vector<base::Value::Map> configured;
  bool schemaFails = false;
};

// Builds a stored resource with a single instance at schema version 1. A non-map attributes value
// such as base::Value() leaves Attributes unset, which is how an attribute-less record is stored.
// The tests vary pattern ("create", "", "discover") and the managed flag to show which stored
// records the planner is willing to delete.
state::ResourceState Recorded(const std::string& type, const std::string& name,
                              base::Value attributes, const std::string& pattern = "create",
                              bool managed = false) {
  state::ResourceState r;
  r.Type = type;
  r.Name = name;
  r.Pattern = pattern;
  r.QuodraManaged = managed;
  state::ResourceInstance i;
  i.SchemaVersion = 1;
  if (attributes.is_map()) i.Attributes = attributes.as_map();
  r.Instances.push_back(i);
  return r;
}

class StateAwarePlannerTest : public ::testing::Test {
 protected:
  // The directory name joins the process id and the test name, so parallel processes and separate
  // tests never share a state file. remove_all first clears anything left by an earlier aborted
  // run. The backend must be configured with the state path before the manager is built over it.
  StateAwarePlannerTest() {
    dir_ = std::filesystem::temp_directory_path() /
           ("quodra-plan-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    backend_ = state::backends::NewLocalBackend();
    EXPECT_FALSE(backend_->Configure(kCtx, {{"path", StatePath()}}));
    manager_ = std::make_unique<state::DefaultManager>(backend_);
  }
  // Removes the state file and desired.json together with the directory.
  ~StateAwarePlannerTest() override { std::filesystem::remove_all(dir_); }

  std::string StatePath() const { return (dir_ / "quodra.qdstate").string(); }
  std::string ConfigPath() const { return (dir_ / "desired.json").string(); }

  // Writes desired state as JSON to desired.json, which JsonStateLoader reads either by path or,
  // given the directory, through LoadDirectory.
  void WriteDesired(const DatabaseState& desired) {
    ASSERT_FALSE(base::WriteFileAtomic(ConfigPath(), EncodeDatabaseState(desired)));
  }
  // Saves with serial 7 and lineage "lineage-1". Later checks compare the loaded serial with 7 to
  // tell whether a call saved anything, e.g. 8 after one refresh and 9 after two imports.
  void Store(std::vector<state::ResourceState> resources, base::Value::Map metadata = {}) {
    state::State s;
    s.Version = 1;
    s.Serial = 7;
    s.Lineage = "lineage-1";
    s.Resources = std::move(resources);
    s.Metadata = std::move(metadata);
    ASSERT_FALSE(backend_->Save(kCtx, s));
  }
  // Each call builds a fresh planner over the same fixture members, so calls recorded by plugin_
  // and lines written to log_ accumulate across planners within a test.
  StateAwarePlanner Planner() { return StateAwarePlanner(plugin_, *manager_, logger_, loader_); }
  // Plans with default options. On failure the test is marked failed with the error text, and an
  // empty Plan is returned so the remaining expectations still run.
  Plan PlanOK(StateAwarePlanner planner) {
    auto p = planner.PlanWithState(kCtx, ConfigPath(), PlanOptions{});
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? std::move(p).value() : Plan{};
  }
  // Renders each change as "TYPE resourceType name", e.g. "CREATE TABLE users". A plan whose
  // Changes is unset gives an empty list.
  static std::vector<std::string> Summary(const Plan& p) {
    std::vector<std::string> out;
    for (const auto& c : p.Changes.value_or(std::vector<Change>{})) {
      out.push_back(c.Type + " " + c.Resource.Type + " " + c.Resource.Name);
    }
    return out;
  }

  std::filesystem::path dir_;
  std::shared_ptr<state::backends::LocalBackend> backend_;
  std::unique_ptr<state::DefaultManager> manager_;
  RecordingPlugin plugin_;
  JsonStateLoader loader_;
  std::ostringstream log_;
  // The run logger writes structured lines into log_. Tests search that text for fragments such as
  // "\"resource\":\"postgres_table.imported\"".
  log::RunLogger logger_{&log_};
};

// With no state file, every desired object becomes a CREATE and the metadata describes a fresh
// state: version 1, serial 0, and a lineage of "quodra-" followed by Unix seconds. Planning must
// not create the state file.
TEST_F(StateAwarePlannerTest, WithoutStoredStatePlansEverythingAndWritesNothing) {
  DatabaseState desired;
  desired.Tables["users"].Name = "users";
  desired.Views["v"] = ViewState{"v", "", "SELECT 1", "", true};
  WriteDesired(desired);
  // Taken before planning, so the seconds in the new lineage cannot be smaller.
  const auto before = base::Time::Now().unixSeconds;
  const Plan p = PlanOK(Planner());
  EXPECT_EQ(Summary(p), (Strings{"CREATE TABLE users", "CREATE VIEW v"}));
  EXPECT_EQ(p.Provider, "postgres");
  EXPECT_EQ(p.Metadata.at("state_version"), base::Value(1));
  EXPECT_EQ(p.Metadata.at("state_serial"), base::Value(0));
  const std::string lineage = p.Metadata.at("state_lineage").as_string();
  // Prefix check: rfind from position 0 returns 0 only when the string starts with "quodra-". The
  // seven characters of that prefix are skipped on the next line.
  ASSERT_EQ(lineage.rfind("quodra-", 0), 0u);
  EXPECT_GE(std::stoll(lineage.substr(7)), before);
  EXPECT_EQ(p.Metadata.at("drift_detected"), base::Value(false));
  EXPECT_EQ(p.Metadata.at("planned_changes"), base::Value(2));
  EXPECT_EQ(p.Metadata.at("total_changes"), base::Value(2));
  EXPECT_EQ(p.Metadata.at(kMetadataConfigPath), base::Value(ConfigPath()));
  // No target was set, so the plan carries no provider-type entry.
  EXPECT_EQ(p.Metadata.count(kMetadataProviderType), 0u);
  EXPECT_FALSE(p.Warnings.has_value());
  EXPECT_FALSE(std::filesystem::exists(StatePath()));
  EXPECT_NE(log_.str().find("No existing state found or error loading state"), std::string::npos);
  EXPECT_NE(log_.str().find("No existing state found, starting fresh"), std::string::npos);
  // Every change carries the object it brings about.
  for (const auto& c : *p.Changes) EXPECT_TRUE(c.Desired.has_value()) << c.ID;
}

// Nothing desired and nothing stored still gives a Changes vector that is present but empty, not
// unset.
TEST_F(StateAwarePlannerTest, EmptyDesiredAndCurrentGiveAnEmptyPlan) {
  WriteDesired({});
  const Plan p = PlanOK(Planner());
  EXPECT_TRUE(p.Changes.has_value() && p.Changes->empty());
  EXPECT_EQ(p.Summary.TotalChanges, 0);
  EXPECT_EQ(p.Metadata.at("total_changes"), base::Value(0));
  EXPECT_FALSE(p.Warnings.has_value());
}

// The stored state holds a table kept by the desired state, records to be dropped (orders, report,
// orders_id), a discovered table and an attribute-less data object. Only the recorded objects
// absent from the desired state are deleted. The discovered table and the data object produce no
// change.
TEST_F(StateAwarePlannerTest, StoredObjectsAreTheCurrentState) {
  TableState users;
  users.Name = "users";
  users.Columns["id"] = Column("id", "integer");
  TableState orders = users;
  orders.Name = "orders";
  TableState imported = users;
  imported.Name = "imported";
  ViewState report{"report", "", "SELECT * FROM orders", "", true};
  IndexState idx;
  idx.Name = "orders_id";
  idx.Table = "orders";
  idx.Columns = {"id"};
  Store({Recorded(kTableResourceType, "users", ToValue(users)),
         Recorded(kTableResourceType, "orders", ToValue(orders), "", /*managed=*/true),
         Recorded(kViewResourceType, "report", ToValue(report)),
         Recorded(kIndexResourceType, "orders_id", ToValue(idx)),
         Recorded(kTableResourceType, "imported", ToValue(imported), "discover"),
         Recorded("quodra_data_object", "pii", base::Value())});

  DatabaseState desired;
  desired.Tables["users"] = users;
  // The only desired difference: a non-nullable email column at position 2, which becomes the
  // single CREATE.
  desired.Tables["users"].Columns["email"] = Column("email", "text", true, 2);
  WriteDesired(desired);
  const Plan p = PlanOK(Planner());
  // Only the differences; deletes run dependants first.
  EXPECT_EQ(Summary(p), (Strings{"CREATE COLUMN email", "DELETE INDEX orders_id",
                                 "DELETE VIEW report", "DELETE TABLE orders"}));
  // The DELETE of orders, fourth in the ordered list, names report, the view whose definition
  // selects from orders, as its dependency.
  EXPECT_EQ((*p.Changes)[3].Dependencies, Strings{"report"});
  EXPECT_EQ(p.Metadata.at("state_serial"), base::Value(7));
  EXPECT_EQ(p.Metadata.at("state_lineage"), base::Value("lineage-1"));
  // The discovered table is never dropped, and the skip is reported.
  EXPECT_NE(log_.str().find("\"resource\":\"postgres_table.imported\""), std::string::npos)
      << log_.str();
}

// A stored table whose columns entry is a string cannot be decoded. The whole plan fails, and the
// message chain names the resource as type.name.
TEST_F(StateAwarePlannerTest, UndecodableRecordedResourceFailsThePlan) {
  Store({Recorded(kTableResourceType, "users",
                  base::Value(base::Value::Map{{"columns", base::Value("not a map")}}))});
  WriteDesired({});
  auto p = Planner().PlanWithState(kCtx, ConfigPath(), {});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message().rfind("failed to get actual database state: failed to read "
                                      "recorded resource postgres_table.users: ",
                                      0),
            0u)
      << p.error().message();
}

// A truncated JSON document in the state file fails at the load step.
TEST_F(StateAwarePlannerTest, CorruptStateFileFailsThePlan) {
  ASSERT_FALSE(base::WriteFileAtomic(StatePath(), "{\"version\": "));
  WriteDesired({});
  auto p = Planner().PlanWithState(kCtx, ConfigPath(), {});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message().rfind("failed to load state: ", 0), 0u) << p.error().message();
}

// BindTarget is applied to a scratch State only to produce the metadata that Store then saves. A
// planner given the same target plans and records the provider type. One naming another host is
// refused with both targets spelled out.
TEST_F(StateAwarePlannerTest, StateIsBoundToItsTarget) {
  DatabaseTarget recorded = PostgresTarget("db1", 5432, "app");
  state::State s;
  BindTarget(s, recorded);
  Store({}, s.Metadata);
  WriteDesired({});

  StateAwarePlanner same = Planner();
  same.SetTarget(recorded);
  const Plan p = PlanOK(std::move(same));
  EXPECT_EQ(p.Metadata.at(kMetadataProviderType), base::Value("postgres"));

  StateAwarePlanner other = Planner();
  other.SetTarget(PostgresTarget("db2", 5432, "app"));
  auto refused = other.PlanWithState(kCtx, ConfigPath(), {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "the state belongs to another database: it records provider \"postgres\", host "
            "\"db1\", port 5432, database \"app\", but the configuration names provider "
            "\"postgres\", host \"db2\", port 5432, database \"app\"");
}

// A view without a definition fails validation of the desired state. A path that does not exist
// fails earlier, when the path is stat'ed.
TEST_F(StateAwarePlannerTest, InvalidDesiredStateFailsThePlan) {
  DatabaseState desired;
  desired.Views["v"].Name = "v";
  WriteDesired(desired);
  auto p = Planner().PlanWithState(kCtx, ConfigPath(), {});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(),
            "failed to load desired state: invalid configuration: view v has no definition");

  auto missing = Planner().PlanWithState(kCtx, (dir_ / "nope.qd").string(), {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind(
                "failed to load desired state: failed to stat config path: ", 0),
            0u);
}

// Given a directory rather than a file, the planner uses LoadDirectory, which here reads
// desired.json inside it.
TEST_F(StateAwarePlannerTest, DirectoriesGoThroughTheDirectoryLoader) {
  DatabaseState desired;
  desired.Tables["t"].Name = "t";
  WriteDesired(desired);
  auto p = Planner().PlanWithState(kCtx, dir_.string(), {});
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(Summary(*p), Strings{"CREATE TABLE t"});
}

TEST_F(StateAwarePlannerTest, FailingSchemaNamesTheProviderUnknown) {
  plugin_.schemaFails = true;
  WriteDesired({});
  EXPECT_EQ(PlanOK(Planner()).Provider, "unknown");
}

// OrderChanges puts creates first, then updates and renames, then deletes grouped by object kind.
TEST(OrderChangesTest, CreatesThenUpdatesThenDeletesByDependency) {
  auto make = [](std::string type, std::string resource, std::string name) {
    Change c;
    c.Type = std::move(type);
    c.Resource.Type = std::move(resource);
    c.Resource.Name = std::move(name);
    return c;
  };
  std::vector<Change> joined = {
      make("DELETE", "TABLE", "a"),
      make("UPDATE", "TABLE", "b"),
      make("CREATE", "TABLE", "c"),
      make("RENAME", "TABLE", "d"),
      make("UPDATE", "VIEW", "e"),
      make("DELETE", "VIEW", "f"),
      make("DELETE", "INDEX", "g"),
      make("DELETE", "COLUMN", "h"),
      make("DELETE", "MATERIALIZED_VIEW", "i"),
      make("MOVE", "TABLE", "j"),
      make("DELETE", "INDEX", "k"),
  };
  std::vector<std::string> names;
  for (const auto& c : OrderChanges(joined)) names.push_back(c.Resource.Name);
  // Traced on the input: c is the only CREATE; b, d and e follow in input order as UPDATE or
  // RENAME; the deletes run indexes g and k, then materialized view i, view f, table a, and
  // finally column h. The MOVE change j does not appear in the result.
  EXPECT_EQ(names, (Strings{"c", "b", "d", "e", "g", "k", "i", "f", "a", "h"}));
}

// Without a state file the refresh fails at loading. With a stored table but no "query" reply,
// reading the database fails and the serial stays at 7.
TEST_F(StateAwarePlannerTest, RefreshRaisesTheSerial) {
  auto missing = Planner().RefreshState(kCtx);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.message().rfind("failed to load current state: failed to load state: ", 0), 0u);

  state::ResourceState r = Recorded(kTableResourceType, "t", base::Value(base::Value::Map{}));
  Store({r});
  // The refresh reads the database; when it cannot, nothing is saved.
  const base::Error unreachable = Planner().RefreshState(kCtx);
  EXPECT_EQ(unreachable.message(), "failed to read postgres_table.t from the database: no such function");
  EXPECT_EQ(backend_->Load(kCtx)->Serial, 7);

  // A recorded table the database lacks is named; the state is saved as it was.
  plugin_.replies["query"] = R"({"columns":["x"],"rows":[]})";
  ASSERT_FALSE(Planner().RefreshState(kCtx));
  ASSERT_FALSE(plugin_.calls.empty());
  // The lookup query carries the recorded table name as an E'' string literal.
  EXPECT_NE(plugin_.calls.back().input.find("c.relname = E't'"), std::string::npos)
      << plugin_.calls.back().input;
  EXPECT_NE(log_.str().find(R"("level":"WARN","msg":"Recorded object not found in the database","resource":"postgres_table.t")"),
            std::string::npos)
      << log_.str();
  EXPECT_NE(log_.str().find(R"("checked_in_database":1,"missing_in_database":1)"), std::string::npos)
      << log_.str();
  auto s = backend_->Load(kCtx);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Serial, 8);
  ASSERT_EQ(s->Resources.size(), 1u);
  EXPECT_EQ(s->Resources[0].Name, "t");
}

TEST_F(StateAwarePlannerTest, ImportReplies) {
  struct Case {
    std::string reply;
    std::string error;  // empty: success
  };
  // The first reply reports failure, the second reports success but carries no result, and the
  // third is not JSON. Only the stable prefix of the third message is fixed, since the rest comes
  // from the JSON parser.
  const Case cases[] = {
      {R"({"success": false, "error": "not found"})",
       "failed to import resource from database: import operation failed: not found"},
      {R"({"success": true})",
       "failed to import resource from database: import succeeded but no result data returned"},
      {"<html>", "failed to import resource from database: failed to unmarshal import response: "},
  };
  Store({});
  for (const auto& tc : cases) {
    plugin_.replies["Import"] = tc.reply;
    base::Error err = Planner().ImportResource(kCtx, "postgres_table", "users", "public.users");
    ASSERT_TRUE(err) << tc.reply;
    // Prefix match: rfind from position 0 returns 0 only when the message starts with the expected
    // text.
    EXPECT_EQ(err.message().rfind(tc.error, 0), 0u) << err.message();
  }
  // The last request sent, from the third failed import. It carries the resource type, the id and
  // the fixed options.
  EXPECT_EQ(plugin_.calls.back().input,
            R"({"options":{"resolve_dependencies":true,"verify_state":true},)"
            R"("resource_id":"public.users","resource_type":"postgres_table"})");
  EXPECT_EQ(backend_->Load(kCtx)->Serial, 7) << "a failed import saves nothing";

  // A successful reply. Its state map supplies the attributes, and its "id" of "from-state" wins
  // over resource_id "rid". The "config" entry is not copied and the unknown top-level key is
  // ignored.
  plugin_.replies["Import"] = R"({"success": true, "import_result": {
      "resource_type": "postgres_table", "resource_id": "rid", "resource_name": "users",
      "state": {"id": "from-state", "rows": 3}, "config": {}, "dependencies": ["a"],
      "warnings": ["w1"], "unknown": 1}})";
  ASSERT_FALSE(Planner().ImportResource(kCtx, "postgres_table", "users", "public.users"));
  // Importing the same resource twice saves twice: serial 7 becomes 9, and the state holds two
  // entries.
  ASSERT_FALSE(Planner().ImportResource(kCtx, "postgres_table", "users", "public.users"));
  auto s = backend_->Load(kCtx);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Serial, 9);
  ASSERT_EQ(s->Resources.size(), 2u);
  const state::ResourceState& r = s->Resources[0];
  EXPECT_EQ(r.Provider, "postgres");
  EXPECT_EQ(r.Mode, "managed");
  EXPECT_FALSE(r.QuodraManaged);
  EXPECT_EQ(r.Instances[0].Status, "created");
  const auto& attributes = *r.Instances[0].Attributes;
  EXPECT_EQ(attributes.at("id"), base::Value("from-state"));
  EXPECT_EQ(attributes.at("type"), base::Value("postgres_table"));
  EXPECT_EQ(attributes.at("rows"), base::Value(3));
  EXPECT_EQ(attributes.count("config"), 0u);
  EXPECT_EQ(attributes.at("dependencies"), base::Value(base::Value::List{base::Value("a")}));
  EXPECT_NE(log_.str().find("\"msg\":\"Import warning\",\"warning\":\"w1\""), std::string::npos)
      << log_.str();
  // An imported resource is not one this tool recorded: never planned for a drop.
  EXPECT_FALSE(IsRecorded(r));
}

// ProviderAdapter turns Exec, Ping and Query into CallFunction calls on "exec", "ping" and
// "query", with inputs {"sql":...}, "{}" and {"query":...}.
TEST(ProviderAdapterTest, CallsBecomeFunctions) {
  RecordingPlugin plugin;
  plugin.replies = {{"exec", R"({"rows_affected": 1})"},
                    {"query", R"({"columns": ["a"], "rows": [[1]]})"},
                    {"ping", "{}"}};
  ProviderAdapter adapter(plugin);
  EXPECT_EQ(adapter.Dialect(), "postgres");
  ASSERT_FALSE(adapter.Exec(kCtx, "SELECT '<a>' & 1"));
  ASSERT_FALSE(adapter.Ping(kCtx));
  auto rows = adapter.Query(kCtx, "SELECT 1");
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE((*rows)->Columns()->empty());
  EXPECT_FALSE((*rows)->Next());
  ASSERT_EQ(plugin.calls.size(), 3u);
  EXPECT_EQ(plugin.calls[0].input, R"({"sql":"SELECT '\u003ca\u003e' \u0026 1"})");
  EXPECT_EQ(plugin.calls[1].function, "ping");
  EXPECT_EQ(plugin.calls[1].input, "{}");
  EXPECT_EQ(plugin.calls[2].input, R"({"query":"SELECT 1"})");

  // With no replies left, provider errors come back through Exec with their text unchanged.
  plugin.replies.clear();
  EXPECT_EQ(adapter.Exec(kCtx, "x").message(), "no such function");
  EXPECT_FALSE(adapter.Query(kCtx, "x").ok());

  // A non-map configuration reaches Configure as an empty map, and a map is passed through with
  // its keys.
  ASSERT_FALSE(adapter.Initialize(kCtx, base::Value("not a map")));
  ASSERT_FALSE(adapter.Initialize(kCtx, base::Value(base::Value::Map{{"host", base::Value("h")}})));
  ASSERT_EQ(plugin.configured.size(), 2u);
  EXPECT_TRUE(plugin.configured[0].empty());
  EXPECT_EQ(plugin.configured[1].at("host"), base::Value("h"));

  auto parser = adapter.DialectParser();
  ASSERT_NE(parser, nullptr);
  // Given a single token from position 3, the parser reports success and leaves the next position
  // at 3.
  const auto parsed = parser->ParseStatement({base::Value("SELECT")}, 3);
  EXPECT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.next, 3);
  EXPECT_FALSE(parser->CanParseStatement(base::Value("SELECT"), base::Value()));
}

}  // namespace
}  // namespace quodra::plan
