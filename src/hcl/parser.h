// The front end of the project language: one Parser serves one
// configuration file for one command run. It owns the managers of input
// variables, locals, data sources and outputs, feeds them the file, applies
// the values of variables from every source in a fixed order, evaluates
// locals, data sources and outputs in that order, and assembles the full
// evaluation context (roots var, local, data, output and, once modules
// plug in, module) in which the rest of the file is decoded.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "hcl/data_sources.h"
#include "hcl/eval_support.h"
#include "hcl/locals.h"
#include "hcl/outputs.h"
#include "hcl/variables.h"
#include "platform/hcl/content.h"
#include "platform/hcl/file_cache.h"

namespace quodra::hcl {

// Where the module manager plugs into the pipeline: it reads the module
// declarations with the others, loads and evaluates the modules last, and
// contributes the root `module` to the full evaluation context.
class ModuleStage {
 public:
  virtual ~ModuleStage() = default;
  virtual base::Error ParseModules(const std::string& path, const std::string& content) = 0;
  // Fetches and loads the modules; `ctx` ends a fetch under way.
  virtual base::Error LoadModules(const base::Context& ctx) = 0;
  virtual base::Error EvaluateModules(const EvalContext& ctx) = 0;
  virtual EvalContext GetEvaluationContext() const = 0;
};

// What ParseConfigWithVariables decodes a file's body into: the attributes
// and blocks it declares and, with KeepRemain, everything else as the
// remaining body. Without KeepRemain an undeclared attribute or block is an
// error.
struct DecodeTarget {
  struct Attribute {
    std::string name;
    bool required = false;
    platform::cty::Type type;  // the value is converted to it
  };
  std::vector<Attribute> Attributes;
  std::vector<platform::hcl::BlockHeaderSchema> Blocks;
  bool KeepRemain = false;

  // Filled by the decode: each present attribute's converted value, the
  // declared blocks in file order, and the remaining body.
  std::map<std::string, platform::cty::Value> Values;
  std::vector<platform::hcl::ContentBlock> DecodedBlocks;
  platform::hcl::BodyView Remain;
};

class Parser {
 public:
  // Parses the file at `path`, or returns the parse of an earlier call for
  // the same path (also when the file changed in between; a file that
  // failed to parse fails again). Errors: "file does not exist: <path>",
  // "failed to parse HCL file: <diagnostics>".
  base::Result<std::shared_ptr<const platform::hcl::File>> ParseFile(const std::string& path);

  // The pipeline: declarations of the file at `path` (nothing for an empty
  // path), then the values of variables from the automatic variable files,
  // the named `varFiles`, the environment and the command-line `vars`,
  // validation and finalising of the variables, then locals, data sources,
  // modules and outputs evaluated in that order. Each run reads the locals
  // afresh; variable values, data-source providers and their
  // cache stay, so a second run keeps command-line values put in force by
  // the first. The first failure is returned; declarations read before it
  // stay.
  base::Error LoadVariables(const std::string& path, const std::vector<std::string>& varFiles,
                            const std::map<std::string, std::string>& vars);
  // LoadVariables observing `run`: once it is cancelled or past its
  // deadline, evaluation stops with an error wrapping its reason ("failed to
  // evaluate local x: context canceled"), and so does a later run of the
  // pipeline on this parser; a module fetch under way ends with it.
  base::Error LoadVariables(const base::Context& run, const std::string& path,
                            const std::vector<std::string>& varFiles,
                            const std::map<std::string, std::string>& vars);

  // LoadVariables ("failed to load variables: ..."), then the file's body
  // decoded into `target` with the full evaluation context ("failed to
  // decode config: <diagnostics>").
  base::Error ParseConfigWithVariables(const std::string& path, DecodeTarget& target,
                                       const std::vector<std::string>& varFiles,
                                       const std::map<std::string, std::string>& vars);

  // The roots of every manager's context and the expression functions, as
  // the managers hold them now.
  EvalContext getFullEvaluationContext() const;

  VariableManager& variableManager() { return variables_; }
  LocalsManager& localsManager() { return locals_; }
  DataSourceManager& dataSourceManager() { return dataSources_; }
  OutputManager& outputManager() { return outputs_; }
  const std::string& workingDir() const { return workingDir_; }

  // Installs the module stage; until one is installed the module steps of
  // the pipeline do nothing and the context has no `module` root.
  void SetModuleStage(std::unique_ptr<ModuleStage> stage) { modules_ = std::move(stage); }
  const ModuleStage* moduleStage() const { return modules_.get(); }

 private:
  friend Parser NewParserWithWorkingDir(const std::string& dir);
  explicit Parser(const std::string& workingDir);

  base::Error parseDeclarations(const std::string& path);
  base::Error LoadCommandLineVariables(const std::map<std::string, std::string>& vars);

  // ParseFile's results by path; the trees come from the process-wide
  // parse cache, so other readers of the same bytes share them.
  std::map<std::string, platform::hcl::ParsedFile> parsed_;
  VariableManager variables_;
  LocalsManager locals_;
  DataSourceManager dataSources_;
  OutputManager outputs_;
  std::unique_ptr<ModuleStage> modules_;
  std::string workingDir_;
  // The run's context for the module fetches (set by LoadVariables).
  base::Context ctx_ = base::Context::Background();
};

// A parser for the working directory ".".
Parser NewParser();
// A parser whose automatic variable files (and modules) are sought in `dir`.
Parser NewParserWithWorkingDir(const std::string& dir);

}  // namespace quodra::hcl
