// The `apply` command: carries a plan out against the project's database
// through one provider plug-in and records every applied change in the
// stored state.
//
// Two roads: --plan applies a plan file saved by `plan --format json --out`,
// provided the stored state has not changed since it was made; --config
// plans the project afresh and applies that plan. Either way the state lock
// is held from before the plan is read or made until the last save, so a
// second apply fails at once, and every change is checked before the first
// one runs (unknown change types, governance changes and object kinds that
// cannot be recorded are refused while nothing has happened yet).
//
// The run has a context of its own that an interrupt does not cancel; every
// plug-in process it starts is stopped before it returns, on every path.
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "log/run_log.h"
#include "plan/plan.h"
#include "platform/cli/command.h"

namespace quodra::cli::commands {

struct ApplyOptions {
  bool AutoApprove = false;
  std::string PlanFile;
  std::string ConfigFile;
  bool RefreshState = false;
  bool DataAnalysis = true;  // handed to the planner, which does not use it
  std::vector<std::string> VarFiles;
  std::vector<std::string> Vars;
};

std::unique_ptr<platform::cli::Command> NewApplyCommand(log::RunLogger* logger);

// One run of the command: the approval answer is read from `in`, prompts,
// cancellations and outputs go to `out`. Fails with "either --plan or
// --config must be specified" when neither path is given; with both, the
// plan file is applied.
base::Error runApplyCommand(log::RunLogger& logger, const ApplyOptions& options, std::istream& in,
                            std::ostream& out);

// The answer to an approval question: the first blank-separated word of the
// next line of `in` ("" at end of input or for a blank line).
std::string readApprovalAnswer(std::istream& in);

// Prints the plan's counts and changes and the question to `out`; true only
// when the answer is exactly "yes".
bool getApproval(const plan::Plan& plan, std::istream& in, std::ostream& out);

}  // namespace quodra::cli::commands
