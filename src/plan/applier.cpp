#include "plan/applier.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "base/time.h"
#include "plan/database_state.h"
#include "plan/governance_types.h"
#include "plan/dialect_check.h"
#include "plan/object_probe.h"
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

const char* StateResourceType(std::string_view kind) {
  if (kind == kResourceTable) return kTableResourceType;
  if (kind == kResourceView) return kViewResourceType;
  return kIndexResourceType;
}

// The desired object as a plan file held it, when it did not decode (the
// reader leaves such a one in the validation metadata); null otherwise.
const base::Value* Undecoded(const Change& change) {
  auto it = change.Validation.Metadata.find(kDesiredKey);
  return it == change.Validation.Metadata.end() ? nullptr : &it->second;
}

// Checks that a change carries the desired object of its resource type, so
// that a malformed plan file never leaves a state that fails every later
// plan.
base::Error CheckDesiredObject(const Change& change) {
  if (!change.Desired) {
    const base::Value* undecoded = Undecoded(change);
    if (undecoded == nullptr) {
      return base::Error::Format("change {} carries no desired object", change.ID);
    }
    auto decoded = DecodeDesired(change.Resource.Type, *undecoded);
    return base::Error::Wrapf(decoded.ok() ? base::Error::New("not read from the plan")
                                           : decoded.error(),
                              "invalid desired object of change {}", change.ID);
  }
  if (kDesiredResourceTypes[change.Desired->index()] != change.Resource.Type) {
    return base::Error::Format("invalid desired object of change {}: not a {} record", change.ID,
                               change.Resource.Type);
  }
  return {};
}

// The attributes recorded for a checked TABLE, VIEW or INDEX change, from
// its desired object as a value (ToValue of Change::Desired).
base::Value::Map DesiredAttributes(const Change& change, base::Value desired) {
  base::Value::Map attributes = std::move(desired.as_map());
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
  if (change.Desired || Undecoded(change) != nullptr) {
    QUODRA_RETURN_IF_ERROR(CheckDesiredObject(change));
    const std::string& table = std::get<DesiredColumn>(*change.Desired).Table;
    if (table.empty()) {
      return base::Error::Format("invalid desired object of change {}: no table name", change.ID);
    }
    return table;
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

// Checks that `change` (of an applied kind and type) can be recorded once it
// has run, without looking at the state.
base::Error CheckRecordable(const Change& change) {
  if (change.Resource.Type == kResourceColumn) {
    QUODRA_RETURN_IF_ERROR(ColumnTable(change).error());
    if (change.Type != kChangeDelete) QUODRA_RETURN_IF_ERROR(CheckDesiredObject(change));
    return {};
  }
  if (change.Type == kChangeDelete) return {};
  return CheckDesiredObject(change);
}

// The first resource of that type and name in `s`, asked of `index` (which
// applies entries to `s`) when there is one.
const state::ResourceState* FindResource(const state::State& s, std::string_view type,
                                         std::string_view name,
                                         state::JournalReplayer* index = nullptr) {
  if (index != nullptr) return index->Find(type, name);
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
                              base::Value::Map attributes, base::Time now) {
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

// The intent of a change: what recovery needs to ask the database whether
// it took effect and to record it then. `before` is the catalogue text of the
// object an update changes, read just before it runs.
constexpr char kIntentChangeID[] = "id";
constexpr char kIntentType[] = "type";
constexpr char kIntentKind[] = "kind";
constexpr char kIntentName[] = "name";
constexpr char kIntentSchema[] = "schema";
constexpr char kIntentIdentifier[] = "identifier";
constexpr char kIntentBefore[] = "before";

base::Value IntentValue(const Change& change, const std::optional<std::string>& before) {
  base::Value::Map m{{kIntentChangeID, base::Value(change.ID)},
                     {kIntentType, base::Value(change.Type.str())},
                     {kIntentKind, base::Value(change.Resource.Type)},
                     {kIntentName, base::Value(change.Resource.Name)},
                     {kIntentSchema, base::Value(change.Resource.Schema)},
                     {kIntentIdentifier, base::Value(change.Resource.Identifier)}};
  if (change.Desired) {
    m.emplace(kDesiredKey, ToValue(*change.Desired));
  } else if (const base::Value* undecoded = Undecoded(change)) {
    m.emplace(kDesiredKey, *undecoded);
  }
  if (before) m.emplace(kIntentBefore, base::Value(*before));
  return base::Value(std::move(m));
}

std::string IntentText(const base::Value& intent, const char* key) {
  const base::Value* v = intent.Find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// The object `change` creates, changes or drops, as the catalogue names it.
base::Result<ObjectRef> ObjectOf(const Change& change) {
  ObjectRef o;
  o.Kind = change.Resource.Type;
  o.Name = change.Resource.Name;
  o.Schema = change.Resource.Schema;
  if (change.Desired) {
    const std::string& schema =
        std::visit([](const auto& record) -> const std::string& { return record.Schema; },
                   *change.Desired);
    if (!schema.empty()) o.Schema = schema;
  }
  if (o.Kind == kResourceColumn) {
    QUODRA_ASSIGN_OR_RETURN(o.Table, ColumnTable(change));
  }
  return o;
}

// "table orders", "column orders.note".
std::string ObjectName(const Change& change) {
  std::string kind = change.Resource.Type;
  for (char& c : kind) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (change.Resource.Type == kResourceColumn) {
    auto table = ColumnTable(change);
    if (table.ok()) return fmt::format("{} {}.{}", kind, *table, change.Resource.Name);
  }
  return fmt::format("{} {}", kind, change.Resource.Name);
}

// The entry recording a checked TABLE, VIEW or INDEX change that is not a
// DELETE, with `desired`, its desired object as a value.
state::JournalEntry ObjectRecord(const Change& change, base::Value desired,
                                 const state::State& current, const std::string& provider,
                                 base::Time now, state::JournalReplayer* index) {
  const char* type = StateResourceType(change.Resource.Type);
  base::Value::Map attributes = DesiredAttributes(change, std::move(desired));
  const state::ResourceState* existing =
      change.Type == kChangeUpdate ? FindResource(current, type, change.Resource.Name, index)
                                   : nullptr;
  state::JournalEntry entry;
  entry.Resource = Recorded(existing, type, change.Resource.Name, provider, std::move(attributes), now);
  return entry;
}

// True for a change whose record is its desired object: a TABLE, VIEW or
// INDEX change that is not a DELETE.
bool RecordsDesiredObject(const Change& change) {
  return change.Resource.Type != kResourceColumn && change.Type != kChangeDelete;
}

// How `current` records `change` once it has taken effect: one entry, and
// for a dropped table one more for each recorded index of that table, since
// the database drops them with it. `index`, when given, applies entries to
// `current`.
base::Result<std::vector<state::JournalEntry>> RecordEntries(const Change& change,
                                                             const state::State& current,
                                                             const std::string& provider,
                                                             base::Time now,
                                                             state::JournalReplayer* index = nullptr) {
  state::JournalEntry entry;
  const std::string& kind = change.Resource.Type;
  const bool remove = change.Type == kChangeDelete;
  if (kind == kResourceColumn) {
    QUODRA_ASSIGN_OR_RETURN(std::string table, ColumnTable(change));
    const state::ResourceState* recorded = FindResource(current, kTableResourceType, table, index);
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
      QUODRA_RETURN_IF_ERROR(CheckDesiredObject(change));
      columns.as_map().insert_or_assign(change.Resource.Name,
                                        ToValue(std::get<DesiredColumn>(*change.Desired).Column));
    }
    // The edited record must still read back as a table.
    TableState edited;
    if (auto err = FromValue(base::Value(attributes), edited)) {
      return base::Error::Wrapf(err, "failed to read recorded table {}", table);
    }
    entry.Resource = Recorded(recorded, kTableResourceType, table, provider, std::move(attributes), now);
    return std::vector<state::JournalEntry>{std::move(entry)};
  }
  const char* type = StateResourceType(kind);
  std::vector<state::JournalEntry> entries;
  if (remove) {
    entry.Op = state::JournalEntry::Kind::Remove;
    entry.Resource.Type = type;
    entry.Resource.Name = change.Resource.Name;
    entries.push_back(std::move(entry));
    if (kind == kResourceTable) {
      for (const auto& r : current.Resources) {
        if (r.Type != kIndexResourceType || !IsRecorded(r) || r.Instances.empty() ||
            !r.Instances.front().Attributes) {
          continue;
        }
        const base::Value::Map& attributes = *r.Instances.front().Attributes;
        auto table = attributes.find("table");
        if (table == attributes.end() || !table->second.is_string() ||
            table->second.as_string() != change.Resource.Name) {
          continue;
        }
        state::JournalEntry index;
        index.Op = state::JournalEntry::Kind::Remove;
        index.Resource.Type = r.Type;
        index.Resource.Name = r.Name;
        entries.push_back(std::move(index));
      }
    }
    return entries;
  }
  QUODRA_RETURN_IF_ERROR(CheckDesiredObject(change));
  entries.push_back(ObjectRecord(change, ToValue(*change.Desired), current, provider, now, index));
  return entries;
}

class DefaultApplier final : public Applier {
 public:
  // `provider` and `executor` are null for an applier that only removes
  // records.
  DefaultApplier(rpc::UniversalProvider* provider, rpc::StatementExecutor* executor,
                 state::Backend& backend, log::RunLogger& logger, ApplierConfig config,
                 state::State current, bool fresh)
      : provider_(provider),
        executor_(executor),
        backend_(backend),
        journal_(backend.Journaling()),
        logger_(logger),
        config_(std::move(config)),
        state_(std::move(current)),
        serialRaised_(fresh) {
    if (!config_.Target.ProviderType.empty()) BindTarget(state_, config_.Target);
  }

  base::Error ApplyChange(const base::Context& ctx, const Change& change) override {
    const std::optional<std::size_t> at = ExpectedIndex(change);
    // A change sent with an earlier one has run already, whatever `ctx`
    // says now: it is reported and recorded as it went.
    if (at && *at >= ahead_.next && *at < ahead_.end) return RanAhead(ctx, change, *at);
    if (auto err = ctx.Err()) return err;
    // Everything that can be checked is checked before the database is
    // touched. The record of a table, view or index is made once the change
    // has run, from the desired object its intent holds by then.
    const base::Time now = config_.Clock->NowUTC();
    std::vector<state::JournalEntry> entries;
    if (RecordsDesiredObject(change)) {
      QUODRA_RETURN_IF_ERROR(CheckDesiredObject(change));
    } else {
      QUODRA_ASSIGN_OR_RETURN(entries,
                              RecordEntries(change, state_, config_.ProviderName, now, &replayer_));
    }
    QUODRA_ASSIGN_OR_RETURN(std::string intent, IntentFor(ctx, change));
    bool rolledBack = false;
    if (auto err = Execute(ctx, change, at, rolledBack)) {
      Unapplied(ctx, intent, rolledBack);
      return err;
    }
    return Record(ctx, change, intent, std::move(entries), now);
  }

  void Expect(const std::vector<Change>& changes) override {
    expected_ = &changes;
    ahead_ = Ahead{};
  }

  base::Error RemoveResource(const base::Context& ctx, const std::string& type,
                             const std::string& name) override {
    if (auto err = ctx.Err()) return err;
    std::vector<state::JournalEntry> entries(1);
    entries.front().Op = state::JournalEntry::Kind::Remove;
    entries.front().Resource.Type = type;
    entries.front().Resource.Name = name;
    if (auto err = Persist(ctx, std::move(entries))) {
      return base::Error::Wrapf(err, "failed to remove {}.{} from the state", type, name);
    }
    return {};
  }

  base::Error Finish(const base::Context& ctx) override {
    // Changes that committed together with an earlier one that the run
    // stopped at are recorded all the same, so that the state holds what
    // the database holds; one of them that failed keeps its intent when its
    // outcome is unknown.
    for (std::size_t i = ahead_.next; i < ahead_.committed; ++i) {
      const Change& c = (*expected_)[i];
      const std::string& intent = intentOf_.at(&c);
      auto entries = RanAheadEntries(c, intent, config_.Clock->NowUTC());
      if (!entries.ok()) {
        kept_.insert(intent);  // the next run settles it against the database
        continue;
      }
      entries->back().IntentID = intent;
      settled_.insert(intent);
      for (auto& entry : *entries) replayer_.Apply(std::move(entry));
      unsaved_ = true;
    }
    if (ahead_.failed && ahead_.next <= ahead_.committed && !ahead_.rolledBack) {
      kept_.insert(intentOf_.at(&(*expected_)[ahead_.committed]));
    }
    ahead_ = Ahead{};
    // Intents of changes that never ran are dropped: nothing to settle.
    for (const auto& [change, id] : intentOf_) {
      if (settled_.contains(id) || kept_.contains(id)) {
        continue;
      }
      state::JournalEntry drop;
      drop.Op = state::JournalEntry::Kind::Resolve;
      drop.IntentID = id;
      replayer_.Apply(std::move(drop));
      unsaved_ = true;
    }
    intentOf_.clear();
    if (!unsaved_) return {};
    QUODRA_RETURN_IF_ERROR(SaveWhole(ctx));
    return {};
  }

  const state::State& State() const override { return state_; }
  state::State TakeState() override { return std::move(state_); }

 private:
  // The desired object of `change` as a value: moved out of its intent `id`
  // (which the change's record is about to settle), else made.
  base::Value TakeIntentDesired(const Change& change, const std::string& id) {
    // The member `key` of `map` when it is a map itself, else null.
    auto mapMember = [](base::Value::Map& map, const std::string& key) -> base::Value* {
      auto it = map.find(key);
      return it != map.end() && it->second.is_map() ? &it->second : nullptr;
    };
    base::Value* pending = id.empty() ? nullptr : mapMember(state_.Metadata, state::kPendingChangesKey);
    base::Value* intent = pending ? mapMember(pending->as_map(), id) : nullptr;
    base::Value* desired = intent ? mapMember(intent->as_map(), kDesiredKey) : nullptr;
    return desired ? std::exchange(*desired, base::Value()) : ToValue(*change.Desired);
  }

  // The id of the durable intent of `change`. Intents are written in
  // batches: the change without one and up to batchSize_ - 1 expected after
  // it (stopping before an update, whose object is read just before it
  // runs), made durable at once. While the expected changes run, the next
  // batch is appended ahead of time and the journal's background flush makes
  // it durable; reaching it then only confirms the flush. Empty for a change
  // without statements, which touches no database.
  base::Result<std::string> IntentFor(const base::Context& ctx, const Change& change) {
    if (!HasStatements(change)) return std::string();
    const std::optional<std::size_t> at = ExpectedIndex(change);
    if (!intentOf_.contains(&change)) {
      QUODRA_RETURN_IF_ERROR(WriteIntents(ctx, change, at, /*sync=*/true));
    } else if (at && *at >= durable_) {
      // Only the batch's own lines are waited for: the records appended
      // since need not be durable yet.
      if (auto err = journal_->SyncJournalTo(ctx, announcedEnd_)) {
        return base::Error::Wrapf(err, "failed to record the intent of change {}", change.ID);
      }
      durable_ = announced_;
    }
    // Changes that run one call each reach the next batch one by one: it
    // is written once half the current one is used. A call that runs
    // several takes every durable intent, so the next batch is written at
    // once, to be durable by the time that call returns.
    const bool writeAhead =
        at && (transactionsOffered_ ? announced_ == durable_ : announced_ - *at <= batchSize_ / 2);
    if (writeAhead && journal_ != nullptr && saved_ && announced_ < expected_->size() &&
        (*expected_)[announced_].Type != kChangeUpdate) {
      // Written ahead; a failure here leaves the change to write its own.
      (void)WriteIntents(ctx, (*expected_)[announced_], announced_, /*sync=*/false);
    }
    return intentOf_.at(&change);
  }

  std::optional<std::size_t> ExpectedIndex(const Change& change) const {
    if (expected_ == nullptr || expected_->empty() || &change < &expected_->front() ||
        &change > &expected_->back()) {
      return std::nullopt;
    }
    return static_cast<std::size_t>(&change - &expected_->front());
  }

  // Writes the intents of `first` (at index `at` of the expected changes)
  // and of the batch after it; durable before returning with `sync`.
  base::Error WriteIntents(const base::Context& ctx, const Change& first,
                           std::optional<std::size_t> at, bool sync) {
    std::vector<const Change*> batch{&first};
    if (at) {
      std::size_t next = *at + 1;
      for (; next < expected_->size() && batch.size() < batchSize_ &&
             (*expected_)[next].Type != kChangeUpdate;
           ++next) {
        const Change& c = (*expected_)[next];
        if (HasStatements(c) && !CheckRecordable(c)) batch.push_back(&c);
      }
      announced_ = next;
      batchSize_ = std::min(batchSize_ * 2, kMaxBatch);
    }
    std::vector<state::JournalEntry> intents;
    for (const Change* c : batch) {
      std::optional<std::string> before;
      if (c->Type == kChangeUpdate) {
        QUODRA_ASSIGN_OR_RETURN(ObjectRef object, ObjectOf(*c));
        auto probed = ProbeObject(ctx, *provider_, config_.Target.ProviderType, object);
        if (!probed.ok()) {
          return base::Error::Wrapf(probed.error(), "failed to read {} before change {}",
                                    ObjectName(*c), c->ID);
        }
        before = std::move(*probed);
      }
      state::JournalEntry intent;
      intent.Op = state::JournalEntry::Kind::Intent;
      intent.IntentID = fmt::format("{:010}.{:06}", RunSerial(), ++intentSeq_);
      intent.Intent = IntentValue(*c, before);
      intentOf_[c] = intent.IntentID;
      intents.push_back(std::move(intent));
    }
    if (auto err = Persist(ctx, std::move(intents), sync)) {
      // None of these changes runs on these intents; Finish's save must not
      // keep them.
      for (const Change* c : batch) {
        state::JournalEntry drop;
        drop.Op = state::JournalEntry::Kind::Resolve;
        drop.IntentID = intentOf_.at(c);
        replayer_.Apply(std::move(drop));
        intentOf_.erase(c);
      }
      if (at) announced_ = durable_ = *at;
      return base::Error::Wrapf(err, "failed to record the intent of change {}", first.ID);
    }
    if (sync && at) durable_ = announced_;
    if (journal_ != nullptr && !sync) {
      // Made durable while the changes before them run.
      announcedEnd_ = journal_->JournalEnd();
      journal_->StartJournalSync();
    }
    return {};
  }

  static bool HasStatements(const Change& change) {
    return std::any_of(change.SQL.begin(), change.SQL.end(),
                       [](const std::string& sql) { return !sql.empty(); });
  }

  // The serial this run's saves write.
  std::int64_t RunSerial() const { return serialRaised_ ? state_.Serial : state_.Serial + 1; }

  // Drops intent `id` of a change that did not take effect; a failure to
  // write the entry leaves the intent for Finish's save, or for the next
  // run to settle.
  void Settle(const base::Context& ctx, const std::string& id) {
    settled_.insert(id);
    state::JournalEntry drop;
    drop.Op = state::JournalEntry::Kind::Resolve;
    drop.IntentID = id;
    std::vector<state::JournalEntry> one;
    one.push_back(std::move(drop));
    (void)Persist(ctx, std::move(one));
  }

  // The non-empty statements of `change` as one text.
  static std::string StatementsOf(const Change& change) {
    std::string statements;
    for (const auto& sql : change.SQL) {
      if (sql.empty()) continue;
      if (!statements.empty()) statements += "\n;\n";
      statements += sql;
    }
    return statements;
  }

  // Runs the change's statements in one transaction, sent as one text
  // (rpc::TransactionText), so that a change costs at most one round trip
  // to the plug-in and its database. Both plug-ins run such a text
  // statement by statement and stop at the first failure, leaving the
  // transaction open for the ROLLBACK. When the plug-in can run several
  // transactions in one call, the expected changes after `change` whose
  // intents are durable go with it (Group); their outcomes wait in ahead_
  // for ApplyChange to report and record them.
  base::Error Execute(const base::Context& ctx, const Change& change,
                      std::optional<std::size_t> at, bool& rolledBack) {
    std::string statements = StatementsOf(change);
    if (statements.empty()) return {};
    if (executor_ == nullptr) {
      rolledBack = true;  // nothing was sent
      return base::Error::Format("change {} has statements to run but no provider is connected",
                                 change.ID);
    }
    if (transactionsOffered_ && at) {
      const std::vector<const Change*> group = Group(*at);
      if (group.size() > 1) {
        std::vector<std::string> texts{std::move(statements)};
        for (std::size_t i = 1; i < group.size(); ++i) texts.push_back(StatementsOf(*group[i]));
        auto run = executor_->ExecuteTransactions(ctx, texts);
        if (!run.ok()) {
          // Any of them may have committed before the call failed: each
          // intent stays for the next run to settle against the database.
          for (const Change* c : group) kept_.insert(intentOf_.at(c));
          return Failed(change, texts.front(), run.error());
        }
        if (run->has_value()) {
          rpc::TransactionsRun& done = **run;
          if (done.Committed == 0) {
            rolledBack = done.RolledBack;
            return Failed(change, texts.front(), done.Failed);
          }
          ahead_.next = *at + 1;
          ahead_.committed = *at + done.Committed;
          ahead_.end = done.Failed ? ahead_.committed + 1 : *at + group.size();
          ahead_.failed = std::move(done.Failed);
          ahead_.rolledBack = done.RolledBack;
          return {};
        }
        transactionsOffered_ = false;
        statements = std::move(texts.front());
      }
    }
    auto result = executor_->ExecuteStatement(ctx, rpc::TransactionText(statements));
    if (result.ok()) return {};
    // The transaction may already be gone (a failed COMMIT ends it on some
    // databases; both plug-ins then answer ROLLBACK without failing). A
    // failed ROLLBACK means the plug-in or its connection is gone, and
    // with it the knowledge whether COMMIT took effect.
    rolledBack = executor_->ExecuteStatement(ctx, "ROLLBACK").ok();
    return Failed(change, statements, result.error());
  }

  // Logs the failure of `change`'s statements and returns it.
  base::Error Failed(const Change& change, const std::string& statements, const base::Error& err) {
    logger_.Error("Failed to execute statement",
                  {{"sql", statements}, {"error", err}, {"change_id", change.ID}});
    return base::Error::Wrap(err, "failed to execute SQL statement");
  }

  // The expected change at `at` and those after it that can run in the
  // same call: each has a durable intent and is checked, and its record
  // does not depend on the records of the changes before it being made
  // first (no column change, whose table record is read before it runs,
  // and no update, whose object is read just before it runs). At most
  // kMaxBatch changes and about kMaxGroupText bytes of statements go
  // together, well within what one call to a plug-in may carry.
  std::vector<const Change*> Group(std::size_t at) const {
    std::vector<const Change*> group{&(*expected_)[at]};
    std::size_t text = 0;
    for (std::size_t i = at + 1; i < durable_ && group.size() < kMaxBatch; ++i) {
      const Change& c = (*expected_)[i];
      if (c.Resource.Type == kResourceColumn || c.Type == kChangeUpdate || !intentOf_.contains(&c)) {
        break;
      }
      for (const auto& sql : c.SQL) text += sql.size();
      if (text > kMaxGroupText) break;
      group.push_back(&c);
    }
    return group;
  }

  // After a change did not take effect: one that was rolled back certainly
  // did not, and its intent is dropped; one whose outcome is unknown (the
  // plug-in or its connection is gone) keeps its intent for the next run to
  // settle against the database.
  void Unapplied(const base::Context& ctx, const std::string& intent, bool rolledBack) {
    if (!intent.empty() && rolledBack) Settle(ctx, intent);
    if (!rolledBack) kept_.insert(intent);
  }

  // Records a change that took effect: `entries` (made before it ran) and,
  // for a table, view or index that stays, its desired object; settles its
  // intent.
  base::Error Record(const base::Context& ctx, const Change& change, const std::string& intent,
                     std::vector<state::JournalEntry> entries, base::Time now) {
    if (RecordsDesiredObject(change)) {
      entries.push_back(ObjectRecord(change, TakeIntentDesired(change, intent), state_,
                                     config_.ProviderName, now, &replayer_));
    }
    if (!entries.empty()) entries.back().IntentID = intent;
    if (!intent.empty()) settled_.insert(intent);
    if (auto err = Persist(ctx, std::move(entries))) {
      return base::Error::Wrapf(err,
                                "change {} was applied to the database but could not be recorded "
                                "in the state",
                                change.ID);
    }
    return {};
  }

  // The entries recording a change of a group that committed, made now
  // that the changes before it are recorded.
  base::Result<std::vector<state::JournalEntry>> RanAheadEntries(const Change& change,
                                                                 const std::string& intent,
                                                                 base::Time now) {
    if (RecordsDesiredObject(change)) {
      std::vector<state::JournalEntry> entries;
      entries.push_back(ObjectRecord(change, TakeIntentDesired(change, intent), state_,
                                     config_.ProviderName, now, &replayer_));
      return entries;
    }
    return RecordEntries(change, state_, config_.ProviderName, now, &replayer_);
  }

  // Reports and records change `at` of a group that ran in one call.
  base::Error RanAhead(const base::Context& ctx, const Change& change, std::size_t at) {
    ahead_.next = at + 1;
    const std::string& intent = intentOf_.at(&change);
    if (at >= ahead_.committed) {
      Unapplied(ctx, intent, ahead_.rolledBack);
      return Failed(change, StatementsOf(change), ahead_.failed);
    }
    const base::Time now = config_.Clock->NowUTC();
    std::vector<state::JournalEntry> entries;
    if (!RecordsDesiredObject(change)) {
      auto made = RecordEntries(change, state_, config_.ProviderName, now, &replayer_);
      if (!made.ok()) {
        kept_.insert(intent);  // the next run settles it against the database
        return base::Error::Wrapf(made.error(),
                                  "change {} was applied to the database but could not be "
                                  "recorded in the state",
                                  change.ID);
      }
      entries = std::move(*made);
    }
    return Record(ctx, change, intent, std::move(entries), now);
  }

  // Makes `entries` part of state_ and of the stored state: appended to the
  // journal once this run's document is stored and the backend keeps one,
  // else with a whole save. Written before returning; with `sync`, also
  // durable (the journal synced).
  base::Error Persist(const base::Context& ctx, std::vector<state::JournalEntry> entries,
                      bool sync = false) {
    if (journal_ == nullptr || !saved_) {
      for (auto& entry : entries) replayer_.Apply(std::move(entry));
      return SaveWhole(ctx);
    }
    base::Error err;
    if (!entries.empty()) {
      for (auto& entry : entries) {
        entry.Lineage = state_.Lineage;
        entry.Serial = state_.Serial;
      }
      unsaved_ = true;
      err = journal_->AppendJournalEntries(ctx, entries);  // together, in one write
    }
    for (auto& entry : entries) replayer_.Apply(std::move(entry));  // in state_ either way
    if (!err && sync) err = journal_->SyncJournal(ctx);
    return err;
  }

  base::Error SaveWhole(const base::Context& ctx) {
    if (!serialRaised_) {
      ++state_.Serial;
      serialRaised_ = true;
    }
    state_.UpdatedAt = config_.Clock->NowUTC();
    if (auto err = backend_.Save(ctx, state_)) {
      unsaved_ = true;
      return base::Error::Wrap(err, "failed to save state");
    }
    saved_ = true;
    unsaved_ = false;
    return {};
  }

  static constexpr std::size_t kMaxBatch = 64;
  static constexpr std::size_t kMaxGroupText = std::size_t{1} << 20;

  // The changes after ApplyChange's last one that ran in the same call:
  // the expected changes from `next` below `end` are still to be reported,
  // those below `committed` took effect, and the one at `committed` (when
  // below `end`) failed with `failed`.
  struct Ahead {
    std::size_t next = 0;
    std::size_t committed = 0;
    std::size_t end = 0;
    base::Error failed;
    bool rolledBack = false;
  };

  rpc::UniversalProvider* provider_;    // null: records are only removed
  rpc::StatementExecutor* executor_;
  state::Backend& backend_;
  state::JournalingBackend* journal_;  // null: a whole save per change
  log::RunLogger& logger_;
  ApplierConfig config_;
  state::State state_;
  state::JournalReplayer replayer_{state_};  // every entry goes to state_ through it
  bool serialRaised_;     // the run's serial is set (a fresh state starts at 1)
  bool saved_ = false;    // the document of this run's serial is stored
  bool unsaved_ = false;  // state_ holds changes the stored document lacks
  const std::vector<Change>* expected_ = nullptr;  // Expect's changes
  std::unordered_map<const Change*, std::string> intentOf_;  // this run's intents
  std::unordered_set<std::string> settled_;  // intents settled by this run
  std::unordered_set<std::string> kept_;     // intents left for the next run
  std::size_t batchSize_ = 8;         // intents written together next time
  std::size_t announced_ = 0;         // expected changes before this index have intents
  std::size_t durable_ = 0;           // ... which are durable before this index
  state::JournalMark announcedEnd_ = 0;  // the journal's end after the last intents
  std::int64_t intentSeq_ = 0;
  Ahead ahead_;
  bool transactionsOffered_ = true;  // until the executor says otherwise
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
    if (c.Type != kChangeDelete && !c.Desired && Undecoded(c) == nullptr) {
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

namespace {

// The change an intent announces, as much of it as recording needs.
Change ChangeOfIntent(const base::Value& intent) {
  Change c;
  c.ID = IntentText(intent, kIntentChangeID);
  c.Type = IntentText(intent, kIntentType);
  c.Resource.Type = IntentText(intent, kIntentKind);
  c.Resource.Name = IntentText(intent, kIntentName);
  c.Resource.Schema = IntentText(intent, kIntentSchema);
  c.Resource.Identifier = IntentText(intent, kIntentIdentifier);
  if (const base::Value* desired = intent.Find(kDesiredKey)) {
    // One that does not decode stays as written, for recording to refuse.
    auto decoded = DecodeDesired(c.Resource.Type, *desired);
    if (decoded.ok()) {
      c.Desired = std::move(decoded).value();
    } else {
      c.Validation.Metadata[kDesiredKey] = *desired;
    }
  }
  return c;
}

const char* PastTense(const Change& c) {
  if (c.Type == kChangeDelete) return "dropped";
  if (c.Type == kChangeUpdate) return "updated";
  return c.Resource.Type == kResourceColumn ? "added" : "created";
}

}  // namespace

base::Result<bool> RecoverInterruptedChanges(const base::Context& ctx,
                                             rpc::UniversalProvider& provider,
                                             state::Backend& backend, log::RunLogger& logger,
                                             const ApplierConfig& config, state::State& stored) {
  const auto pending = state::PendingIntents(stored);
  if (pending.empty()) return false;
  for (const auto& [id, intent] : pending) {
    const Change c = ChangeOfIntent(intent);
    const std::string object = ObjectName(c);
    auto ref = ObjectOf(c);
    if (!ref.ok() || !IsAppliedKind(c.Resource.Type) ||
        (c.Type != kChangeCreate && c.Type != kChangeUpdate && c.Type != kChangeDelete)) {
      return base::Error::Format("interrupted change {} ({}) cannot be read from the state", id,
                                 object);
    }
    auto now = ProbeObject(ctx, provider, config.Target.ProviderType, *ref);
    if (!now.ok()) {
      return base::Error::Wrapf(now.error(),
                                "failed to check interrupted change {} ({}) against the database",
                                c.ID, object);
    }
    bool tookEffect = now->has_value();
    if (c.Type == kChangeDelete) {
      tookEffect = !now->has_value();
    } else if (c.Type == kChangeUpdate && tookEffect) {
      const base::Value* before = intent.Find(kIntentBefore);
      tookEffect = before == nullptr || !before->is_string() || before->as_string() != **now;
    }
    std::vector<state::JournalEntry> entries;
    if (tookEffect) {
      auto recorded = RecordEntries(c, stored, config.ProviderName, config.Clock->NowUTC());
      if (!recorded.ok()) {
        logger.Warn(fmt::format("Recovered interrupted change: {} was {} but cannot be recorded "
                                "(intent dropped)",
                                object, PastTense(c)),
                    {{"error", recorded.error()}});
        tookEffect = false;
      } else {
        entries = std::move(*recorded);
      }
    }
    if (!tookEffect) {
      state::JournalEntry drop;
      drop.Op = state::JournalEntry::Kind::Resolve;
      entries.push_back(std::move(drop));
      logger.Info(fmt::format("Recovered interrupted change: {} was not {} (intent dropped)",
                              object, PastTense(c)));
    } else {
      logger.Info(fmt::format("Recovered interrupted change: {} was {} (recorded in the state)",
                              object, PastTense(c)));
    }
    entries.back().IntentID = id;
    for (auto& entry : entries) state::ApplyJournalEntry(stored, std::move(entry));
  }
  stored.Serial += 1;
  stored.UpdatedAt = config.Clock->NowUTC();
  if (auto err = backend.Save(ctx, stored)) return base::Error::Wrap(err, "failed to save state");
  return true;
}

base::Result<std::unique_ptr<Applier>> Applier::New(rpc::UniversalProvider& provider,
                                                    state::Backend& backend,
                                                    log::RunLogger& logger, ApplierConfig config,
                                                    std::optional<state::State> stored) {
  auto* executor = provider.Statements();
  if (executor == nullptr) {
    return base::Error::New("provider does not support ExecuteStatement method");
  }
  const bool fresh = !stored.has_value();
  if (!fresh) QUODRA_RETURN_IF_ERROR(CheckTarget(*stored, config.Target));
  state::State current = fresh ? state::NewStateDocument(backend.Type(), config.Workspace, *config.Clock)
                                : std::move(*stored);
  return std::unique_ptr<Applier>(std::make_unique<DefaultApplier>(
      &provider, executor, backend, logger, std::move(config), std::move(current), fresh));
}

base::Result<std::unique_ptr<Applier>> Applier::NewStateOnly(state::Backend& backend,
                                                             log::RunLogger& logger,
                                                             ApplierConfig config,
                                                             std::optional<state::State> stored) {
  const bool fresh = !stored.has_value();
  if (!fresh && !config.Target.ProviderType.empty()) {
    QUODRA_RETURN_IF_ERROR(CheckTarget(*stored, config.Target));
  }
  state::State current = fresh ? state::NewStateDocument(backend.Type(), config.Workspace, *config.Clock)
                                : std::move(*stored);
  return std::unique_ptr<Applier>(std::make_unique<DefaultApplier>(
      nullptr, nullptr, backend, logger, std::move(config), std::move(current), fresh));
}

}  // namespace quodra::plan
