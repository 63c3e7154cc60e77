// The `new` command: creates a project directory from one of the project
// templates, from flags or through a wizard on standard input.
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "log/run_log.h"
#include "platform/cli/command.h"

namespace quodra::cli::commands {

std::unique_ptr<platform::cli::Command> NewNewCommand(log::RunLogger* logger);

// Creates the project NAME (a path relative to the working directory) from
// the template and prints the success text to `out`. The template name is
// checked before anything is created; without `force` an existing
// non-empty directory is refused. Nothing is rolled back after a failure.
// Errors: "failed to check project directory: ...", "failed to read project
// directory 'NAME': ...", "directory 'NAME' already exists and is not
// empty (use --force to overwrite)", "failed to create project directory
// 'NAME': ...", "failed to create project from template: ...".
base::Error runNewCommand(log::RunLogger* logger, std::ostream& out, const std::string& name,
                          const std::string& templateName, const std::vector<std::string>& providers,
                          const std::vector<std::string>& environments, bool force);

// The wizard: asks for the name, template, providers and (for enterprise)
// environments, then runs runNewCommand without force. Each answer is a
// line ending in a newline, trimmed; input that ends before a newline
// fails with the read message of that question.
base::Error runInteractiveProjectCreation(log::RunLogger* logger, std::istream& in, std::ostream& out);

}  // namespace quodra::cli::commands
