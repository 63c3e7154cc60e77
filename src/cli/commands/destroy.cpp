/*
 * Builds the `destroy` command and runs it. NewDestroyCommand binds each flag to a field of one
 * options object, which its Run closure shares, so parsing fills the fields before
 * runEnhancedDestroyCommand reads them. That function hands the options, together with a callback
 * that reads one approval line from the input, to a ProjectRun, which does the destroy itself. The
 * interrupt context reaches only the project load and the wait for an answer, never the run as a
 * whole.
 */
#include "cli/commands/destroy.h"

#include "base/line_input.h"
#include "cli/shared/project_run.h"

namespace quodra::cli::commands {

namespace {

constexpr char kDestroyLong[] =
    "Destroy resources managed by Quodra with comprehensive safety features.\n"
    "\n"
    "This command provides multiple safety mechanisms:\n"
    "- Reverse dependency ordering (leaves first, roots last)\n"
    "- Impact analysis and risk assessment\n"
    "- Multi-stage confirmation for dangerous operations\n"
    "- Selective targeting with patterns\n"
    "- Dry-run capability for preview\n"
    "- Backup integration for critical resources\n"
    "- Partial failure recovery\n"
    "\n"
    "Examples:\n"
    "  quodra destroy                                # Destroy all resources\n"
    "  quodra destroy --target \"postgres_table.*\"    # Destroy all PostgreSQL tables\n"
    "  quodra destroy --exclude \"*.production.*\"     # Destroy everything except production\n"
    "  quodra destroy --dry-run                      # Preview what would be destroyed\n"
    "  quodra destroy --backup-first                 # Create backups before destruction";

}  // namespace

base::Error runEnhancedDestroyCommand(log::RunLogger& logger,
                                      const plan::EnhancedDestroyOptions& options,
                                      std::istream& in, std::ostream& out,
                                      const base::Context& interrupt) {
  // The run gets a background context, so an interrupt cannot cancel it; the interrupt is given
  // only to loading and to the answer read below.
  shared::ProjectRun run(logger, base::Context::Background(), out);
  run.SetLoadContext(interrupt);
  shared::DestroyAnswer answer = [&]() -> std::optional<std::string> {
    auto line = base::ReadInputLine(in, interrupt);
    // A failed read, including an interrupt, gives no answer, which the run receives as an empty
    // optional.
    if (!line.ok()) {
      // The prompt line is left open; the refusal starts a line of its own.
      out << "\n";
      return std::nullopt;
    }
    // A read that yields no line, e.g. at end of input, likewise closes the prompt line and gives
    // no answer.
    if (!*line) out << "\n";
    return *line;
  };
  return run.Destroy(options, answer, out);
}

std::unique_ptr<platform::cli::Command> NewDestroyCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>("destroy [options]");
  cmd->Short = "Destroy managed resources with safety checks";
  cmd->Long = kDestroyLong;
  cmd->Args = platform::cli::NoArgs();

  // Shared ownership keeps the options alive inside the Run closure after this function returns;
  // the flag bindings below write into it during parsing.
  auto o = std::make_shared<plan::EnhancedDestroyOptions>();
  auto& f = cmd->Flags();
  f.BoolVar(&o->AutoApprove, "auto-approve", "", false,
            "skip interactive approval (use with extreme caution)");
  f.StringVar(&o->ConfigFile, "config", "c", "", "path to configuration file");
  f.BoolVar(&o->DryRun, "dry-run", "", false,
            "preview what would be destroyed without actually doing it");
  f.BoolVar(&o->Force, "force", "", false, "force destruction even with protection warnings");
  // On by default, unlike the other switches here.
  f.BoolVar(&o->RefreshState, "refresh-state", "", true, "refresh state before planning destroy");
  f.BoolVar(&o->BackupFirst, "backup-first", "", false,
            "create backups before destroying critical resources");
  f.BoolVar(&o->IgnoreProtection, "ignore-protection", "", false,
            "ignore resource protection markers (requires elevated privileges)");
  f.StringArrayVar(&o->Targets, "target", "t", {},
                   "target specific resources (supports patterns: postgres_table.*, *.staging.*)");
  f.StringArrayVar(&o->Excludes, "exclude", "", {},
                   "exclude resources from destruction (supports patterns)");
  f.Int64Var(&o->Parallel, "parallel", "", 10, "maximum parallel destroy operations");
  f.StringArrayVar(&o->VarFiles, "var-file", "f", {},
                   "variable file(s) to load (.qdvars or .qdvars.json)");
  f.StringArrayVar(&o->Vars, "var", "", {}, "set variable value (format: key=value)");

  cmd->Run = [o, logger](platform::cli::Command& c, const std::vector<std::string>&) -> base::Error {
    // Without a supplied logger, a default-constructed one serves for this call only.
    log::RunLogger fallback;
    return runEnhancedDestroyCommand(logger ? *logger : fallback, *o, c.InOrStdin(),
                                     c.OutOrStdout(), c.Context());
  };
  return cmd;
}

}  // namespace quodra::cli::commands
