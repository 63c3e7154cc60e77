/*
 * Builds variable tables from var files and `key=value` entries, and evaluates project variables
 * and locals into a `ProjectEvaluation`. `LoadConfigurationWithVariables` is the entry point. It
 * lists the project files and loads a plain single file directly. Otherwise it runs
 * `LoadProjectEvaluation` with `ProviderReaders` as the error-context callback, adds project
 * modules, and loads the configuration with the evaluation attached. Sensitivity is copied from
 * declared variables onto the locals that reference them, directly or through other locals.
 */
#include "cli/shared/variables.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/file.h"
#include "base/strings.h"
#include <fmt/format.h>

#include "cli/shared/project_modules.h"
#include "config/config.h"
#include "config/hcl_config_file.h"
#include "platform/hcl/pos.h"
#include "hcl/locals.h"
#include "hcl/parse_cache.h"
#include "hcl/variables.h"

namespace quodra::cli::shared {

namespace {

// Strips any run of single or double quotes from each end, without needing them to match. `"it's"`
// gives it's, and `'"x"'` gives x.
std::string_view StripQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

// The provider-block attributes of the project files that read variable
// `name`, with their positions, joined by ", "; empty when none does.
std::string ProviderReaders(const std::vector<std::string>& files, const std::string& name) {
  std::vector<std::string> readers;
  for (const auto& file : files) {
    auto parsed = config::ParseHCLConfigFile(file);
    if (!parsed.ok()) continue;
    for (const auto& provider : parsed->Providers) {
      platform::hcl::Diagnostics diags;
      for (const auto& a : provider.Attrs.JustAttributes(diags)) {
        for (const std::string& ref : hcl::ReferenceStrings(*a.expr)) {
          auto path = hcl::ReferencePath(ref);
          // A reference such as "var.region" splits into ["var", "region"]. Paths shorter than two
          // parts, like a bare "var", cannot name a variable.
          if (path.size() < 2 || path[0] != "var" || path[1] != name) continue;
          readers.push_back(fmt::format("attribute {} of provider \"{}\" at {}", a.name,
                                        provider.Type, platform::hcl::RangeText(a.range)));
          break;
        }
      }
    }
  }
  return base::Join(readers, ", ");
}

}  // namespace

// Splits at the first '=', so values may hold '='. "a=b=c" gives key a with value "b=c", and "=x"
// gives an empty key. A repeated key keeps the last value.
base::Error SplitVarEntries(const std::vector<std::string>& vars, EntryWithoutEquals without,
                            VariableTable& table) {
  for (const auto& entry : vars) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) {
      if (without == EntryWithoutEquals::kSkip) continue;
      return base::Error::Format("invalid variable format '{}', expected 'key=value'", entry);
    }
    table[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return {};
}

// Files are read in order, and the command-line entries are applied last, so they overwrite file
// values with the same key. In a file, blank lines, '#' lines and lines without '=' are skipped.
// `region = "us-east"` gives region with value us-east.
base::Result<VariableTable> ProcessVariables(const std::vector<std::string>& varFiles,
                                             const std::vector<std::string>& vars,
                                             log::RunLogger& logger) {
  VariableTable table;
  for (const auto& file : varFiles) {
    struct stat st {};
    // Only a missing file is reported here; any other stat failure falls through to the read,
    // which reports its own error.
    if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
      return base::Error::Format("variable file does not exist: {}", file);
    }
    auto content = hcl::ReadFileCached(file);
    if (!content.ok()) return base::Error::Wrapf(content.error(), "failed to read variable file {}", file);
    for (const auto& raw : base::Split(*content, "\n")) {
      std::string_view line = base::TrimSpace(raw);
      if (line.empty() || line.front() == '#') continue;
      auto eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key(base::TrimSpace(line.substr(0, eq)));
      table[key] = std::string(StripQuotes(base::TrimSpace(line.substr(eq + 1))));
    }
  }
  QUODRA_RETURN_IF_ERROR(SplitVarEntries(vars, EntryWithoutEquals::kRefuse, table));
  logger.Info("Processed variables", {{"files", static_cast<std::int64_t>(varFiles.size())},
                                      {"cmd_vars", static_cast<std::int64_t>(vars.size())}});
  return table;
}

// Entries without '=' are dropped, so this never fails.
VariableTable CommandLineValues(const std::vector<std::string>& vars) {
  VariableTable table;
  (void)SplitVarEntries(vars, EntryWithoutEquals::kSkip, table);
  return table;
}

base::Result<ProjectEvaluation> LoadProjectEvaluation(
    const std::vector<std::string>& files, const std::vector<std::string>& varFiles,
    const VariableTable& vars, const std::function<std::string(const std::string&)>& readers,
    const base::Context& run) {
  // Wraps an error with the list of provider attributes that read the variable. If there is no
  // callback or it finds no reader, the error is returned unchanged.
  auto about = [&](const std::string& name, base::Error err) {
    std::string reader = readers ? readers(name) : std::string();
    return reader.empty() ? err : base::Error::Wrap(err, reader);
  };
  hcl::VariableManager variables = hcl::NewVariableManager(".");
  variables.SetRun(run);
  hcl::LocalsManager locals;
  // All files' variable and local declarations must be parsed before any value source is loaded.
  for (const auto& file : files) {
    auto text = hcl::ReadFileCached(file);
    if (!text.ok()) return base::Error::Wrap(text.error(), "failed to read config file");
    QUODRA_RETURN_IF_ERROR(variables.ParseVariables(file, *text));
    QUODRA_RETURN_IF_ERROR(locals.ParseLocals(file, *text));
  }
  // Sources are applied in this order: auto files, explicit var files, environment, then command
  // line.
  QUODRA_RETURN_IF_ERROR(variables.LoadAutoFiles());
  if (!varFiles.empty()) QUODRA_RETURN_IF_ERROR(variables.LoadFromFiles(varFiles));
  QUODRA_RETURN_IF_ERROR(variables.LoadEnvironmentVariables());
  for (const auto& [name, text] : vars) {
    if (auto err = variables.SetVariableFromString(name, text, hcl::VariableSource::CommandLine)) {
      return about(name, base::Error::Wrapf(err, "failed to set command line variable {}", name));
    }
  }
  // Every declared variable is validated before the required-value check below.
  for (const auto& [name, declared] : variables.Variables()) {
    if (auto err = variables.ValidateVariable(name)) return about(name, err);
  }
  for (const auto& [name, declared] : variables.Variables()) {
    const hcl::Variable& v = declared;
    // A variable is required when it has no value, is not nullable, and has no default or only a
    // null default.
    if (variables.Value(name) == nullptr && !v.Nullable &&
        (!v.DefaultValue || v.DefaultValue->IsNull())) {
      return about(name, base::Error::New(hcl::RequiredVariableMessage(name)));
    }
  }
  // Finalizing must happen before the context is taken, because locals are evaluated against that
  // context and so can read variables.
  QUODRA_RETURN_IF_ERROR(variables.FinalizeVariables());
  hcl::EvalContext varContext = variables.GetEvaluationContext();
  QUODRA_RETURN_IF_ERROR(locals.EvaluateLocals(&varContext));

  ProjectEvaluation evaluation;
  // Both maps are created empty before the two contexts are merged into them.
  evaluation.Context.variables.emplace();
  evaluation.Context.functions.emplace();
  hcl::EvalContext localContext = locals.GetEvaluationContext();
  hcl::CopyContext(evaluation.Context, &varContext);
  hcl::CopyContext(evaluation.Context, &localContext);
  for (const auto& [name, declared] : variables.Variables()) {
    if (declared.Sensitive) evaluation.SensitiveVariables.insert(name);
  }
  // Sensitivity flows along the locals' references until nothing changes.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [name, local] : locals.Locals()) {
      if (evaluation.SensitiveLocals.contains(name)) continue;
      for (const std::string& ref : local.Dependencies) {
        auto path = hcl::ReferencePath(ref);
        if (path.size() < 2) continue;
        const std::string root(path[0]), item(path[1]);
        if ((root == "var" && evaluation.SensitiveVariables.contains(item)) ||
            (root == "local" && evaluation.SensitiveLocals.contains(item))) {
          evaluation.SensitiveLocals.insert(name);
          grew = true;
          break;
        }
      }
    }
  }
  return evaluation;
}

base::Result<LoadedConfiguration> LoadConfigurationWithVariables(
    const std::string& path, const std::vector<std::string>& varFiles, const VariableTable& vars,
    log::RunLogger& logger, const base::Context& run) {
  QUODRA_ASSIGN_OR_RETURN(std::vector<std::string> files, ProjectFiles(path));
  // A project is several files, a listing that differs from `path` (for example a directory), or
  // an HCL file. Only a single non-HCL file equal to `path` is loaded without variables.
  const bool project = files.size() != 1 || files.front() != path ||
                       config::DetectConfigType(path) == config::ConfigType::HCL;
  if (!project) return LoadConfigurationFromFile(path, logger);
  auto evaluation = LoadProjectEvaluation(
      files, varFiles, vars, [&](const std::string& name) { return ProviderReaders(files, name); },
      run);
  if (!evaluation.ok()) {
    logger.Error("Failed to load variables", {{"error", evaluation.error()}});
    return base::Error::Wrap(evaluation.error(), "failed to load variables");
  }
  logger.Info("Loaded variables");
  QUODRA_RETURN_IF_ERROR(AddProjectModules(files, *evaluation, logger, run));
  // The loader receives a pointer to the evaluation before the evaluation is moved into the shared
  // pointer below, so this order must stay.
  auto loaded = LoadConfigurationFromFile(path, logger, &*evaluation);
  if (!loaded.ok()) return loaded;
  loaded->Files = std::move(files);
  loaded->Evaluation = std::make_shared<const ProjectEvaluation>(std::move(evaluation).value());
  return loaded;
}

}  // namespace quodra::cli::shared
