/*
 * Defines the "apply" command. The command's flags are bound to an ApplyOptions held by both the
 * flag set and the Run handler, and Run passes them to runApplyCommand. That function builds a
 * ProjectRun, wires cancellation and plan-approval prompts that read an answer from the command's
 * input, runs the apply, and shows outputs afterwards when the apply happened without a plan file.
 */
#include "cli/commands/apply.h"

#include <iostream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "base/line_input.h"
#include "cli/shared/outputs.h"
#include "cli/shared/project_run.h"
#include "plan/render.h"

namespace quodra::cli::commands {

namespace {

constexpr char kApplyLong[] =
    "Applies the changes required to reach the desired state of the configuration.\n\n"
    "This command applies the changes described in the plan. It supports both HCL (.qd) and \n"
    "traditional configuration files (.yaml, .json).";

constexpr char kApplyExample[] =
    "  # Apply changes with interactive approval\n"
    "  quodra apply\n\n"
    "  # Apply changes automatically without approval\n"
    "  quodra apply --auto-approve\n\n"
    "  # Apply from a specific plan file\n"
    "  quodra apply --plan=my-plan.tfplan\n\n"
    "  # Apply with custom configuration file\n"
    "  quodra apply --config=production.qd\n\n"
    "  # Apply with variable files\n"
    "  quodra apply --var-file=prod.qdvars --var-file=secrets.qdvars";


base::Error NoAnswer() { return base::Error::New("no answer before end of input"); }

}  // namespace

// Only the first whitespace-separated word of the line counts; an empty line yields an empty
// string, and end of input before any line is an error rather than a refusal.
base::Result<std::string> readApprovalAnswer(std::istream& in, const base::Context& interrupt) {
  QUODRA_ASSIGN_OR_RETURN(std::optional<std::string> line, base::ReadInputLine(in, interrupt));
  if (!line) return NoAnswer();
  std::istringstream words(*line);
  std::string first;
  words >> first;
  return first;
}

base::Result<bool> getApproval(const plan::Plan& p, std::istream& in, std::ostream& out,
                               const base::Context& interrupt) {
  // Change types missing from the summary count as 0.
  auto count = [&](const char* type) -> std::int64_t {
    auto it = p.Summary.ChangesByType.find(type);
    return it == p.Summary.ChangesByType.end() ? 0 : it->second;
  };
  out << fmt::format("\nPlan: {} to add, {} to change, {} to destroy.\n\n", count(plan::kChangeCreate),
                     count(plan::kChangeUpdate), count(plan::kChangeDelete));
  for (const auto& c : plan::ChangesOf(p)) {
    out << fmt::format("  {} {}\n", c.Action, plan::ChangeAddress(c));
  }
  out << "\nDo you want to perform these actions?\nOnly 'yes' will be accepted to approve.\n\n"
         "Enter a value: "
      << std::flush;
  QUODRA_ASSIGN_OR_RETURN(std::string answer, readApprovalAnswer(in, interrupt));
  // Only the exact word "yes" approves; "Yes", "y" or an empty line are refusals, not errors.
  return answer == "yes";
}

base::Error runApplyCommand(log::RunLogger& logger, const ApplyOptions& options, std::istream& in,
                            std::ostream& out, const base::Context& interrupt) {
  logger.Info("Starting apply operation");
  if (!options.Vars.empty() || !options.VarFiles.empty()) {
    logger.Info("Processed variables for apply", {{"count", std::int64_t{0}}});
  }
  // The run itself gets a background context, and only loading is tied to the interrupt context.
  shared::ProjectRun run(logger, base::Context::Background(), out);
  run.SetLoadContext(interrupt);
  shared::ApplyPrompts prompts;
  prompts.Cancelled = [&] { out << "Apply cancelled.\n" << std::flush; };
  // Errors while reading the answer become a cancellation: the message is printed and the error is
  // wrapped. A plain refusal returns false without printing here.
  prompts.ApprovePlan = [&](const plan::Plan& p) -> base::Result<bool> {
    auto approved = getApproval(p, in, out, interrupt);
    if (approved.ok()) return approved;
    // The prompt line is left open; the cancellation starts a line of its own.
    out << "\n";
    prompts.Cancelled();
    return base::Error::Wrap(approved.error(), "apply cancelled");
  };
  // The values are given in the order of ApplyRequest's fields, so reordering either side silently
  // changes what each option means.
  shared::ApplyRequest request{options.PlanFile,     options.ConfigFile,   options.AutoApprove,
                               options.RefreshState, options.DataAnalysis, options.VarFiles,
                               options.Vars};
  QUODRA_ASSIGN_OR_RETURN(shared::ApplyOutcome outcome, run.Apply(request, prompts));
  // Outputs are shown only after a real apply that was run without --plan; reading the stored
  // state can still fail the command.
  if (outcome == shared::ApplyOutcome::kApplied && options.PlanFile.empty()) {
    auto applied = run.StoredState();
    if (!applied.ok()) return applied.error();
    // Failing to show outputs is only logged as a warning and does not turn a successful apply
    // into a failure.
    if (auto err = shared::displayOutputsAfterApply(run, **applied, logger, out)) {
      logger.Warn("Failed to display outputs after apply", {{"error", err}});
    }
  }
  return {};
}

std::unique_ptr<platform::cli::Command> NewApplyCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>("apply [options]");
  cmd->Short = "Apply changes to match the configuration";
  cmd->Long = kApplyLong;
  cmd->Example = kApplyExample;
  cmd->Args = platform::cli::NoArgs();
  cmd->Annotations = {
      {"category", "core"},
      {"tags", "terraform,apply,execution,state"},
      {"since_version", "1.0.0"},
      {"requires_project", "true"},
      {"requires_auth", "false"},
      {"modifies_state", "true"},
      {"network_access", "true"},
      {"safe_mode", "false"},
      {"see_also", "quodra plan,quodra destroy,quodra state"},
      {"prerequisites", "quodra init,quodra plan"},
      {"related_commands", "quodra plan,quodra validate,quodra state"},
      {"notes",
       "Always run 'quodra plan' first to review changes|Use --auto-approve for CI/CD "
       "automation|Supports rollback via state management"},
      {"warnings", "This command modifies infrastructure|Changes are permanent unless rolled back"}};

  // Shared so that the options stay alive as long as the Run lambda, which keeps its own copy of
  // the pointer, while the flag set writes into the same object.
  auto o = std::make_shared<ApplyOptions>();
  auto& f = cmd->Flags();
  f.BoolVar(&o->AutoApprove, "auto-approve", "", false, "skip interactive approval");
  f.StringVar(&o->PlanFile, "plan", "", "", "path to plan file");
  f.StringVar(&o->ConfigFile, "config", "c", "", "path to configuration file");
  f.BoolVar(&o->RefreshState, "refresh-state", "", false, "refresh state file before applying");
  f.BoolVar(&o->DataAnalysis, "data-analysis", "", true, "perform data analysis for risky changes");
  f.StringArrayVar(&o->VarFiles, "var-file", "f", {}, "variable file(s) to load");
  f.StringArrayVar(&o->Vars, "var", "", {}, "set variable value (format: key=value)");

  // `logger` may be null; a local fallback logger is then used for this one run.
  cmd->Run = [o, logger](platform::cli::Command& c, const std::vector<std::string>&) -> base::Error {
    log::RunLogger fallback;
    return runApplyCommand(logger ? *logger : fallback, *o, c.InOrStdin(), c.OutOrStdout(),
                           c.Context());
  };
  return cmd;
}

}  // namespace quodra::cli::commands
