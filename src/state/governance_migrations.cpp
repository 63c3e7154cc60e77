/*
 * Builds each migrated governance document as a new value and leaves the old one unchanged. Start
 * supplies the part both steps share: the target version, the old creation time, an update time of
 * now, copies of the kinds no step names, a copy of the dependencies and empty resource hashes.
 * Each step's Migrate then copies data objects, implementations, permission sets and encryption
 * policies through CopyAll, applying its change to every copy. Migrate checks only for null and
 * never calls Validate, so running Validate first is up to the caller.
 */
#include "state/governance_migrations.h"

#include <fmt/format.h>

#include "log/logger.h"

namespace quodra::state {

namespace {

base::Error NilState() { return base::Error::New("state cannot be nil"); }

// A new record equal to `record` (null stays null), after `change` on it.
template <typename T, typename Change>
std::shared_ptr<T> Copy(const std::shared_ptr<T>& record, const Change& change) {
  // Null entries stay null, so a copied map keeps every key it had.
  if (!record) return nullptr;
  // The record itself is copied, not the pointer, so `change` cannot alter a record the old
  // document still shares.
  auto out = std::make_shared<T>(*record);
  change(*out);
  return out;
}

// Every record of `from` copied into a new map after `change`; the map is
// always present.
template <typename T, typename Change>
RecordMap<T> CopyAll(const OptRecordMap<T>& from, const Change& change) {
  RecordMap<T> out;
  // An absent map yields an empty present one. CarryOver checks for absence first where absence
  // must be kept.
  if (!from) return out;
  for (const auto& [key, record] : *from) out.emplace_hint(out.end(), key, Copy(record, change));
  return out;
}

// Records of a kind the step does not name: copied unchanged, an absent map
// stays absent.
template <typename T>
OptRecordMap<T> CarryOver(const OptRecordMap<T>& from) {
  if (!from) return std::nullopt;
  return CopyAll(from, [](T&) {});
}

constexpr auto kUnchanged = [](auto&) {};

// The parts both steps share: version, times, dependency lists copied, the
// hashes emptied, and the kinds no step names carried over.
GovernanceState Start(const GovernanceState& old, const char* version) {
  GovernanceState s;
  s.Version = version;
  s.CreatedAt = old.CreatedAt;
  s.UpdatedAt = base::Time::Now();
  s.SyncJobs = CarryOver(old.SyncJobs);
  s.Views = CarryOver(old.Views);
  s.Functions = CarryOver(old.Functions);
  s.Classifications = CarryOver(old.Classifications);
  s.Permissions = CarryOver(old.Permissions);
  s.Roles = CarryOver(old.Roles);
  s.ServiceAccounts = CarryOver(old.ServiceAccounts);
  s.IdentityProviders = CarryOver(old.IdentityProviders);
  s.Dependencies.emplace();
  // The list is copied whole, and an absent list in the old document becomes an empty present one.
  if (old.Dependencies) *s.Dependencies = *old.Dependencies;
  s.ResourceHashes.emplace();
  return s;
}

}  // namespace

std::string Migration_1_0_to_1_1::GetDescription() const {
  return "Add business_owner and technical_owner fields to data objects";
}

base::Error Migration_1_0_to_1_1::Validate(const base::Context&,
                                           const GovernanceState* state) const {
  if (state == nullptr) return NilState();
  return {};
}

base::Result<GovernanceState> Migration_1_0_to_1_1::Migrate(const base::Context&,
                                                            const GovernanceState* old) const {
  if (old == nullptr) return NilState();
  log::Debug("Applying migration 1.0 -> 1.1");
  GovernanceState s = Start(*old, "1.1");
  // The time is read once, so all data objects get the same time. It is taken after Start, so it
  // can be slightly later than the document's UpdatedAt.
  const base::Time now = base::Time::Now();
  s.DataObjects = CopyAll(old->DataObjects, [&](DataObjectState& d) {
    // Example: owner "team-a", business_owner "" and technical_owner "ops" give business_owner
    // "team-a" and technical_owner "ops".
    if (d.BusinessOwner.empty()) d.BusinessOwner = d.Owner;
    if (d.TechnicalOwner.empty()) d.TechnicalOwner = d.Owner;
    d.UpdatedAt = now;
  });
  // CopyAll is used here instead of CarryOver, so these three kinds are present in the result even
  // when they are absent in the old document.
  s.Implementations = CopyAll(old->Implementations, kUnchanged);
  s.PermissionSets = CopyAll(old->PermissionSets, kUnchanged);
  s.EncryptionPolicies = CopyAll(old->EncryptionPolicies, kUnchanged);
  log::Info("Migration 1.0 -> 1.1 completed successfully");
  return s;
}

std::string Migration_1_1_to_1_2::GetDescription() const {
  return "Add status field to all governance resources";
}

base::Error Migration_1_1_to_1_2::Validate(const base::Context&,
                                           const GovernanceState* state) const {
  if (state == nullptr) return NilState();
  // The match is on exact text: "1.1" passes, while "1.1.0" and "1.0" fail.
  if (state->Version != "1.1") {
    return base::Error::New(fmt::format("expected version 1.1, got {}", state->Version));
  }
  return {};
}

base::Result<GovernanceState> Migration_1_1_to_1_2::Migrate(const base::Context&,
                                                            const GovernanceState* old) const {
  if (old == nullptr) return NilState();
  log::Debug("Applying migration 1.1 -> 1.2");
  GovernanceState s = Start(*old, "1.2");
  const base::Time now = base::Time::Now();
  auto activate = [&](auto& record) {
    // A status such as "disabled" is kept and only an empty one becomes "active", but every copied
    // record gets the new UpdatedAt.
    if (record.Status.empty()) record.Status = "active";
    record.UpdatedAt = now;
  };
  s.DataObjects = CopyAll(old->DataObjects, activate);
  s.Implementations = CopyAll(old->Implementations, activate);
  s.PermissionSets = CopyAll(old->PermissionSets, activate);
  s.EncryptionPolicies = CopyAll(old->EncryptionPolicies, activate);
  log::Info("Migration 1.1 -> 1.2 completed successfully");
  return s;
}

void MigrationRunner::RegisterMigration(std::shared_ptr<StateMigration> migration) {
  const std::string from = migration->GetFromVersion();
  const std::string to = migration->GetToVersion();
  migrations_.insert_or_assign(fmt::format("{}->{}", from, to), std::move(migration));
  log::Debug("Registered state migration from %s to %s", from, to);
}

MigrationRunner NewMigrationRunner() {
  MigrationRunner runner;
  // The keys are "1.0->1.1" and "1.1->1.2", so the ordered map lists the steps in this order.
  runner.RegisterMigration(std::make_shared<Migration_1_0_to_1_1>());
  runner.RegisterMigration(std::make_shared<Migration_1_1_to_1_2>());
  return runner;
}

}  // namespace quodra::state
