// Migration steps between governance document format versions, and the
// runner that registers them by "from->to" key.
//
// A step makes a new document and leaves the old one unchanged. Records of
// every kind are carried into the new document as copies (null entries stay
// null), so nothing is lost; the steps change only what they name.
// Nothing runs the registered steps yet: the runner only keeps them.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "state/governance_state.h"

namespace quodra::state {

class StateMigration {
 public:
  virtual ~StateMigration() = default;
  virtual std::string GetDescription() const = 0;
  virtual std::string GetFromVersion() const = 0;
  virtual std::string GetToVersion() const = 0;
  // The migrated document; `state` must not be null ("state cannot be nil").
  virtual base::Result<GovernanceState> Migrate(const base::Context& ctx,
                                                const GovernanceState* state) const = 0;
  // Whether the step accepts `state`; null fails with "state cannot be nil".
  virtual base::Error Validate(const base::Context& ctx, const GovernanceState* state) const = 0;
};

// 1.0 -> 1.1: data objects get business_owner and technical_owner from
// owner where they are empty.
class Migration_1_0_to_1_1 final : public StateMigration {
 public:
  std::string GetDescription() const override;
  std::string GetFromVersion() const override { return "1.0"; }
  std::string GetToVersion() const override { return "1.1"; }
  base::Result<GovernanceState> Migrate(const base::Context& ctx,
                                        const GovernanceState* state) const override;
  // Accepts any present document, whatever its version.
  base::Error Validate(const base::Context& ctx, const GovernanceState* state) const override;
};

// 1.1 -> 1.2: data objects, implementations, permission sets and encryption
// policies get status "active" where it is empty.
class Migration_1_1_to_1_2 final : public StateMigration {
 public:
  std::string GetDescription() const override;
  std::string GetFromVersion() const override { return "1.1"; }
  std::string GetToVersion() const override { return "1.2"; }
  base::Result<GovernanceState> Migrate(const base::Context& ctx,
                                        const GovernanceState* state) const override;
  // Accepts only version "1.1" ("expected version 1.1, got %s").
  base::Error Validate(const base::Context& ctx, const GovernanceState* state) const override;
};

class MigrationRunner {
 public:
  // Keeps `migration` under "<from>-><to>", replacing an earlier step with
  // the same key.
  void RegisterMigration(std::shared_ptr<StateMigration> migration);

  const std::map<std::string, std::shared_ptr<StateMigration>>& migrations() const {
    return migrations_;
  }

 private:
  std::map<std::string, std::shared_ptr<StateMigration>> migrations_;
};

// A runner with Migration_1_0_to_1_1 and then Migration_1_1_to_1_2.
MigrationRunner NewMigrationRunner();

}  // namespace quodra::state
