/*
 * Tests the two governance-document migrations and the runner that holds them. Each step reads the
 * old document through a pointer and returns a new one, leaving the input untouched. The first
 * step fills data-object owner fields and clears resource hashes; the second sets a default status
 * on the kinds it names. The runner keys steps by "from->to", so registering a step for the same
 * versions replaces the earlier one.
 */
#include "state/governance_migrations.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quodra::state {
namespace {

const base::Context kCtx = base::Context::Background();

// Document maps hold records by shared pointer, and a null entry is allowed.
template <typename T>
std::shared_ptr<T> Rec(T v) {
  return std::make_shared<T>(std::move(v));
}

// One record of every kind, a null entry, and dependency lists.
GovernanceState Full(const char* version) {
  GovernanceState s = NewGovernanceState();
  s.Version = version;
  // A fixed creation time lets the steps be checked to carry it over unchanged. In the records
  // below, "kept" already has a business owner and status, and "orphan" has no owner at all.
  s.CreatedAt = base::Time::FromUnix(1000);
  (*s.DataObjects)["owned"] = Rec(DataObjectState{.Name = "owned", .Owner = "ops"});
  (*s.DataObjects)["kept"] = Rec(DataObjectState{
      .Name = "kept", .Owner = "ops", .BusinessOwner = "biz", .Status = "deprecated"});
  (*s.DataObjects)["orphan"] = Rec(DataObjectState{.Name = "orphan"});
  (*s.DataObjects)["null"] = nullptr;
  (*s.Implementations)["i"] = Rec(ImplementationState{.Name = "i"});
  (*s.PermissionSets)["p"] = Rec(PermissionSetState{.Name = "p", .Status = "draft"});
  (*s.EncryptionPolicies)["e"] = Rec(EncryptionPolicyState{.Name = "e"});
  (*s.SyncJobs)["j"] = Rec(SyncJobState{.Name = "j"});
  (*s.Views)["v"] = Rec(GovernanceViewState{.Name = "v"});
  (*s.Functions)["f"] = Rec(GovernanceFunctionState{.Name = "f"});
  (*s.Classifications)["c"] = Rec(ClassificationState{.Name = "c"});
  (*s.Permissions)["perm"] = Rec(PermissionState{.Name = "perm"});
  (*s.Roles)["r"] = Rec(RoleState{.Name = "r"});
  (*s.ServiceAccounts)["sa"] = Rec(ServiceAccountState{.Name = "sa"});
  (*s.IdentityProviders)["idp"] = Rec(IdentityProviderState{.Name = "idp"});
  (*s.Dependencies)["i"] = {"owned", "kept"};
  (*s.ResourceHashes)["owned"] = "abc";
  return s;
}

TEST(GovernanceMigrationsTest, StepsKeepEveryKindAndChangeOnlyWhatTheyName) {
  const GovernanceState old = Full("1.0");
  // The text before migration, compared afterwards to show that Migrate did not change its input.
  const std::string before = *old.Serialize();

  auto v11 = Migration_1_0_to_1_1().Migrate(kCtx, &old);
  ASSERT_TRUE(v11.ok());
  EXPECT_EQ(*old.Serialize(), before);  // the old document is untouched
  EXPECT_EQ(v11->Version, "1.1");
  EXPECT_EQ(v11->CreatedAt, old.CreatedAt);
  EXPECT_EQ(v11->GetResourceCount(), old.GetResourceCount());
  EXPECT_TRUE(v11->ResourceHashes->empty());
  EXPECT_EQ(v11->Dependencies, old.Dependencies);
  const auto& owned = v11->DataObjects->at("owned");
  // The pointers differ because the step copies a record before editing it, so the old document
  // keeps its own.
  EXPECT_NE(owned, old.DataObjects->at("owned"));  // a new record
  // owned had only Owner, which is copied into both owner fields. kept keeps its business owner
  // and gets only the technical one, and orphan stays empty.
  EXPECT_EQ(owned->BusinessOwner, "ops");
  EXPECT_EQ(owned->TechnicalOwner, "ops");
  EXPECT_FALSE(owned->UpdatedAt.IsZero());
  EXPECT_EQ(v11->DataObjects->at("kept")->BusinessOwner, "biz");
  EXPECT_EQ(v11->DataObjects->at("kept")->TechnicalOwner, "ops");
  EXPECT_EQ(v11->DataObjects->at("orphan")->BusinessOwner, "");
  // A null entry stays null, neither dropped nor filled in.
  EXPECT_EQ(v11->DataObjects->at("null"), nullptr);
  // The first step sets no status; that is left to the second step.
  EXPECT_EQ(v11->DataObjects->at("owned")->Status, "");

  auto v12 = Migration_1_1_to_1_2().Migrate(kCtx, &*v11);
  ASSERT_TRUE(v12.ok());
  EXPECT_EQ(v12->Version, "1.2");
  EXPECT_EQ(v12->GetResourceCount(), old.GetResourceCount());
  // An empty status becomes "active", while a status already set, such as deprecated or draft, is
  // kept.
  EXPECT_EQ(v12->DataObjects->at("owned")->Status, "active");
  EXPECT_EQ(v12->DataObjects->at("kept")->Status, "deprecated");
  EXPECT_EQ(v12->Implementations->at("i")->Status, "active");
  EXPECT_EQ(v12->PermissionSets->at("p")->Status, "draft");
  EXPECT_EQ(v12->EncryptionPolicies->at("e")->Status, "active");
  EXPECT_EQ(v12->DataObjects->at("null"), nullptr);
  // Kinds the step does not name keep their records as they were.
  EXPECT_EQ(v12->Roles->at("r")->Status, "");
  EXPECT_EQ(v12->Roles->at("r")->Name, "r");
  EXPECT_EQ(v12->IdentityProviders->at("idp")->Name, "idp");
  EXPECT_EQ(v12->Dependencies->at("i"), (std::vector<std::string>{"owned", "kept"}));

  // An absent map of an unnamed kind stays absent; the named kinds and the
  // dependency lists are always present.
  GovernanceState bare;
  bare.Version = "1.1";
  auto fromBare = Migration_1_1_to_1_2().Migrate(kCtx, &bare);
  ASSERT_TRUE(fromBare.ok());
  EXPECT_FALSE(fromBare->Roles.has_value());
  EXPECT_TRUE(fromBare->DataObjects.has_value());
  EXPECT_TRUE(fromBare->Dependencies.has_value());
}

// Both steps reject a null pointer with the same message, from Validate and from Migrate alike.
// The first step's Validate accepts a document already at 1.2, while the second requires exactly
// "1.1" and refuses "1.1.0".
TEST(GovernanceMigrationsTest, Validation) {
  const Migration_1_0_to_1_1 first;
  const Migration_1_1_to_1_2 second;
  GovernanceState s = NewGovernanceState();
  EXPECT_EQ(first.Validate(kCtx, nullptr).message(), "state cannot be nil");
  EXPECT_EQ(second.Validate(kCtx, nullptr).message(), "state cannot be nil");
  EXPECT_EQ(first.Migrate(kCtx, nullptr).error().message(), "state cannot be nil");
  s.Version = "1.2";
  EXPECT_FALSE(first.Validate(kCtx, &s));
  s.Version = "1.1.0";
  EXPECT_EQ(second.Validate(kCtx, &s).message(), "expected version 1.1, got 1.1.0");
  s.Version = "1.1";
  EXPECT_FALSE(second.Validate(kCtx, &s));
}

// NewMigrationRunner starts with the two built-in steps. Registering another 1.0->1.1 step
// overwrites that entry, keeping two entries with the new pointer in place.
TEST(GovernanceMigrationsTest, RunnerKeysStepsByVersionsAndReplacesRepeats) {
  MigrationRunner runner = NewMigrationRunner();
  ASSERT_EQ(runner.migrations().size(), 2u);
  EXPECT_EQ(runner.migrations().at("1.0->1.1")->GetDescription(),
            "Add business_owner and technical_owner fields to data objects");
  EXPECT_EQ(runner.migrations().at("1.1->1.2")->GetDescription(),
            "Add status field to all governance resources");
  auto replacement = std::make_shared<Migration_1_0_to_1_1>();
  runner.RegisterMigration(replacement);
  EXPECT_EQ(runner.migrations().size(), 2u);
  EXPECT_EQ(runner.migrations().at("1.0->1.1"), replacement);
}

}  // namespace
}  // namespace quodra::state
