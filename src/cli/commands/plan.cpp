/*
 * Registers the plan command and runs a single plan. The flags bind into a shared
 * UnifiedPlanOptions that runUnifiedPlanCommand receives. That function builds a ProjectRun under
 * a time-limited context and has it produce the plan. It then renders the plan with an output
 * preview drawn from the same run, optionally saves it to a file, and logs a summary. The Run
 * callback also echoes a failure to standard error when standard output itself has failed.
 */
#include "cli/commands/plan.h"

#include <chrono>

#include "base/context.h"
#include "base/redact.h"
#include "cli/shared/outputs.h"
#include "cli/shared/project_run.h"
#include "plan/plan_file.h"
#include "plan/render.h"

namespace quodra::cli::commands {

namespace {

constexpr char kPlanLong[] =
    "Generate an execution plan showing what actions Quodra will take to modify\n"
    "your infrastructure so that it matches the configuration.\n\n"
    "Features:\n"
    "  • State-aware planning with drift detection\n"
    "  • Multi-provider coordination\n"
    "  • Capability-based provider selection\n"
    "  • Error handling and rollback planning\n"
    "  • Risk analysis and data impact assessment\n"
    "  • Parallel planning\n"
    "  • Structured output with explanations and metadata\n\n"
    "Risk Levels:\n"
    "  LOW      - Safe changes (views, procedures, indexes)\n"
    "  MEDIUM   - Changes requiring review (constraints, renames)\n"
    "  HIGH     - Risky changes (data type conversions, adding NOT NULL)\n"
    "  CRITICAL - Destructive changes (drops, data truncation)\n\n"
    "Change Categories:\n"
    "  NON_MIGRATION     - Can be safely applied without data migration\n"
    "  MIGRATION_REQUIRED - Requires careful planning and potential data migration";

constexpr char kPlanExample[] =
    "  # Generate basic execution plan\n"
    "  quodra plan\n\n"
    "  # Generate detailed plan with data analysis\n"
    "  quodra plan --detailed --data-analysis\n\n"
    "  # Save plan to file for later apply\n"
    "  quodra plan --out=my-plan.tfplan\n\n"
    "  # Plan with specific configuration file\n"
    "  quodra plan --config=production.qd\n\n"
    "  # Plan with variable files\n"
    "  quodra plan --var-file=prod.qdvars --explain";

}  // namespace

base::Error runUnifiedPlanCommand(log::RunLogger& logger, const UnifiedPlanOptions& options,
                                  std::ostream& out, const base::Context& parent) {
  // Taken before the ProjectRun is built, so the elapsed time shown includes loading and planning,
  // not just rendering.
  const auto start = std::chrono::steady_clock::now();
  shared::ProjectRun run(logger, base::Context::WithTimeout(parent, options.Timeout),
                         out);
  auto planned = run.Plan(options);
  if (!planned.ok()) return planned.error();
  // An empty plan result means the run stopped after validation. Nothing is rendered or saved, and
  // the run counts as a success.
  if (!*planned) return {};  // validation only
  const plan::Plan& p = **planned;

  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  // The preview captures the run by reference. It is only called during displayPlanStructured,
  // while the run is still alive.
  plan::OutputPreview preview = [&run] { return shared::generateOutputPreview(run); };
  if (auto err = plan::displayPlanStructured(p, logger, elapsed, options, preview, out)) {
    return base::Error::Wrap(err, "failed to display plan");
  }
  // The plan is saved only after it has been displayed, so a save failure returns an error even
  // though the plan was already printed.
  if (!options.OutFile.empty()) {
    if (auto err = plan::savePlanToFile(p, options.OutFile, options.Format)) {
      return base::Error::Wrap(err, "failed to save plan to file");
    }
    logger.Info("Plan saved to file", {{"file", options.OutFile}});
  }
  // Logged only after display and any save have succeeded.
  logger.Info("Plan generation completed", {{"total_changes", p.Summary.TotalChanges},
                                            {"has_destructive", p.Summary.HasDestructive},
                                            {"requires_approval", p.Summary.RequiresApproval}});
  return {};
}

std::unique_ptr<platform::cli::Command> NewPlanCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>("plan [options]");
  cmd->Short = "Generate comprehensive execution plan";
  cmd->Long = kPlanLong;
  cmd->Example = kPlanExample;
  cmd->Args = platform::cli::NoArgs();
  // Descriptive metadata attached to the command. None of it is read in this file.
  cmd->Annotations = {
      {"category", "core"},
      {"tags", "terraform,plan,preview,analysis"},
      {"since_version", "1.0.0"},
      {"requires_project", "true"},
      {"requires_auth", "false"},
      {"modifies_state", "false"},
      {"network_access", "true"},
      {"safe_mode", "true"},
      {"see_also", "quodra apply,quodra validate,quodra show"},
      {"prerequisites", "quodra init"},
      {"related_commands", "quodra apply,quodra destroy,quodra validate"},
      {"notes",
       "Always review plan output before applying|Plans are saved for later use with --out "
       "flag|Supports multi-provider orchestration"}};

  auto o = std::make_shared<UnifiedPlanOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&o->ConfigFile, "config", "c", "", "path to configuration file");
  f.StringVar(&o->OutFile, "out", "o", "", "save plan to file");
  f.StringVar(&o->Format, "format", "", "text", "output format (text, json, table)");
  f.BoolVar(&o->Detailed, "detailed", "d", false, "show detailed plan output");
  // Data analysis, state use and multi-provider coordination are on by default. They must be
  // switched off explicitly, for example with --data-analysis=false.
  f.BoolVar(&o->DataAnalysis, "data-analysis", "", true, "perform data analysis for risky changes");
  f.BoolVar(&o->Explain, "explain", "", false, "include explanations for operations");
  f.BoolVar(&o->ShowDependencies, "show-dependencies", "", false, "show cross-provider dependencies");
  f.BoolVar(&o->ValidateOnly, "validate-only", "", false, "only validate configuration without planning");
  f.BoolVar(&o->UseState, "use-state", "", true, "use state file for drift detection and tracking");
  f.BoolVar(&o->RefreshState, "refresh-state", "", false, "refresh state file before planning");
  f.BoolVar(&o->MultiProvider, "multi-provider", "", true, "enable multi-provider coordination");
  f.StringVar(&o->Provider, "provider", "", "", "filter by specific provider type");
  f.Int64Var(&o->Parallelism, "parallelism", "", 4, "number of parallel operations");
  f.DurationVar(&o->Timeout, "timeout", "", std::chrono::minutes(10), "operation timeout");
  f.StringVar(&o->SchemaVersion, "schema-version", "", "v0.1", "output schema version");
  f.StringArrayVar(&o->VarFiles, "var-file", "f", {},
                   "variable file(s) to load (.qdvars or .qdvars.json)");
  f.StringArrayVar(&o->Vars, "var", "", {}, "set variable value (format: key=value)");

  cmd->Run = [o, logger](platform::cli::Command& c, const std::vector<std::string>&) -> base::Error {
    log::RunLogger fallback;
    std::ostream& out = c.OutOrStdout();
    // Without a supplied logger, the run writes to a local fallback logger that lives only for
    // this call.
    base::Error err = runUnifiedPlanCommand(logger ? *logger : fallback, *o, out, c.Context());
    // The run log goes to the same standard output; when that is what
    // failed, standard error is the one place the user can still read why.
    if (err && !out) c.ErrOrStderr() << "Error: " << base::Redact(err.message()) << "\n" << std::flush;
    return err;
  };
  return cmd;
}

}  // namespace quodra::cli::commands
