// The modules a project calls, loaded with the project in the run's context
// so that a fetch obeys the run's time limit and interrupt, and a module
// that does not load or whose inputs are refused fails the run before
// anything is planned.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "log/run_log.h"

namespace quodra::cli::shared {

struct ProjectEvaluation;

// Loads the modules the project files `files` declare (sources resolved
// against the working directory ".", Git fetches under `run`) and
// evaluates them in `evaluation`'s context, whose root `module` then holds
// their outputs. A module that declares resources gets one WARN record
// "Resources declared inside a module are not planned" naming the module
// and the resources: only its outputs reach the project. Errors:
// hcl::LoadProjectModules's, logged as ERROR "Failed to load modules".
base::Error AddProjectModules(const std::vector<std::string>& files, ProjectEvaluation& evaluation,
                              log::RunLogger& logger, const base::Context& run);

}  // namespace quodra::cli::shared
