/*
 * Checks how governance records are compared and planned: per-kind comparison functions turn
 * desired and current record maps into ordered Change lists, a whole-document plan joins those
 * lists and summarizes them, and a merge appends a governance plan to an infrastructure plan. The
 * governance-aware tests run in a temporary working directory with a provider that answers no
 * schema, a loader that always yields two tables and a local state manager, then check the counts
 * and metadata of the merged plan. Records are built through Map and compared field by field
 * through ExpectChanges.
 */
#include "plan/governance_planning.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <sstream>

#include "plan/plan_json.h"
#include "state/backends/local_backend.h"
#include "support/temp_dir.h"

// Records are built with designated initializers that leave the other fields
// at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quodra::plan {
namespace {

using quodra::testing::ChangeDir;
using quodra::testing::TempDir;
using state::DataObjectState;
using state::EncryptionPolicyState;
using state::ImplementationState;
using state::PermissionSetState;

const base::Context kCtx = base::Context::Background();

// Keys each record by its Name; a later record with the same name replaces the earlier one. The
// result is always a present map, so tests pass std::nullopt explicitly when they want an absent
// one.
template <typename T>
state::OptRecordMap<T> Map(std::vector<T> records) {
  state::RecordMap<T> m;
  for (auto& r : records) {
    // The name is copied first because the record is moved into the shared pointer on the next
    // line.
    const std::string name = r.Name;
    m[name] = std::make_shared<T>(std::move(r));
  }
  return m;
}

// The expected values of one Change, in the same order as the Change fields ExpectChanges
// compares.
struct Want {
  std::string type, risk, resourceType, name, action, reason;
};

void ExpectChanges(const std::vector<Change>& got, const std::vector<Want>& want,
                   const std::string& label) {
  // A size mismatch stops the check before indexing, so a short list cannot read past its end.
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(label + " #" + std::to_string(i));
    EXPECT_EQ(got[i].Type, want[i].type);
    EXPECT_EQ(got[i].Risk, want[i].risk);
    EXPECT_EQ(got[i].Resource.Type, want[i].resourceType);
    EXPECT_EQ(got[i].Resource.Name, want[i].name);
    EXPECT_EQ(got[i].Action, want[i].action);
    EXPECT_EQ(got[i].Reason, want[i].reason);
    // Every comparison leaves ID, Category and SQL empty and the resource unmanaged, whatever its
    // kind.
    EXPECT_TRUE(got[i].ID.empty() && got[i].Category.empty() && got[i].SQL.empty());
    EXPECT_FALSE(got[i].Resource.Managed);
  }
}

using Cols = std::vector<state::DataObjectColumn>;

TEST(GovernanceComparisonTest, DataObjects) {
  const char* T = "quodra_data_object";
  struct Case {
    const char* label;
    state::OptRecordMap<DataObjectState> desired, current;
    std::vector<Want> want;
  };
  // Changes come as creates, then deletes, then updates, each sorted by name (c1 before c2 though
  // c2 is given first). Creates are LOW, deletes MEDIUM, updates LOW, and an absent current map
  // behaves like an empty one.
  const std::vector<Case> cases = {
      {"create against an absent map", Map<DataObjectState>({{.Name = "a", .Classification = "pii"}}),
       std::nullopt,
       {{"CREATE", "LOW", T, "a", "Create data object 'a' with classification 'pii'",
         "New data object 'a' defined in configuration"}}},
      {"delete", Map<DataObjectState>({}), Map<DataObjectState>({{.Name = "gone"}}),
       {{"DELETE", "MEDIUM", T, "gone", "Delete data object 'gone'",
         "Data object 'gone' removed from configuration"}}},
      {"classification first",
       Map<DataObjectState>({{.Name = "a", .Classification = "pii", .Owner = "x"}}),
       Map<DataObjectState>({{.Name = "a", .Classification = "internal", .Owner = "y"}}),
       {{"UPDATE", "LOW", T, "a", "Update data object 'a' properties",
         "Classification changed from 'internal' to 'pii'"}}},
      {"description", Map<DataObjectState>({{.Name = "a", .Description = "new"}}),
       Map<DataObjectState>({{.Name = "a", .Description = "old", .Owner = "o"}}),
       {{"UPDATE", "LOW", T, "a", "Update data object 'a' properties", "Description updated"}}},
      {"owner", Map<DataObjectState>({{.Name = "a", .Owner = "new"}}),
       Map<DataObjectState>({{.Name = "a", .Owner = "old"}}),
       {{"UPDATE", "LOW", T, "a", "Update data object 'a' properties",
         "Owner changed from 'old' to 'new'"}}},
      {"column contents only", Map<DataObjectState>({{.Name = "a", .Columns = Cols{{.Name = "x"}}}}),
       Map<DataObjectState>({{.Name = "a", .Columns = Cols{{.Name = "y", .Type = "int"}}}}), {}},
      {"column added", Map<DataObjectState>({{.Name = "a", .Columns = Cols{{}, {}}}}),
       Map<DataObjectState>({{.Name = "a", .Columns = Cols{{}}}}),
       {{"UPDATE", "LOW", T, "a", "Update data object 'a' properties",
         "Data object properties modified"}}},
      {"creates, then deletes, then updates, each by name",
       Map<DataObjectState>({{.Name = "u", .Owner = "1"}, {.Name = "c2"}, {.Name = "c1"}}),
       Map<DataObjectState>({{.Name = "u", .Owner = "2"}, {.Name = "d"}}),
       {{"CREATE", "LOW", T, "c1", "Create data object 'c1' with classification ''",
         "New data object 'c1' defined in configuration"},
        {"CREATE", "LOW", T, "c2", "Create data object 'c2' with classification ''",
         "New data object 'c2' defined in configuration"},
        {"DELETE", "MEDIUM", T, "d", "Delete data object 'd'",
         "Data object 'd' removed from configuration"},
        {"UPDATE", "LOW", T, "u", "Update data object 'u' properties",
         "Owner changed from '2' to '1'"}}},
  };
  for (const auto& c : cases) ExpectChanges(compareDataObjects(c.desired, c.current), c.want, c.label);
}

TEST(GovernanceComparisonTest, ImplementationsPermissionSetsAndEncryptionPolicies) {
  const char* I = "quodra_data_object_implementation";
  // Implementations are riskier than data objects: create and update MEDIUM, delete HIGH. "same"
  // differs in data object and status yet yields no change, and for "r" the resource name is
  // reported ahead of the schema name.
  ExpectChanges(
      compareImplementations(
          Map<ImplementationState>({{.Name = "i", .DataObject = "d", .TargetProvider = "pg"},
                                    {.Name = "same", .DataObject = "x"},
                                    {.Name = "r", .ResourceName = "new", .SchemaName = "s1"},
                                    {.Name = "s", .SchemaName = "s1", .Status = "a"}}),
          Map<ImplementationState>({{.Name = "old"},
                                    {.Name = "same", .DataObject = "y", .Status = "z"},
                                    {.Name = "r", .ResourceName = "old", .SchemaName = "s2"},
                                    {.Name = "s", .SchemaName = "s2"}})),
      {{"CREATE", "MEDIUM", I, "i", "Create implementation 'i' for data object 'd' on provider 'pg'",
        "New implementation 'i' defined in configuration"},
       {"DELETE", "HIGH", I, "old", "Delete implementation 'old'",
        "Implementation 'old' removed from configuration"},
       {"UPDATE", "MEDIUM", I, "r", "Update implementation 'r' configuration",
        "Resource name changed from 'old' to 'new'"},
       {"UPDATE", "MEDIUM", I, "s", "Update implementation 's' configuration",
        "Schema name changed from 's2' to 's1'"}},
      "implementations");
  EXPECT_EQ(getImplementationChangeReason({.TargetProvider = "b"}, {.TargetProvider = "a"}),
            "Target provider changed from 'a' to 'b'");
  // With no differing compared field the reason falls back to a generic sentence.
  EXPECT_EQ(getImplementationChangeReason({}, {}), "Implementation configuration modified");

  const char* P = "quodra_permission_set";
  // The set present on both sides differs in security level but yields no update; only the create
  // and delete appear.
  ExpectChanges(comparePermissionSets(
                    Map<PermissionSetState>({{.Name = "p", .SecurityLevel = "high"},
                                             {.Name = "both", .SecurityLevel = "x"}}),
                    Map<PermissionSetState>({{.Name = "both", .SecurityLevel = "y"}, {.Name = "q"}})),
                {{"CREATE", "LOW", P, "p", "Create permission set 'p' with security level 'high'",
                  "New permission set 'p' defined in configuration"},
                 {"DELETE", "MEDIUM", P, "q", "Delete permission set 'q'",
                  "Permission set 'q' removed from configuration"}},
                "permission sets");

  const char* E = "quodra_encryption_policy";
  // As with permission sets the shared policy yields no update despite a different regulation,
  // while the delete here is HIGH rather than MEDIUM.
  ExpectChanges(compareEncryptionPolicies(
                    Map<EncryptionPolicyState>({{.Name = "e", .Regulation = "gdpr"},
                                                {.Name = "both", .Regulation = "a"}}),
                    Map<EncryptionPolicyState>({{.Name = "both", .Regulation = "b"}, {.Name = "z"}})),
                {{"CREATE", "LOW", E, "e", "Create encryption policy 'e' for regulation 'gdpr'",
                  "New encryption policy 'e' defined in configuration"},
                 {"DELETE", "HIGH", E, "z", "Delete encryption policy 'z'",
                  "Encryption policy 'z' removed from configuration"}},
                "encryption policies");
}

// A plan for two documents: version, database and provider are fixed strings, changes are grouped
// by kind in the order data objects, implementations, permission sets, encryption policies, and
// the summary counts by type only, with no per-risk map.
TEST(GovernancePlanTest, PlanOfTwoDocuments) {
  std::ostringstream out;
  log::RunLogger logger(&out);
  state::GovernanceState desired = state::NewGovernanceState();
  desired.DataObjects = Map<DataObjectState>({{.Name = "a"}});
  desired.EncryptionPolicies = Map<EncryptionPolicyState>({{.Name = "e"}});
  state::GovernanceState current = state::NewGovernanceState();
  current.Implementations = Map<ImplementationState>({{.Name = "i"}});

  const Plan p = generateGovernancePlan(desired, &current, logger);
  EXPECT_EQ(p.Version, "v1");
  EXPECT_EQ(p.Database, "governance");
  EXPECT_EQ(p.Provider, "governance");
  ASSERT_TRUE(p.Changes.has_value());
  ASSERT_EQ(p.Changes->size(), 3u);
  EXPECT_EQ((*p.Changes)[0].Resource.Type, "quodra_data_object");
  EXPECT_EQ((*p.Changes)[1].Resource.Type, "quodra_data_object_implementation");
  EXPECT_EQ((*p.Changes)[2].Resource.Type, "quodra_encryption_policy");
  EXPECT_EQ(p.Summary.TotalChanges, 3);
  EXPECT_EQ(p.Summary.ChangesByType, (std::map<std::string, std::int64_t>{{"CREATE", 2}, {"DELETE", 1}}));
  EXPECT_FALSE(p.Summary.ChangesByRisk.has_value());
  EXPECT_FALSE(p.Summary.RequiresApproval);  // not derived from the HIGH delete
  ASSERT_TRUE(p.Warnings.has_value());
  EXPECT_TRUE(p.Warnings->empty());
  // The metadata names the plan category and lists all four kinds whether or not they changed.
  EXPECT_EQ(p.Metadata.at("plan_category"), base::Value("governance"));
  EXPECT_EQ(p.Metadata.at("resource_types"),
            base::Value(base::Value::List{"data_objects", "implementations", "permission_sets",
                                          "encryption_policies"}));
  EXPECT_NE(out.str().find(R"("msg":"Generated governance plan","total_changes":3)"),
            std::string::npos)
      << out.str();

  // No current document: everything desired is created.
  EXPECT_EQ(generateGovernancePlan(desired, nullptr, logger).Summary.TotalChanges, 2);
}

// A minimal infrastructure change carrying only a type, a risk and a fixed name.
Change Infra(const char* type, const char* risk) {
  Change c;
  c.Type = type;
  c.Risk = risk;
  c.Resource.Name = "t";
  return c;
}

TEST(GovernancePlanTest, MergeJoinsChangesMetadataAndSummaries) {
  std::ostringstream out;
  log::RunLogger logger(&out);
  Plan infra;
  infra.Version = "1.0";
  infra.Database = "db";
  infra.Provider = "postgres";
  infra.Changes = std::vector<Change>{Infra("CREATE", "LOW"), Infra("DELETE", "HIGH"),
                                      Infra("CREATE", "LOW")};
  infra.Summary = BuildSummary(*infra.Changes);
  infra.Summary.EstimatedDuration = std::chrono::seconds(7);
  infra.Summary.RequiresApproval = true;
  infra.Metadata["config_path"] = "main.qd";
  Warning w;
  w.Message = "careful";
  infra.Warnings = std::vector<Warning>{w};

  state::GovernanceState desired = state::NewGovernanceState();
  desired.PermissionSets = Map<PermissionSetState>({{.Name = "p"}});
  const Plan gov = generateGovernancePlan(desired, nullptr, logger);
  // The merge keeps the infrastructure plan's version, database and provider and appends
  // governance changes after infrastructure ones.
  const Plan merged = mergeInfrastructureAndGovernancePlans(infra, gov, logger);

  EXPECT_EQ(merged.Version, "1.0");
  EXPECT_EQ(merged.Database, "db");
  EXPECT_EQ(merged.Provider, "postgres");
  ASSERT_EQ(merged.Changes->size(), 4u);
  EXPECT_EQ(merged.Changes->back().Resource.Type, "quodra_permission_set");
  EXPECT_EQ(merged.Warnings->size(), 1u);
  // Counts are recomputed over all four changes, while approval and duration stay as set on the
  // infrastructure plan and neither per-risk nor per-category maps are present.
  EXPECT_EQ(merged.Summary.TotalChanges, 4);
  EXPECT_EQ(merged.Summary.ChangesByType,
            (std::map<std::string, std::int64_t>{{"CREATE", 3}, {"DELETE", 1}}));
  EXPECT_FALSE(merged.Summary.ChangesByRisk.has_value());
  EXPECT_FALSE(merged.Summary.ChangesByCategory.has_value());
  EXPECT_TRUE(merged.Summary.RequiresApproval);
  EXPECT_EQ(merged.Summary.EstimatedDuration, std::chrono::seconds(7));
  EXPECT_EQ(merged.Metadata.at("config_path"), base::Value("main.qd"));
  // Governance metadata keys are copied with a "governance_" prefix, so the bare plan_category key
  // never reaches the merged plan.
  EXPECT_EQ(merged.Metadata.at("governance_plan_category"), base::Value("governance"));
  EXPECT_TRUE(merged.Metadata.contains("governance_resource_types"));
  EXPECT_FALSE(merged.Metadata.contains("plan_category"));

  // Two plans without changes or warnings merge into empty lists, not nulls.
  Plan none;
  // Merging two default plans still gives present lists, which the JSON shows as empty arrays.
  const Plan empty = mergeInfrastructureAndGovernancePlans(none, none, logger);
  const std::string json = EncodePlan(empty);
  EXPECT_NE(json.find("\"changes\": []"), std::string::npos) << json;
  EXPECT_NE(json.find("\"warnings\": []"), std::string::npos) << json;
}

// A provider without introspection: the planner then reads the current
// objects back from the stored state.
class SilentProvider final : public UniversalProvider {
 public:
  // Every function call fails, so the planner gets nothing by calling the provider.
  base::Result<std::string> CallFunction(const base::Context&, std::string_view,
                                         std::string_view) override {
    return base::Error::New("no such function");
  }
  base::Error Close() override { return {}; }
  base::Error Configure(const base::Context&, const base::Value::Map&) override { return {}; }
  // An empty optional means the provider publishes no schema.
  base::Result<std::optional<rpc::ProviderSchema>> Schema() override {
    return std::optional<rpc::ProviderSchema>();
  }
};

// Desired database objects: two tables, whatever the file holds. The
// governance half reads the project file itself.
class TwoTables final : public DesiredStateLoader {
 public:
  base::Result<DatabaseState> LoadFromFile(const std::string& path) override {
    // A missing path fails the way opening the file would; otherwise the file's content is never
    // read.
    if (!std::filesystem::exists(path)) return base::Error::New("open " + path + ": no such file");
    DatabaseState s;
    for (const char* name : {"users", "orders"}) {
      TableState t;
      t.Name = name;
      t.Schema = "public";
      // Tables are keyed by schema and name, as in "public.users".
      s.Tables[std::string("public.") + name] = t;
    }
    return s;
  }
  base::Result<DatabaseState> LoadDirectory(const std::string& path) override {
    // A directory is treated as its main.qd file.
    return LoadFromFile(path + "/main.qd");
  }
};

// A project mixing resource and create blocks, three of them with the quodra_ prefix; the test
// below expects two to be counted as governance resources and the rest to be left to the
// infrastructure side.
constexpr char kProject[] = R"(
resource "postgres_table" "users" {
  schema = "public"
}
create "quodra_data_object" "customers" {
  classification = "pii"
}
create "quodra_role" "reader" {
  permissions = []
}
create "postgres_table" "other" {
  schema = "public"
}
resource "quodra_permission_set" "ps" {
  security_level = "high"
}
)";

// A manager over a local state file in the working directory.
std::unique_ptr<state::DefaultManager> LocalStateManager() {
  // The state path is relative, so with ChangeDir each test gets its own state file under the
  // temporary directory.
  std::shared_ptr<state::Backend> backend = state::backends::NewLocalBackend();
  // Configure returns an error object, and the check expects it to be empty.
  EXPECT_FALSE(backend->Configure(kCtx, {{"path", ".quodra/terraform.tfstate"}}));
  return std::make_unique<state::DefaultManager>(std::move(backend), state::ManagerConfig{});
}

TEST(GovernanceAwarePlanTest, CountsGovernanceBlocksAndMergesWithTheInfrastructurePlan) {
  TempDir dir;
  ChangeDir cd(dir.path());
  const std::string config = dir.Write("main.qd", kProject);
  std::ostringstream out;
  log::RunLogger logger(&out);

  auto manager = LocalStateManager();
  SilentProvider provider;
  TwoTables loader;
  StateAwarePlanner planner(provider, *manager, logger, loader);

  // The two loader tables planned against an empty state give two infrastructure changes, none for
  // data objects, and no governance changes, so governance_resources is 0.
  const auto plan = generateGovernanceAwarePlan(kCtx, planner, config, PlanOptions{}, logger);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  const std::int64_t infra = plan->Summary.TotalChanges;
  EXPECT_EQ(infra, 2);
  for (const Change& c : *plan->Changes) EXPECT_NE(c.Resource.Type, "quodra_data_object");
  EXPECT_EQ(plan->Metadata.at("governance_resources"), base::Value(0));
  EXPECT_EQ(plan->Metadata.at("infrastructure_resources"), base::Value(infra));
  EXPECT_EQ(plan->Metadata.at("plan_type"), base::Value("governance_aware"));
  EXPECT_EQ(plan->Metadata.at("governance_plan_category"), base::Value("governance"));
  EXPECT_NE(out.str().find(R"("msg":"Found Quodra governance resources","count":2)"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find(R"("msg":"Governance-aware plan generated successfully")"),
            std::string::npos);

  // Planning reads the state only: nothing is written under .quodra.
  EXPECT_FALSE(std::filesystem::exists(dir / ".quodra/terraform.tfstate"));
}

TEST(GovernanceAwarePlanTest, Failures) {
  TempDir dir;
  ChangeDir cd(dir.path());
  std::ostringstream out;
  log::RunLogger logger(&out);
  // The block is never closed, so parsing fails before any resource is extracted.
  const std::string broken = dir.Write("broken.qd", "create \"quodra_role\" {\n");
  const auto extracted = extractGovernanceResourcesFromConfig(broken, logger);
  ASSERT_FALSE(extracted.ok());
  // rfind with position 0 can only match at the start, which makes this a prefix check on the
  // message.
  EXPECT_EQ(extracted.error().message().rfind("failed to parse HCL config: failed to parse HCL file ", 0), 0u)
      << extracted.error().message();

  auto manager = LocalStateManager();
  SilentProvider provider;
  TwoTables loader;
  StateAwarePlanner planner(provider, *manager, logger, loader);
  // The missing file fails inside the loader, and that error is wrapped as an infrastructure plan
  // failure.
  const auto missing = generateGovernanceAwarePlan(kCtx, planner, dir / "missing.qd", {}, logger);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("failed to generate infrastructure plan: ", 0), 0u)
      << missing.error().message();
}

// The planned list holds eleven types, but IsGovernanceResourceType accepts quodra_role and not
// quodra_compliance, so the refused set is smaller than the listed one. HasGovernancePrefix
// accepts any quodra_ type, listed or not, and all three checks are case-sensitive, as the
// upper-case name shows.
TEST(GovernanceTypesTest, PlanCountsElevenApplyRefusesTenTheGateLooksAtThePrefix) {
  EXPECT_EQ(kGovernanceResourceTypes.size(), 11u);
  struct Case {
    const char* type;
    bool listed, refused, prefixed;
  };
  for (const Case& c : {Case{"quodra_role", true, true, true},
                        Case{"quodra_compliance", true, false, true},
                        Case{"quodra_future_thing", false, false, true},
                        Case{"postgres_table", false, false, false},
                        Case{"QUODRA_ROLE", false, false, false}}) {
    SCOPED_TRACE(c.type);
    // A linear search of the listed types.
    const bool listed = std::find(kGovernanceResourceTypes.begin(), kGovernanceResourceTypes.end(),
                                  c.type) != kGovernanceResourceTypes.end();
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(IsGovernanceResourceType(c.type), c.refused);
    EXPECT_EQ(HasGovernancePrefix(c.type), c.prefixed);
  }
}

}  // namespace
}  // namespace quodra::plan
