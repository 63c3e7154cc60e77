/*
 * Drives one configuration file through the managers of variables, locals, data sources, outputs
 * and, when installed, modules. parseDeclarations gives the same text to each manager.
 * LoadVariables then applies variable values from each source, validates and finalises them, and
 * evaluates locals, data sources, modules and outputs. Each stage reads a context that
 * getFullEvaluationContext rebuilds from what the managers hold at that moment. ParseFile keeps
 * per-parser parse results drawn from the process-wide cache, and ParseConfigWithVariables decodes
 * the file's body into a DecodeTarget once the pipeline has run. The run context stored in ctx_
 * reaches module fetches.
 */
#include "hcl/parser.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "hcl/decode.h"
#include "hcl/module_manager.h"
#include "hcl/parse_cache.h"

namespace quodra::hcl {

using base::Error;
using base::Result;
namespace phcl = platform::hcl;

Parser::Parser(const std::string& workingDir)
    : variables_(NewVariableManager(workingDir)), workingDir_(workingDir) {}

Parser NewParser() { return NewParserWithWorkingDir("."); }

Parser NewParserWithWorkingDir(const std::string& dir) {
  Parser p(dir);
  // The constructor is private, so a parser made by these factory functions starts with a module
  // stage installed.
  p.SetModuleStage(NewModuleManager(dir));
  return p;
}

Result<std::shared_ptr<const phcl::File>> Parser::ParseFile(const std::string& path) {
  std::error_code ec;
  // Checked on every call, even for a remembered path, so a file that has been removed fails even
  // though its parse is held.
  if (!std::filesystem::exists(path, ec)) {
    return Error::Format("file does not exist: {}", path);
  }
  auto it = parsed_.find(path);
  if (it == parsed_.end()) {
    phcl::ParsedFile parsed = ParseFileCached(path);
    // A file that could not be read is not remembered, so a later call reads it again.
    if (parsed.file == nullptr) {
      return Error::Format("failed to parse HCL file: {}", parsed.diags.Text());
    }
    // A parse that produced a tree is remembered even with error diagnostics, so it fails again on
    // later calls without being read again.
    it = parsed_.emplace(path, std::move(parsed)).first;
  }
  const phcl::ParsedFile& parsed = it->second;
  // Diagnostics are checked on every return, including remembered entries.
  if (parsed.diags.HasErrors()) return Error::Format("failed to parse HCL file: {}", parsed.diags.Text());
  return parsed.file;
}

Error Parser::parseDeclarations(const std::string& path) {
  // With no path there are no declarations, but the rest of the pipeline still runs.
  if (path.empty()) return Error();
  // Read through the cache so that, while a FileHold holds this path, the held text is used.
  auto content = ReadFileCached(path);
  if (!content.ok()) return Error::Wrap(content.error(), "failed to read config file");
  const std::string& text = content.value();
  // Each manager receives the same text; the first error stops the sequence, and managers reached
  // before it keep what they declared.
  QUODRA_RETURN_IF_ERROR(variables_.ParseVariables(path, text));
  QUODRA_RETURN_IF_ERROR(locals_.ParseLocals(path, text));
  QUODRA_RETURN_IF_ERROR(dataSources_.ParseDataSources(path, text));
  QUODRA_RETURN_IF_ERROR(outputs_.ParseOutputs(path, text));
  if (modules_) QUODRA_RETURN_IF_ERROR(modules_->ParseModules(path, text));
  return Error();
}

Error Parser::LoadCommandLineVariables(const std::map<std::string, std::string>& vars) {
  for (const auto& [name, text] : vars) {
    // The map is walked in name order; the first failing name stops the loop, and names before it
    // stay set.
    if (auto err = variables_.SetVariableFromString(name, text, VariableSource::CommandLine)) {
      return Error::Wrapf(err, "failed to set command line variable {}", name);
    }
  }
  return Error();
}

Error Parser::LoadVariables(const std::string& path, const std::vector<std::string>& varFiles,
                            const std::map<std::string, std::string>& vars) {
  // The locals are read again below; everything else the managers hold
  // (variable values, data-source providers and cache) carries over.
  locals_.Clear();
  QUODRA_RETURN_IF_ERROR(parseDeclarations(path));

  QUODRA_RETURN_IF_ERROR(variables_.LoadAutoFiles());
  if (!varFiles.empty()) QUODRA_RETURN_IF_ERROR(variables_.LoadFromFiles(varFiles));
  QUODRA_RETURN_IF_ERROR(variables_.LoadEnvironmentVariables());
  QUODRA_RETURN_IF_ERROR(LoadCommandLineVariables(vars));
  QUODRA_RETURN_IF_ERROR(variables_.ValidateAllVariables());
  QUODRA_RETURN_IF_ERROR(variables_.FinalizeVariables());

  // Locals see only the variables at this point.
  EvalContext varCtx = variables_.GetEvaluationContext();
  QUODRA_RETURN_IF_ERROR(locals_.EvaluateLocals(&varCtx));
  {
    // Rebuilt at each stage because every manager's context reflects its state at the time of the
    // call: here it holds the evaluated locals.
    EvalContext full = getFullEvaluationContext();
    QUODRA_RETURN_IF_ERROR(dataSources_.RefreshDataSources(&full));
  }
  // Modules come before outputs, so the outputs can read module.NAME.X.
  if (modules_) {
    // ctx_ is Background unless the run overload set it.
    if (auto err = modules_->LoadModules(ctx_)) return Error::Wrap(err, "failed to load modules");
    // Rebuilt again so modules see the refreshed data sources.
    if (auto err = modules_->EvaluateModules(getFullEvaluationContext())) {
      return Error::Wrap(err, "failed to evaluate modules");
    }
  }
  {
    // Rebuilt after modules so the outputs can read the `module` root.
    EvalContext full = getFullEvaluationContext();
    QUODRA_RETURN_IF_ERROR(outputs_.EvaluateOutputs(&full));
  }
  return Error();
}

Error Parser::LoadVariables(const base::Context& run, const std::string& path,
                            const std::vector<std::string>& varFiles,
                            const std::map<std::string, std::string>& vars) {
  variables_.SetRun(run);
  ctx_ = run;
  if (auto err = LoadVariables(path, varFiles, vars)) return err;
  // Even a pipeline that returned no error reports a run that ended during it.
  if (run.Done()) return Error::Wrap(run.Err(), "failed to load variables");
  return Error();
}

EvalContext Parser::getFullEvaluationContext() const {
  std::vector<EvalContext> parts;
  parts.push_back(variables_.GetEvaluationContext());
  parts.push_back(locals_.GetEvaluationContext());
  parts.push_back(dataSources_.GetEvaluationContext());
  parts.push_back(outputs_.GetEvaluationContext());
  if (modules_) parts.push_back(modules_->GetEvaluationContext());
  EvalContext full;
  // Both maps are created up front so the result has them even when no part contributes anything.
  full.variables.emplace();
  full.functions.emplace();
  for (const auto& part : parts) CopyContext(full, &part);
  return full;
}

Error Parser::ParseConfigWithVariables(const std::string& path, DecodeTarget& target,
                                       const std::vector<std::string>& varFiles,
                                       const std::map<std::string, std::string>& vars) {
  if (auto err = LoadVariables(path, varFiles, vars)) return Error::Wrap(err, "failed to load variables");
  // Runs after LoadVariables, and may return the parse remembered from an earlier call for this
  // path.
  QUODRA_ASSIGN_OR_RETURN(auto file, ParseFile(path));
  EvalContext ctx = getFullEvaluationContext();

  phcl::BodySchema schema;
  // Only names and required flags go into the schema; types are applied afterwards by DecodeValue.
  for (const auto& a : target.Attributes) schema.attributes.push_back({a.name, a.required});
  schema.blocks = target.Blocks;
  phcl::Diagnostics diags;
  phcl::BodyView body(file);
  // With KeepRemain, undeclared content is left in target.Remain; otherwise Content reports it as
  // errors.
  phcl::BodyContent content = target.KeepRemain ? body.PartialContent(schema, &target.Remain, diags)
                                                : body.Content(schema, diags);
  for (const auto& attr : content.attributes) {
    // Matched by name; a value that fails to convert adds a diagnostic and leaves whatever Values
    // held for that name.
    for (const auto& declared : target.Attributes) {
      if (declared.name != attr.name) continue;
      if (auto v = DecodeValue(attr, declared.type, &ctx, diags)) target.Values.insert_or_assign(declared.name, *v);
    }
  }
  // Blocks are handed over even when decode errors are returned below.
  target.DecodedBlocks = std::move(content.blocks);
  if (diags.HasErrors()) return Error::Format("failed to decode config: {}", diags.Text());
  return Error();
}

}  // namespace quodra::hcl
