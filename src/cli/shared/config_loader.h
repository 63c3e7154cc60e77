// The configuration the planning commands start from: one file named by the
// user, read by its extension, or a directory of project files.
//
// A project file (.qd, .hcl, any letter case) gives a tool configuration
// derived from its first provider block and the desired database state
// that HCLLoader builds from it. A tool-configuration file (.json, .toml,
// .yaml, .yml) goes through config::Load and gives no desired state.
//
// The derived configuration names the provider block's type as
// database.type and takes database.host, port, database, username,
// password and sslmode from that block's attributes of the same names
// (a text, or a whole number from 1 to 65535 for the port), evaluated in
// the project's evaluation context when one is given and as constants
// otherwise; an absent attribute stays empty (port 0), leaving the choice
// to the provider plug-in. For SQLite, `database` is the database file's
// path. The rest is fixed: project "quodra-hcl-project" in environment
// "development", state backend "local" at "quodra.qdstate".
//
// Every step is recorded on the run log the caller passes in; the provider
// records ("Found providers in HCL config", "Using provider") go to the
// process-wide default run log. The password is never logged.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/config.h"
#include "config/hcl_config_file.h"
#include "log/run_log.h"
#include "plan/database_state.h"

namespace quodra::cli::shared {

struct ProjectEvaluation;

struct LoadedConfiguration {
  config::Config Config;
  // Present for a project file only; callers must cope with its absence.
  std::optional<plan::DatabaseState> Desired;
  // The connection settings ("host", "port", "database", "username",
  // "password", "sslmode") read from a sensitive variable.
  std::set<std::string> SensitiveSettings;
  // A project loaded with its variables (LoadConfigurationWithVariables):
  // its files and what its expressions were evaluated in (variables,
  // locals, module outputs), for the outputs. Empty otherwise.
  std::vector<std::string> Files;
  std::shared_ptr<const ProjectEvaluation> Evaluation;
};

using config::ProjectFiles;

// `path` may also name a directory, whose project files (ProjectFiles) are
// read as one project: a variable, provider or resource declared in two of
// them is an error naming both files. With `evaluation`, the attributes of
// the provider block and of the resource blocks are evaluated in its
// context; without it they must be constants.
//
// Errors: "unsupported configuration file type: PATH"; for a project file
// "failed to extract provider config from HCL file: ..." around "failed to
// parse HCL file PATH: ..." (the file does not read or parse) or "failed to
// parse HCL file: failed to decode HCL configuration: ..." (it does not fit
// the block schema), "no
// providers found in HCL configuration" or an attribute of the provider
// block that is not a literal of its kind (named in the message), and
// "failed to load HCL configuration: ..." around HCLLoader's error (also
// recorded as ERROR "HCL loader failed"); for a tool-configuration file
// "failed to load tool configuration: ..." around config::Load's error.
base::Result<LoadedConfiguration> LoadConfigurationFromFile(
    const std::string& path, log::RunLogger& logger,
    const ProjectEvaluation* evaluation = nullptr);

// The first provider block of the project at `path` (a file or a
// directory of project files), and nothing else: its type as
// database.type and its connection settings, evaluated with `evaluation`
// as above. No provider block leaves the configuration empty. Nothing is
// logged and no resource is loaded. Errors as LoadConfigurationFromFile's
// for a project that does not parse or a setting that does not evaluate.
base::Result<LoadedConfiguration> LoadProviderBlock(const std::string& path,
                                                    const ProjectEvaluation* evaluation);

}  // namespace quodra::cli::shared
