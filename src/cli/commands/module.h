// The `module` command group: list, show, validate and init.
//
// `list` and `show` look only in the module registries (none of which
// yields modules yet), `validate` checks the configuration files of a
// module directory, and `init` writes a module skeleton into
// modules/NAME of the working directory.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "log/run_log.h"
#include "modules/registry.h"
#include "modules/validator.h"
#include "platform/cli/command.h"

namespace quodra::cli::commands {

std::unique_ptr<platform::cli::Command> NewModuleCommand(log::RunLogger* logger);

// What `module show` prints of a module found in a registry.
struct ModuleListItem {
  std::string Name;
  std::string Description;
  std::string Version;
  std::string Category;
  std::string Provider;
  std::string Source;
  base::Time LastModified;
  std::vector<std::string> Tags;
  int ResourceCount = 0;
};

struct DetailedModuleInfo {
  ModuleListItem Item;
  std::string Author;
  std::string License;
  std::string Homepage;
  std::string Repository;
  struct Variable {
    std::string Name, Type, Description, Default;
    bool Required = false;
    bool Sensitive = false;
  };
  struct Output {
    std::string Name, Description, Value;
    bool Sensitive = false;
  };
  std::vector<Variable> Variables;
  std::vector<Output> Outputs;
  int Resources = 0;
};

// The details of the first search result: author "Unknown", license "MIT".
DetailedModuleInfo DetailsOf(const modules::ModuleSearchResult& result);

// Prints `info` as JSON (format "json") or as text.
void PrintModuleDetails(std::ostream& out, const DetailedModuleInfo& info, const std::string& format);

// Prints the validation report as JSON (format "json") or as text.
void PrintValidationResult(std::ostream& out, const modules::ValidationResult& result, const std::string& format);

}  // namespace quodra::cli::commands
