// The safe state operations over a real local backend: prompt answers,
// removal, move rules, validation and the audit records they leave.
#include "state/state_operations.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "state/backends/local_backend.h"
#include "support/run_log_output.h"
#include "support/temp_dir.h"

namespace quodra::state {
namespace {

using ::testing::HasSubstr;

const base::Context kCtx = base::Context::Background();

// Each case feeds one answer line. For the details prompt a blank line takes the given default,
// and only y or yes in any case, with spaces around it, means yes. The dangerous prompt needs the
// full word yes, so y and a blank line both count as no.
TEST(CLIConfirmationHandlerTest, Answers) {
  enum Prompt { kDetailsNo, kDetailsYes, kDangerous };
  struct Case {
    Prompt prompt;
    std::string input;
    bool want;
  };
  const std::vector<Case> cases = {
      {kDetailsNo, "\n", false},     {kDetailsYes, "\n", true},      {kDetailsYes, "  \n", true},
      {kDetailsNo, "Y\n", true},     {kDetailsNo, " yes \n", true},  {kDetailsNo, "YES\n", true},
      {kDetailsYes, "yep\n", false}, {kDetailsYes, "yes please\n", false},
      {kDetailsYes, "no", false},    {kDangerous, "y\n", false},     {kDangerous, " YES \n", true},
      {kDangerous, "\n", false},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    CLIConfirmationHandler handler(in, out, base::Context::Background());
    // The third argument of ConfirmWithDetails is the default used when the answer line is blank.
    auto answer = c.prompt == kDangerous
                      ? handler.ConfirmDangerous("Op", "a.b", {})
                      : handler.ConfirmWithDetails("T", {}, c.prompt == kDetailsYes);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(*answer, c.want) << ::testing::PrintToString(c.input);
  }
}

TEST(CLIConfirmationHandlerTest, PromptTextsAndEndOfInput) {
  std::istringstream in("");
  std::ostringstream out;
  CLIConfirmationHandler handler(in, out, base::Context::Background());
  // Empty input makes reading the answer fail, so the result is an error rather than yes or no,
  // yet the whole prompt has already been written.
  auto answer = handler.ConfirmWithDetails("Resource Move Plan: a.b → c.d", {"x", "y"}, true);
  EXPECT_FALSE(answer.ok());
  // The underline counts bytes: the arrow is three.
  EXPECT_EQ(out.str(), "\nResource Move Plan: a.b → c.d\n" + std::string(31, '=') +
                           "\n1. x\n2. y\n\nDo you want to proceed? (yes/no) [yes]: ");
  out.str("");
  // out was cleared first, so only the dangerous prompt's own text is compared; it also fails on
  // the exhausted stream.
  EXPECT_FALSE(handler.ConfirmDangerous("Resource Removal", "a.b", {"one"}).ok());
  EXPECT_EQ(out.str(),
            "\n🚨 DANGEROUS OPERATION WARNING 🚨\nOperation: Resource Removal\nResource: a.b\n"
            "\nThis operation will impact:\n  - one\n\nThis operation cannot be easily undone.\n"
            "Type 'yes' to confirm or 'no' to cancel: ");
}

// Builds a resource with one instance. A managed resource records the create pattern and
// QuodraManaged; an unmanaged one records the discover pattern, which the move test uses for an
// entry the tool did not record.
ResourceState Resource(const std::string& type, const std::string& name, ValueMap attributes = {},
                       bool managed = true) {
  ResourceState r;
  r.Type = type;
  r.Name = name;
  r.Provider = "sqlite";
  r.Mode = "managed";
  r.Pattern = managed ? "create" : "discover";
  r.QuodraManaged = managed;
  ResourceInstance i;
  i.Attributes = std::move(attributes);
  i.Status = "created";
  r.Instances.push_back(std::move(i));
  return r;
}

class StateOperationsTest : public ::testing::Test {
 protected:
  // The fixture runs inside a fresh temp directory, so the relative state.json lands there. The
  // default manager and the governance wrapper share one backend, so writes through either are
  // what Stored reads.
  StateOperationsTest() : in_(dir_.path()) {
    auto local = backends::NewLocalBackend();
    EXPECT_FALSE(local->Configure(kCtx, {{"path", "state.json"}}));
    backend_ = std::move(local);
    manager_ = std::make_unique<DefaultManager>(backend_);
    governance_ = WrapBackendWithGovernance(backend_);
  }

  // Saves with serial 4, so a later serial of 5 shows that an operation wrote once, and 4 shows
  // that it wrote nothing.
  void Store(std::vector<ResourceState> resources) {
    State s;
    s.Version = 1;
    s.Serial = 4;
    s.Lineage = "L";
    s.Resources = std::move(resources);
    ASSERT_FALSE(backend_->Save(kCtx, s));
  }
  State Stored() { return *backend_->Load(kCtx); }

  // A manager that reads `answers` at its prompts.
  std::unique_ptr<StateOperationsManager> Ops(const std::string& answers = "", bool audit = true) {
    // The shared input stream is reset along with its flags, because an earlier manager may have
    // read it to end of input and left eof set.
    input_.str(answers);
    input_.clear();
    // The second option turns audit records on or off; AuditDisabledWritesNothing passes false.
    return std::make_unique<StateOperationsManager>(
        *manager_, *governance_, logger_,
        std::make_unique<CLIConfirmationHandler>(input_, out_, base::Context::Background()), out_,
        StateOperationsOptions{false, audit});
  }

  // Audit entries are log records whose msg is AUDIT, and each carries its entry as a JSON string
  // in log_entry, so that string is parsed a second time.
  std::vector<nlohmann::json> AuditEntries() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(records_.str());
    for (std::string line; std::getline(lines, line);) {
      auto record = nlohmann::json::parse(line);
      if (record["msg"] == "AUDIT") out.push_back(nlohmann::json::parse(record["log_entry"].get<std::string>()));
    }
    return out;
  }

  testing::TempDir dir_;
  testing::ChangeDir in_;
  std::shared_ptr<Backend> backend_;
  std::unique_ptr<DefaultManager> manager_;
  std::unique_ptr<GovernanceBackend> governance_;
  std::ostringstream records_;
  // Every record the logger writes goes to records_ as one JSON object per line, which
  // AuditEntries reads back.
  log::RunLogger logger_{&records_};
  std::istringstream input_;
  std::ostringstream out_;
};

// With t.a stored twice, removal drops the later copy (n = 2) and keeps the first (n = 1). The
// serial goes from 4 to 5, and the one audit entry names a backup that holds the state from before
// the removal.
TEST_F(StateOperationsTest, RemovalTakesTheLaterDuplicateRaisesTheSerialAndAudits) {
  Store({Resource("t", "a", {{"n", 1}}), Resource("t", "b"), Resource("t", "a", {{"n", 2}})});
  ASSERT_FALSE(Ops("yes\n")->RemoveResource(kCtx, "t.a"));
  const State s = Stored();
  EXPECT_EQ(s.Serial, 5);
  ASSERT_EQ(s.Resources.size(), 2u);
  EXPECT_EQ(s.Resources[0].Instances[0].Attributes->at("n"), base::Value(1));
  EXPECT_EQ(s.Resources[1].Name, "b");
  EXPECT_THAT(out_.str(), HasSubstr("3. Risk Level: medium\n"));
  EXPECT_THAT(out_.str(), HasSubstr("6. ⚠️  This is a managed resource and will be destroyed permanently\n"));

  auto entries = AuditEntries();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e["operation"], "remove");
  EXPECT_EQ(e["operation_type"], "state_management");
  EXPECT_EQ(e["resource_type"], "t");
  EXPECT_EQ(e["risk_level"], "medium");
  EXPECT_EQ(e["backup_created"], true);
  EXPECT_EQ(e["changes_applied"], 0);
  EXPECT_EQ(e["approval_required"], false);
  EXPECT_FALSE(e.contains("tags"));
  EXPECT_FALSE(e.contains("custom_metadata"));
  // The backup it names exists and holds the state before the removal.
  StateBackupManager backups(*governance_, logger_);
  auto info = backups.GetBackupInfo(kCtx, e["backup_id"].get<std::string>());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Description, "pre-removal-t.a");
}

// No case saves anything or audits. A blank answer takes the removal default of no, an empty
// stream fails the read, malformed addresses fail validation, and a missing address fails even
// with Force.
TEST_F(StateOperationsTest, RefusedOrFailedRemovalsChangeNothing) {
  Store({Resource("t", "a")});
  struct Case {
    std::string address, answers, want;
    bool force = false;
  };
  const std::vector<Case> cases = {
      {"t.a", "\n", "user cancelled removal: operation cancelled by user"},
      {"t.a", "", "user cancelled removal: failed to read response: end of input"},
      {"", "", "removal validation failed: resource address cannot be empty"},
      {"ta", "", "removal validation failed: invalid resource address format: resource address must be in format 'type.name'"},
      {"t.z", "", "resource not found: resource t.z not found in state", true},
  };
  for (const auto& c : cases) {
    RemoveOptions options;
    options.Force = c.force;
    // A fresh manager per case gives each case its own answers; the error is falsy on success,
    // which maps to an empty expected string.
    const base::Error err = Ops(c.answers)->RemoveResource(kCtx, c.address, options);
    EXPECT_EQ(err ? err.message() : "", c.want);
  }
  EXPECT_EQ(Stored().Serial, 4);
  EXPECT_TRUE(AuditEntries().empty());
}

// A bad address format, a target that already exists, a change of type and a missing source are
// all rejected before anything is written to out_. So no prompt is shown and the serial stays at
// 4.
TEST_F(StateOperationsTest, MoveRulesAreCheckedBeforeAnyPrompt) {
  Store({Resource("postgres_table", "orders"), Resource("postgres_view", "v")});
  struct Case {
    std::string to, want;
  };
  const std::vector<Case> cases = {
      {"orders2", "move analysis failed: resource address must be in format 'type.name'"},
      {".x", "move analysis failed: resource address must be in format 'type.name'"},
      {"postgres_table.", "move analysis failed: resource address must be in format 'type.name'"},
      {"postgres_view.v", "move analysis failed: resource postgres_view.v already exists in state"},
      {"postgres_view.w",
       "move analysis failed: cannot move postgres_table.orders to postgres_view.w: the resource type differs"},
  };
  for (const auto& c : cases) {
    const base::Error err = Ops()->MoveResource(kCtx, "postgres_table.orders", c.to);
    EXPECT_EQ(err ? err.message() : "", c.want) << c.to;
  }
  EXPECT_EQ(Ops()->MoveResource(kCtx, "postgres_table.nope", "postgres_table.x").message(),
            "move analysis failed: resource postgres_table.nope not found in state");
  EXPECT_TRUE(out_.str().empty());
  EXPECT_EQ(Stored().Serial, 4);
}

// Renaming postgres_table.orders to purchases also rewrites the table attribute of managed indexes
// that pointed at orders. An index on customers and the unmanaged index on orders keep their
// values.
TEST_F(StateOperationsTest, MovingATableRenamesItsRecordAndItsIndexes) {
  Store({Resource("postgres_table", "orders", {{"name", "orders"}}),
         Resource("postgres_index", "by_customer", {{"name", "by_customer"}, {"table", "orders"}}),
         Resource("postgres_index", "other", {{"name", "other"}, {"table", "customers"}}),
         Resource("postgres_index", "imported", {{"table", "orders"}}, false)});
  // A blank answer accepts here, so the move prompt defaults to yes, unlike the removal prompt.
  ASSERT_FALSE(Ops("\n")->MoveResource(kCtx, "postgres_table.orders", "postgres_table.purchases"));
  const State s = Stored();
  EXPECT_EQ(s.Serial, 5);
  EXPECT_EQ(s.Resources[0].Name, "purchases");
  EXPECT_EQ(s.Resources[0].Instances[0].Attributes->at("name"), base::Value("purchases"));
  EXPECT_EQ(s.Resources[1].Instances[0].Attributes->at("table"), base::Value("purchases"));
  EXPECT_EQ(s.Resources[2].Instances[0].Attributes->at("table"), base::Value("customers"));
  // An entry this tool did not record is left as it is.
  EXPECT_EQ(s.Resources[3].Instances[0].Attributes->at("table"), base::Value("orders"));

  auto entries = AuditEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["custom_metadata"], nlohmann::json({{"target_address", "postgres_table.purchases"}}));

  // Refused at the prompt: nothing moves; the dry run changes nothing.
  EXPECT_EQ(Ops("no\n")->MoveResource(kCtx, "postgres_table.purchases", "postgres_table.x").message(),
            "user cancelled move: operation cancelled by user");
  // The input is empty, so if this call prompted, the read would fail and the call would return an
  // error; success shows no answer was read, and the serial staying at 5 shows nothing was saved.
  ASSERT_FALSE(Ops()->MoveResource(kCtx, "postgres_table.purchases", "postgres_table.x",
                                   MoveOptions{true, true}));
  EXPECT_EQ(Stored().Serial, 5);
}

TEST_F(StateOperationsTest, ValidationReportsWhatTheDocumentShows) {
  // Before any Store there is no state file, so loading fails and a single state_load_error issue
  // is reported.
  auto missing = Ops()->ValidateState(kCtx);
  EXPECT_FALSE(missing.Valid);
  ASSERT_EQ(missing.Issues.size(), 1u);
  EXPECT_EQ(missing.Issues[0].Type, "state_load_error");
  EXPECT_EQ(missing.Issues[0].Suggestion, "Check state backend connectivity and permissions");

  // Five resources: the empty type gives one invalid_address issue, and the three copies of t.a
  // give one duplicate_address issue. So two resources have issues, 5 - 2 = 3 are valid, and both
  // issues count as critical.
  Store({Resource("t", "a"), Resource("t", "b"), Resource("t", "a"), Resource("t", "a"),
         Resource("", "x")});
  auto result = Ops()->ValidateState(kCtx);
  EXPECT_FALSE(result.Valid);
  ASSERT_EQ(result.Issues.size(), 2u);
  EXPECT_EQ(result.Issues[0].Type, "invalid_address");
  EXPECT_EQ(result.Issues[1].Type, "duplicate_address");
  EXPECT_EQ(result.Issues[1].Message, "resource t.a appears 3 times");
  EXPECT_EQ(result.Issues[1].Severity, "error");
  EXPECT_EQ(result.Summary.TotalResources, 5);
  EXPECT_EQ(result.Summary.ResourcesWithIssues, 2);
  EXPECT_EQ(result.Summary.ValidResources, 3);
  EXPECT_EQ(result.Summary.CriticalIssues, 2);

  Store({Resource("t", "a"), Resource("t", "b")});
  EXPECT_TRUE(Ops()->ValidateState(kCtx).Valid);
}

TEST_F(StateOperationsTest, AuditDisabledWritesNothing) {
  Store({Resource("t", "a")});
  RemoveOptions options;
  options.Force = true;
  // With audit off and Force set, removal needs no answer, yet it still empties the state.
  ASSERT_FALSE(Ops("", false)->RemoveResource(kCtx, "t.a", options));
  EXPECT_TRUE(AuditEntries().empty());
  EXPECT_EQ(Stored().Resources.size(), 0u);
}

}  // namespace
}  // namespace quodra::state
