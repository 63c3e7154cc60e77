// DefaultPlanner: the database planner. Given a desired and a current
// DatabaseState it produces a Plan with one change per object to create,
// replace or drop, each with its SQL and graded by the change analyser. It
// can also read the current state from a provider that offers the optional
// introspection capability (EnhancedProvider).
//
// All operations run on the caller's thread; the planner keeps no state
// between calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "log/run_log.h"
#include "plan/database_state.h"
#include "plan/plan.h"
#include "provider/provider.h"
#include "plan/change_analyzer.h"

namespace quodra::plan {

// The introspection capability, offered through provider::Provider::Enhanced.
using provider::EnhancedProvider;

class DefaultPlanner {
 public:
  // `provider` may be null (then the dialect is "unknown" and nothing can be
  // introspected). `logger` receives the run-log records and must outlive
  // the planner.
  DefaultPlanner(std::shared_ptr<provider::Provider> provider, log::RunLogger& logger);

  // Compares desired against current kind by kind (tables with their
  // columns, views, materialized views, indexes, procedures, functions,
  // aggregates), grades every change against `current`, and fills the
  // summary and warnings. Each change that brings an object about carries
  // it (Change::Desired). Besides the risk
  // warnings (which name no resource), the plan warns, naming the resource,
  // about declared settings it does not carry out: constraints, schema moves
  // of existing objects, and primary-key, unique or identity changes of
  // existing columns.
  base::Result<Plan> GeneratePlan(const DatabaseState& desired, const DatabaseState& current,
                                  const PlanOptions& options);

  // The current state as the provider's introspection reports it; an empty
  // state (and a WARN record) when the provider offers no introspection.
  // Objects that cannot be listed or described are left out. Never fails.
  DatabaseState GetCurrentState(const base::Context& ctx);

  // Whether the provider offers EnhancedProvider.
  bool OffersIntrospection() const;

 private:
  std::shared_ptr<provider::Provider> provider_;
  ChangeAnalyzer analyzer_;
  log::RunLogger& logger_;
};

// The 16 lower-case hexadecimal digits of the first 8 bytes of the SHA-256
// digest of "kind:name:action".
std::string GenerateChangeID(std::string_view kind, std::string_view name, std::string_view action);

// A described table as a TableState (managed, no indexes).
TableState ConvertTableInfoToState(const provider::TableInfo& info);

}  // namespace quodra::plan
