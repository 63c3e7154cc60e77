// The variables of a command run: simple "key = value" variable files,
// --var entries, and the configuration loaded with them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/shared/config_loader.h"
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

// The configuration of `path` loaded after its variables: a project file's
// variables (files, environment and `vars`) are loaded and checked first;
// when that fails the run goes on without them (logged as a warning). An
// output that cannot be evaluated yet is no failure of the variables. The
// tool configuration is always the one LoadConfigurationFromFile gives, so
// variables never change the provider or where the state is kept. Error of
// the load after the variables: "failed to parse configuration with
// variables: CAUSE"; otherwise LoadConfigurationFromFile's errors.
base::Result<LoadedConfiguration> LoadConfigurationWithVariables(
    const std::string& path, const std::vector<std::string>& varFiles, const VariableTable& vars,
    log::RunLogger& logger);

}  // namespace quodra::cli::shared
