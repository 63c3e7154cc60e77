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
// The run has a context of its own that an interrupt does not cancel once the
// changes are approved; an interrupt or the end of input at the approval
// question cancels the run (exit status 1), an answer other than "yes"
// declines it (status 0). Every plug-in process it starts is stopped before
// it returns, on every path.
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
// cancellations and outputs go to `out`; `interrupt` (the process's
// signal-cancelled context) ends the wait for an answer. Fails with "either
// --plan or --config must be specified" when neither path is given; with
// both, the plan file is applied.
base::Error runApplyCommand(log::RunLogger& logger, const ApplyOptions& options, std::istream& in,
                            std::ostream& out, const base::Context& interrupt);

// The answer to an approval question: the first blank-separated word of the
// next line of `in` ("" for a blank line; a last line without a line break
// counts). Fails with "interrupted" once `interrupt` is done and with "no
// answer before end of input" when the input ends first. Standard input
// (std::cin) is read from its descriptor, waiting on it and on `interrupt`
// together.
base::Result<std::string> readApprovalAnswer(std::istream& in, const base::Context& interrupt);

// Prints the plan's counts and changes and the question to `out`; true only
// when the answer is exactly "yes"; the errors of readApprovalAnswer.
base::Result<bool> getApproval(const plan::Plan& plan, std::istream& in, std::ostream& out,
                               const base::Context& interrupt);

}  // namespace quodra::cli::commands
