// Reads a module's directory into a ModuleConfig, and evaluates a loaded
// module's outputs.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "hcl/eval_support.h"
#include "hcl/module.h"
#include "log/logger.h"
#include "platform/hcl/file_cache.h"

namespace quodra::hcl {

// A module file holds the blocks variable, output, provider (type and an
// optional alias), resource, create, discover, data (type and name), module
// and locals, and no top-level attribute but `locals`.
class ModuleLoader {
 public:
  ModuleLoader(std::string workingDir, std::shared_ptr<log::Logger> logger)
      : workingDir_(std::move(workingDir)), logger_(std::move(logger)) {}

  // Fills `config` from `mainFile` and then from the other ".qd" and ".hcl"
  // files of its directory in name order (their variables and outputs
  // replace same-named ones, their resources are appended; a broken
  // additional file is skipped with a warning). Errors: "failed to parse
  // module config: ...", "failed to extract module content: ...", "failed to
  // load variables|outputs|providers|child modules|additional files: ...".
  //
  // Every file is read as base::ReadFileWithin does, inside `root` (the real
  // path of the module's root: the clone of a Git module, the directory of a
  // local one; empty: the main file's directory): a FIFO, a device, a file
  // too large, or a symbolic link leading out of the root fails the load,
  // naming the file.
  base::Error LoadModuleConfiguration(const std::string& mainFile, ModuleConfig& config,
                                      const std::string& root = "");

  // The parser shared with the module manager: one parse per file name.
  platform::hcl::Parser& parser() { return parser_; }

 private:
  base::Error loadVariables(const platform::hcl::File& file, ModuleConfig& config);
  base::Error loadOutputs(const std::vector<platform::hcl::ContentBlock>& blocks, ModuleConfig& config);
  base::Error loadProviders(const std::vector<platform::hcl::ContentBlock>& blocks, ModuleConfig& config);
  void loadResources(const std::vector<platform::hcl::ContentBlock>& blocks, ModuleConfig& config);
  base::Error loadChildModules(const std::vector<platform::hcl::ContentBlock>& blocks, ModuleConfig& config);
  base::Error loadAdditionalFiles(const std::string& dir, const std::string& mainName, ModuleConfig& config);
  base::Result<platform::hcl::ParsedFile> parseModuleFile(const std::string& path);
  base::Error mergeAdditionalFile(const std::shared_ptr<const platform::hcl::File>& file, ModuleConfig& config);

  std::string workingDir_;
  std::string root_;  // the real path files must lie in, for the load under way
  platform::hcl::Parser parser_;
  std::shared_ptr<log::Logger> logger_;
  // The declarations being read, shared by the main and additional files.
  std::shared_ptr<VariableManager> declarations_;
};

// "type.name", or "module.<path joined by "/">.type.name" for a non-empty
// module path.
std::string buildResourceAddress(const std::vector<std::string>& path, const std::string& type,
                                 const std::string& name);

class ModuleEvaluator {
 public:
  explicit ModuleEvaluator(std::shared_ptr<log::Logger> logger) : logger_(std::move(logger)) {}

  // Every output of `config` evaluated in `ctx`. Errors: "failed to evaluate
  // output <name>: output <name> has no value expression" or "...: failed
  // to evaluate output expression: <diagnostics>".
  base::Result<std::map<std::string, platform::cty::Value>> EvaluateModule(const ModuleConfig& config,
                                                                          const EvalContext& ctx);

 private:
  std::shared_ptr<log::Logger> logger_;
};

}  // namespace quodra::hcl
