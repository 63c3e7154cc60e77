// The variables of a command run: simple "key = value" variable files,
// --var entries, and the configuration loaded with them.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/shared/config_loader.h"
#include "hcl/eval_support.h"
#include "log/run_log.h"

namespace quodra::cli::shared {

using VariableTable = std::map<std::string, std::string>;

// What splitting --var entries does with an entry that has no "=".
enum class EntryWithoutEquals {
  kRefuse,  // "invalid variable format 'ENTRY', expected 'key=value'"
  kSkip,    // left out
};

// Adds the "key=value" entries of `vars` to `table`, each split at its
// first "=" and taken untrimmed, a later entry replacing an earlier one.
base::Error SplitVarEntries(const std::vector<std::string>& vars, EntryWithoutEquals without,
                            VariableTable& table);

// The table of the variable files (in order, each line "key = value" with
// surrounding quotes stripped from the value; blank lines, "#" comments and
// lines without "=" skipped), then the --var entries (SplitVarEntries,
// refusing an entry without "="), later entries replacing earlier ones.
// Errors: "variable file does not exist: PATH", "failed to read variable
// file PATH: CAUSE", "invalid variable format 'ENTRY', expected 'key=value'".
base::Result<VariableTable> ProcessVariables(const std::vector<std::string>& varFiles,
                                             const std::vector<std::string>& vars,
                                             log::RunLogger& logger);

// The command-line values of a project run: the --var entries of `vars`
// that ProcessVariables accepted, split as it splits them. The variable
// files are not among them: the variable manager reads those itself, by
// their own syntax and at their own rank, and passes over the names no
// block declares.
VariableTable CommandLineValues(const std::vector<std::string>& vars);

// What a project's blocks are evaluated in: the roots `var` (every
// variable's value in force) and `local`, and the expression functions.
struct ProjectEvaluation {
  hcl::EvalContext Context;
  // The variables declared sensitive; a setting read from one of them is
  // never shown or stored.
  std::set<std::string> SensitiveVariables;
  // The locals computed from a sensitive variable or a sensitive local;
  // they are as secret as what they read.
  std::set<std::string> SensitiveLocals;
};

// Loads the variables and locals of the project files `files`: the values
// of the automatic variable files (failures ignored), the named `varFiles`,
// the environment and the command-line `vars`, in rising rank, then
// validation, the defaults, and the locals. Data sources, modules and
// outputs are not part of it. Errors: the variable manager's ("failed to
// load .qdvars files: ...", "failed to set command line variable NAME:
// ...", a failed validation, a required variable without a value) and the
// locals manager's.
//
// `readers`, when given, names what reads a variable (for instance
// "attribute database of provider \"sqlite\" at main.qd:2,14-28"); an
// error about a variable that something reads is wrapped in that text.
// Evaluation observes `run`: once it is cancelled or past its deadline the
// load stops with an error wrapping that reason.
base::Result<ProjectEvaluation> LoadProjectEvaluation(
    const std::vector<std::string>& files, const std::vector<std::string>& varFiles,
    const VariableTable& vars,
    const std::function<std::string(const std::string& variable)>& readers = nullptr,
    const base::Context& run = base::Context::Background());

// The configuration of `path` (a project file or a directory of them)
// loaded in its evaluation context: the variables are loaded first
// (LoadProjectEvaluation) and a failure there fails the load with
// "failed to load variables: CAUSE"; then the modules the project calls
// (AddProjectModules), whose failure fails the load. A tool-configuration
// file is loaded by LoadConfigurationFromFile alone.
base::Result<LoadedConfiguration> LoadConfigurationWithVariables(
    const std::string& path, const std::vector<std::string>& varFiles, const VariableTable& vars,
    log::RunLogger& logger, const base::Context& run = base::Context::Background());

}  // namespace quodra::cli::shared
