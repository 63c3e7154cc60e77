#include "plan/applier.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/format.h"
#include "base/time.h"
#include "plan/database_state.h"
#include "plan/governance_types.h"
#include "plan/dialect_check.h"
#include "plan/plan_json.h"
#include "plan/recorded_objects.h"
#include "state/journal.h"
#include "state/uuid.h"

namespace quodra::plan {

namespace {

constexpr char kModeManaged[] = "managed";
constexpr char kStatusCreated[] = "created";
constexpr char kStatusUpdated[] = "updated";
constexpr char kColumnsKey[] = "columns";
constexpr char kIndexesKey[] = "indexes";

bool IsAppliedKind(std::string_view type) {
  return type == kResourceTable || type == kResourceColumn || type == kResourceView ||
         type == kResourceIndex;
}

const base::Value* Desired(const Change& change) {
  auto it = change.Validation.Metadata.find(kDesiredKey);
  return it == change.Validation.Metadata.end() ? nullptr : &it->second;
}

const char* StateResourceType(std::string_view kind) {
  if (kind == kResourceTable) return kTableResourceType;
  if (kind == kResourceView) return kViewResourceType;
  return kIndexResourceType;
}

// Checks that a desired object decodes as what the planner reads back, so
// that a malformed plan file never leaves a state that fails every later
// plan.
template <typename Record>
base::Error Checked(const base::Value& desired, const Change& change) {
  Record record;
  if (auto err = FromValue(desired, record)) {
    return base::Error::Wrapf(err, "invalid desired object of change {}", change.ID);
  }
  if (!desired.is_map()) {
    return base::Error::Format("invalid desired object of change {}: not an object", change.ID);
  }
  return {};
}

// Checks that the desired object of a TABLE, VIEW or INDEX change decodes
// as its record.
base::Error CheckDesiredObject(const Change& change) {
  const base::Value* desired = Desired(change);
  if (desired == nullptr) {
    return base::Error::Format("change {} carries no desired object", change.ID);
  }
  const std::string& kind = change.Resource.Type;
  if (kind == kResourceTable) return Checked<TableState>(*desired, change);
  if (kind == kResourceView) return Checked<ViewState>(*desired, change);
  return Checked<IndexState>(*desired, change);
}

// The attributes recorded for a checked TABLE, VIEW or INDEX change.
base::Value::Map DesiredAttributes(const Change& change) {
  base::Value::Map attributes = Desired(change)->as_map();
  if (change.Resource.Type == kResourceTable) {
    // A table's record never holds its indexes: each is recorded as an
    // object of its own.
    auto it = attributes.find(kIndexesKey);
    if (it != attributes.end() && it->second.is_map() && !it->second.as_map().empty()) {
      it->second = base::Value(base::Value::Map{});
    }
  }
  return attributes;
}

// The table a column change is about: named in its desired object, or, for
// a DELETE (which carries none), taken from its "schema.table.column"
// identifier.
base::Result<std::string> ColumnTable(const Change& change) {
  if (const base::Value* desired = Desired(change)) {
    const base::Value* table = desired->Find(kDesiredTableKey);
    if (table == nullptr || !table->is_string() || table->as_string().empty()) {
      return base::Error::Format("invalid desired object of change {}: no table name", change.ID);
    }
    return table->as_string();
  }
  const std::string& id = change.Resource.Identifier;
  const std::string suffix = "." + change.Resource.Name;
  const auto dot = id.find('.');
  if (id.size() > suffix.size() && id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0 &&
      dot != std::string::npos && dot < id.size() - suffix.size()) {
    return id.substr(dot + 1, id.size() - suffix.size() - dot - 1);
  }
  return base::Error::Format("change {} does not name the table of column {}", change.ID,
                             change.Resource.Name);
}

// The column record a CREATE or UPDATE of a column brings about.
base::Result<base::Value> DesiredColumn(const Change& change) {
  const base::Value* column = Desired(change)->Find(kDesiredColumnKey);
  if (column == nullptr) {
    return base::Error::Format("invalid desired object of change {}: no column", change.ID);
  }
  ColumnState record;
  if (auto err = FromValue(*column, record)) {
    return base::Error::Wrapf(err, "invalid desired object of change {}", change.ID);
  }
  return *column;
}

// Checks that `change` (of an applied kind and type) can be recorded once it
// has run, without looking at the state.
base::Error CheckRecordable(const Change& change) {
  if (change.Resource.Type == kResourceColumn) {
    QUODRA_RETURN_IF_ERROR(ColumnTable(change).error());
    if (change.Type != kChangeDelete) QUODRA_RETURN_IF_ERROR(DesiredColumn(change).error());
    return {};
  }
  if (change.Type == kChangeDelete) return {};
  return CheckDesiredObject(change);
}

const state::ResourceState* FindResource(const state::State& s, std::string_view type,
                                         std::string_view name) {
  for (const auto& r : s.Resources) {
    if (r.Type == type && r.Name == name) return &r;
  }
  return nullptr;
}

state::ResourceState NewRecord(std::string type, std::string name, const std::string& provider) {
  state::ResourceState r;
  r.Type = std::move(type);
  r.Name = std::move(name);
  r.Provider = provider;
  r.Mode = kModeManaged;
  r.Pattern = state::kPatternCreate;
  r.QuodraManaged = true;
  return r;
}

// `existing` (or a new record) holding `attributes`: a recorded object keeps
// its creation time and is marked "updated", a new one is "created".
state::ResourceState Recorded(const state::ResourceState* existing, std::string type,
                              std::string name, const std::string& provider,
                              base::Value::Map attributes) {
  const base::Time now = base::Time::NowUTC();
  if (existing != nullptr && !existing->Instances.empty() && IsRecorded(*existing)) {
    state::ResourceState r = *existing;
    auto& instance = r.Instances.front();
    instance.Attributes = std::move(attributes);
    instance.Status = kStatusUpdated;
    instance.UpdatedAt = now;
    return r;
  }
  state::ResourceState r = NewRecord(std::move(type), std::move(name), provider);
  state::ResourceInstance instance;
  instance.SchemaVersion = 1;
  instance.Attributes = std::move(attributes);
  instance.Status = kStatusCreated;
  instance.Pattern = state::kPatternCreate;
  instance.CreatedAt = now;
  instance.UpdatedAt = now;
  r.Instances.push_back(std::move(instance));
  return r;
}

state::State FreshState(const state::Backend& backend, const state::ManagerConfig& workspace) {
  state::State s;
  s.Version = 1;
  s.Serial = 1;
  s.Lineage = state::NewUUID();
  s.Quodra = state::kQuodraVersion;
  s.Backend.Type = backend.Type();
  s.Backend.Config.emplace();
  s.CreatedAt = base::Time::NowUTC();
  s.UpdatedAt = base::Time::NowUTC();
  s.Metadata = {{"workspace", workspace.WorkspaceName},
                {"project", workspace.ProjectName},
                {"environment", workspace.Environment}};
  return s;
}

class DefaultApplier final : public Applier {
 public:
  DefaultApplier(rpc::StatementExecutor& executor, state::Backend& backend, log::RunLogger& logger,
                 ApplierConfig config, state::State current, bool fresh)
      : executor_(executor),
        backend_(backend),
        journal_(dynamic_cast<state::JournalingBackend*>(&backend)),
        logger_(logger),
        config_(std::move(config)),
        state_(std::move(current)),
        serialRaised_(fresh) {
    BindTarget(state_, config_.Target);
  }

  base::Error ApplyChange(const base::Context& ctx, const Change& change) override {
    if (auto err = ctx.Err()) return err;
    // Everything that can be checked is checked before the database is
    // touched.
    QUODRA_ASSIGN_OR_RETURN(state::JournalEntry entry, Record(change));
    QUODRA_RETURN_IF_ERROR(Execute(ctx, change));
    if (auto err = Persist(ctx, std::move(entry))) {
      return base::Error::Wrapf(err,
                                "change {} was applied to the database but could not be recorded "
                                "in the state",
                                change.ID);
    }
    return {};
  }

  base::Error Finish(const base::Context& ctx) override {
    if (!unsaved_) return {};
    QUODRA_RETURN_IF_ERROR(SaveWhole(ctx));
    return {};
  }

  const state::State& State() const override { return state_; }

 private:
  // How the state records `change` once it is applied.
  base::Result<state::JournalEntry> Record(const Change& change) const {
    state::JournalEntry entry;
    const std::string& kind = change.Resource.Type;
    const bool remove = change.Type == kChangeDelete;
    if (kind == kResourceColumn) {
      QUODRA_ASSIGN_OR_RETURN(std::string table, ColumnTable(change));
      const state::ResourceState* recorded = FindResource(state_, kTableResourceType, table);
      if (recorded == nullptr || !IsRecorded(*recorded) || recorded->Instances.empty() ||
          !recorded->Instances.front().Attributes) {
        return base::Error::Format("table {} of column change {} is not recorded in the state",
                                   table, change.ID);
      }
      base::Value::Map attributes = *recorded->Instances.front().Attributes;
      base::Value& columns = attributes[kColumnsKey];
      if (!columns.is_map()) columns = base::Value(base::Value::Map{});
      if (remove) {
        columns.as_map().erase(change.Resource.Name);
      } else {
        QUODRA_ASSIGN_OR_RETURN(base::Value column, DesiredColumn(change));
        columns.as_map().insert_or_assign(change.Resource.Name, std::move(column));
      }
      // The edited record must still read back as a table.
      TableState edited;
      if (auto err = FromValue(base::Value(attributes), edited)) {
        return base::Error::Wrapf(err, "failed to read recorded table {}", table);
      }
      entry.Resource = Recorded(recorded, kTableResourceType, table, config_.ProviderName,
                                std::move(attributes));
      return entry;
    }
    const char* type = StateResourceType(kind);
    if (remove) {
      entry.Op = state::JournalEntry::Kind::Remove;
      entry.Resource.Type = type;
      entry.Resource.Name = change.Resource.Name;
      return entry;
    }
    base::Value::Map attributes = DesiredAttributes(change);
    const state::ResourceState* existing =
        change.Type == kChangeUpdate ? FindResource(state_, type, change.Resource.Name) : nullptr;
    entry.Resource =
        Recorded(existing, type, change.Resource.Name, config_.ProviderName, std::move(attributes));
    return entry;
  }

  // Runs the change's statements in one transaction, sent as one text
  // ("BEGIN", the statements, "COMMIT", each ended on a line of its own so
  // that a statement's trailing line comment cannot swallow the next), so
  // that a change costs one round trip to the plug-in and its database.
  // Both plug-ins run such a text statement by statement and stop at the
  // first failure, leaving the transaction open for the ROLLBACK.
  base::Error Execute(const base::Context& ctx, const Change& change) {
    std::string statements;
    for (const auto& sql : change.SQL) {
      if (sql.empty()) continue;
      if (!statements.empty()) statements += "\n;\n";
      statements += sql;
    }
    if (statements.empty()) return {};
    auto result = executor_.ExecuteStatement(ctx, "BEGIN;\n" + statements + "\n;\nCOMMIT");
    if (result.ok()) return {};
    logger_.Error("Failed to execute statement",
                  {{"sql", statements}, {"error", result.error()}, {"change_id", change.ID}});
    // The transaction may already be gone (a failed COMMIT ends it on some
    // databases); the failure of ROLLBACK then says nothing new.
    (void)executor_.ExecuteStatement(ctx, "ROLLBACK");
    return base::Error::Wrap(result.error(), "failed to execute SQL statement");
  }

  // Makes an applied change's entry part of state_ and of the stored state:
  // one journal entry once this run's document is stored and the backend
  // keeps a journal, else a whole save. The entry is written before the
  // next change runs.
  base::Error Persist(const base::Context& ctx, state::JournalEntry entry) {
    if (journal_ == nullptr || !saved_) {
      state::ApplyJournalEntry(state_, std::move(entry));
      return SaveWhole(ctx);
    }
    entry.Lineage = state_.Lineage;
    entry.Serial = state_.Serial;
    unsaved_ = true;
    base::Error err = journal_->AppendJournal(ctx, entry);
    state::ApplyJournalEntry(state_, std::move(entry));  // in the database either way
    return err;
  }

  base::Error SaveWhole(const base::Context& ctx) {
    if (!serialRaised_) {
      ++state_.Serial;
      serialRaised_ = true;
    }
    state_.UpdatedAt = base::Time::NowUTC();
    if (auto err = backend_.Save(ctx, state_)) {
      unsaved_ = true;
      return base::Error::Wrap(err, "failed to save state");
    }
    saved_ = true;
    unsaved_ = false;
    return {};
  }

  rpc::StatementExecutor& executor_;
  state::Backend& backend_;
  state::JournalingBackend* journal_;  // null: a whole save per change
  log::RunLogger& logger_;
  ApplierConfig config_;
  state::State state_;
  bool serialRaised_;     // the run's serial is set (a fresh state starts at 1)
  bool saved_ = false;    // the document of this run's serial is stored
  bool unsaved_ = false;  // state_ holds changes the stored document lacks
};

}  // namespace

base::Error CheckApplicable(const Plan& plan) {
  if (!plan.Changes) return {};
  for (const Change& c : *plan.Changes) {
    if (c.Type != kChangeCreate && c.Type != kChangeUpdate && c.Type != kChangeDelete) {
      return base::Error::Format("unknown change type: {}", c.Type);
    }
    const std::string& kind = c.Resource.Type;
    if (IsGovernanceResourceType(kind)) {
      return base::Error::Format(
          "governance change {} ({} {}) is not supported: apply cannot run or record governance "
          "resources",
          c.ID, kind, c.Resource.Name);
    }
    if (!IsAppliedKind(kind)) {
      return base::Error::Format(
          "change {} ({} {}) is not supported: apply runs and records only tables, columns, "
          "views and indexes",
          c.ID, kind, c.Resource.Name);
    }
    if (c.Type != kChangeDelete && Desired(c) == nullptr) {
      return base::Error::Format(
          "change {} ({} {}) carries no desired object in its validation metadata; plan again",
          c.ID, kind, c.Resource.Name);
    }
    QUODRA_RETURN_IF_ERROR(CheckRecordable(c));
  }
  return CheckDialectSupport(plan.Provider, *plan.Changes, nullptr);
}

base::Error CheckPlanFresh(const Plan& plan, const std::optional<state::State>& stored) {
  const base::Value* lineage = nullptr;
  const base::Value* serial = nullptr;
  if (auto it = plan.Metadata.find("state_lineage"); it != plan.Metadata.end()) lineage = &it->second;
  if (auto it = plan.Metadata.find("state_serial"); it != plan.Metadata.end()) serial = &it->second;
  if (lineage == nullptr || !lineage->is_string() || serial == nullptr || !serial->is_number()) {
    return base::Error::New(
        "the plan does not record which state it was made against; run plan again");
  }
  const std::int64_t planSerial = serial->is_int()      ? serial->as_int()
                                  : serial->is_uint()   ? static_cast<std::int64_t>(serial->as_uint())
                                                        : static_cast<std::int64_t>(serial->as_double());
  if (planSerial == 0) {
    if (!stored) return {};
    return base::Error::Format(
        "the plan is stale: it was made with no stored state, but the state now has lineage {} "
        "and serial {}; run plan again",
        stored->Lineage, stored->Serial);
  }
  if (!stored) {
    return base::Error::Format(
        "the plan is stale: it was made against state serial {} of lineage {}, but no state is "
        "stored now; run plan again",
        planSerial, lineage->as_string());
  }
  if (lineage->as_string() != stored->Lineage || planSerial != stored->Serial) {
    return base::Error::Format(
        "the plan is stale: it was made against state serial {} of lineage {}, but the state is "
        "now at serial {} of lineage {}; run plan again",
        planSerial, lineage->as_string(), stored->Serial, stored->Lineage);
  }
  return {};
}

base::Result<std::unique_ptr<Applier>> Applier::New(rpc::UniversalProvider& provider,
                                                    state::Backend& backend,
                                                    log::RunLogger& logger, ApplierConfig config,
                                                    std::optional<state::State> stored) {
  auto* executor = dynamic_cast<rpc::StatementExecutor*>(&provider);
  if (executor == nullptr) {
    return base::Error::New("provider does not support ExecuteStatement method");
  }
  const bool fresh = !stored.has_value();
  if (!fresh) QUODRA_RETURN_IF_ERROR(CheckTarget(*stored, config.Target));
  state::State current = fresh ? FreshState(backend, config.Workspace) : std::move(*stored);
  return std::unique_ptr<Applier>(std::make_unique<DefaultApplier>(
      *executor, backend, logger, std::move(config), std::move(current), fresh));
}

}  // namespace quodra::plan
