/*
 * Registers the command that prints a project's output values. The flags bind into a shared
 * OutputFlags that holds the output request plus the two shortcut switches. PreRun folds those
 * switches into the request's format. Run then copies the request, adds the named outputs, and has
 * showOutputs evaluate them through a ProjectRun. The resulting text is written to the command's
 * output stream.
 */
#include "cli/commands/output.h"

#include <ostream>

#include "cli/shared/outputs.h"
#include "cli/shared/project_run.h"

namespace quodra::cli::commands {

namespace {

constexpr char kOutputLong[] =
    "Show output values from the current configuration state.\n\n"
    "With no arguments, shows all outputs.\n"
    "With an output name, shows only that output.\n\n"
    "The output command reads the configuration file to find output declarations,\n"
    "then evaluates them using the current state and variable values.\n\n"
    "Examples:\n"
    "  quodra output                    # Show all outputs\n"
    "  quodra output database_url       # Show specific output\n"
    "  quodra output -json              # Output as JSON\n"
    "  quodra output -raw database_url  # Raw value for scripting";

// --json and --raw are kept apart from the request's format so that PreRun can apply them over
// whatever --format gave.
struct OutputFlags {
  shared::OutputRequest request;
  bool json = false;
  bool raw = false;
};

}  // namespace

std::unique_ptr<platform::cli::Command> NewOutputCommand(log::RunLogger* logger) {
  auto cmd = std::make_unique<platform::cli::Command>("output [output_name]");
  cmd->Short = "Show output values from configuration";
  cmd->Long = kOutputLong;
  cmd->Args = platform::cli::MaximumNArgs(1);

  auto o = std::make_shared<OutputFlags>();
  shared::OutputRequest& r = o->request;
  auto& f = cmd->Flags();
  f.StringVar(&r.ConfigFile, "config", "c", "", "path to configuration file");
  f.StringVar(&r.StateFile, "state", "", "", "path to state file (default: auto-detected)");
  f.StringVar(&r.Display.Format, "format", "", "text", "output format: text, json, raw");
  f.BoolVar(&r.Display.ShowSensitive, "show-sensitive", "", false, "show sensitive output values");
  f.BoolVar(&r.Display.NoColor, "no-color", "", false, "disable colored output");
  f.StringArrayVar(&r.VarFiles, "var-file", "f", {}, "variable file(s) to load (.qdvars or .qdvars.json)");
  f.StringArrayVar(&r.Vars, "var", "", {}, "set variable value (format: key=value)");
  f.BoolVar(&o->json, "json", "j", false, "output in JSON format");
  f.BoolVar(&o->raw, "raw", "r", false, "output raw value only");

  // --raw wins over --json, and both over --format.
  cmd->PreRun = [o](platform::cli::Command&, const std::vector<std::string>&) -> base::Error {
    if (o->json) o->request.Display.Format = "json";
    if (o->raw) o->request.Display.Format = "raw";
    return {};
  };
  cmd->Run = [o, logger](platform::cli::Command& c, const std::vector<std::string>& args) -> base::Error {
    // Used when no logger was supplied, so the run always has a logger to write to.
    log::RunLogger fallback;
    log::RunLogger& log = logger ? *logger : fallback;
    // A copy, so the output names of this run are not stored back into the flag state.
    shared::OutputRequest request = o->request;
    // No arguments leaves the list empty, which asks for all outputs. One argument asks for that
    // output only.
    request.Display.OutputNames.assign(args.begin(), args.end());
    std::ostream& out = c.OutOrStdout();
    shared::ProjectRun run(log, c.Context(), out);
    QUODRA_ASSIGN_OR_RETURN(std::string text, shared::showOutputs(run, request));
    out << text << std::flush;
    // Checked after the flush, so a failed write, such as to a closed pipe, becomes an error
    // instead of a silent success.
    if (!out) return base::Error::New("failed to write outputs");
    return {};
  };
  return cmd;
}

}  // namespace quodra::cli::commands
