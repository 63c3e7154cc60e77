// The variables of a `plan` (and `output`) run: simple "key = value"
// variable files and --var entries, and the configuration loaded with them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/shared/config_loader.h"
#include "log/run_log.h"

namespace quodra::cli::commands {

using VariableTable = std::map<std::string, std::string>;

// The table of the variable files (in order, each line "key = value" with
// surrounding quotes stripped from the value; blank lines, "#" comments and
// lines without "=" skipped), then the --var entries ("key=value", split at
// the first "=", taken untrimmed), later entries replacing earlier ones.
// Errors: "variable file does not exist: PATH", "failed to read variable
// file PATH: CAUSE", "invalid variable format 'ENTRY', expected 'key=value'".
base::Result<VariableTable> ProcessVariables(const std::vector<std::string>& varFiles,
                                             const std::vector<std::string>& vars,
                                             log::RunLogger& logger);

// The configuration of `path` loaded after its variables: a project file's
// variables (files, environment and `vars`) are loaded and checked first;
// when that fails the run goes on without them (logged as a warning). The
// tool configuration is always the one LoadConfigurationFromFile gives, so
// variables never change the provider or where the state is kept. Error of
// the load after the variables: "failed to parse configuration with
// variables: CAUSE"; otherwise LoadConfigurationFromFile's errors.
base::Result<shared::LoadedConfiguration> LoadConfigurationWithVariables(
    const std::string& path, const std::vector<std::string>& varFiles, const VariableTable& vars,
    log::RunLogger& logger);

}  // namespace quodra::cli::commands
