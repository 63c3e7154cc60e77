/*
 * Evaluates and prints a project's output blocks in three situations: a preview while planning,
 * the `output` command, and the listing after apply. Each path declares the outputs from the files
 * its ProjectRun loaded and starts from a context holding the run's variables, locals and module
 * outputs. It then adds what is known at that moment. Before apply, resource types and data are
 * unknown placeholders. The output command adds data sources, modules and the created resources
 * from stored state. After apply, the applied state is added. Created resources from state become
 * one variable per type, an object of name to attributes, limited to the roots that ResourcesRead
 * finds in the outputs. showOutputs reads the state on a background task while the project loads
 * and joins it before evaluation.
 */
#include "cli/shared/outputs.h"

#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/format.h"
#include "base/strings.h"
#include "cli/shared/project_run.h"
#include "cli/shared/variables.h"
#include "config/hcl_config_file.h"
#include "hcl/output_display.h"
#include "hcl/data_sources.h"
#include "hcl/module_manager.h"
#include "hcl/outputs.h"
#include "hcl/parse_cache.h"
#include "log/logger.h"
#include "platform/cty/number.h"

namespace quodra::cli::shared {

namespace {

namespace cty = platform::cty;

// The output blocks of the project `run` loaded, read from its files (held
// by the run, so not opened again). Error: the first block that does not
// decode.
base::Error DeclareOutputs(const ProjectRun& run, hcl::OutputManager& outputs) {
  // Files are read in the run's order; the first read or decode failure stops, and later files are
  // not declared.
  for (const auto& file : run.ProjectFileList()) {
    auto text = hcl::ReadFileCached(file);
    if (!text.ok()) return base::Error::Wrap(text.error(), "failed to read config file");
    QUODRA_RETURN_IF_ERROR(outputs.ParseOutputs(file, *text));
  }
  return {};
}

// The context the outputs are evaluated in: the run's variables, locals and
// module outputs.
hcl::EvalContext RunContext(const ProjectRun& run) {
  hcl::EvalContext ctx;
  // Both tables are made present, though empty, before the run's context is copied over them.
  ctx.variables.emplace();
  ctx.functions.emplace();
  hcl::CopyContext(ctx, &run.Evaluation()->Context);
  return ctx;
}

// The resource types the project at `path` declares (resource, create and
// discover blocks): the roots an output reads a not yet created object by.
std::set<std::string> DeclaredResourceTypes(const std::string& path) {
  std::set<std::string> types;
  // A project that does not parse yields no types, so the preview then marks no resource roots
  // unknown.
  auto parsed = config::ParseHCLConfigFile(path);
  if (!parsed.ok()) return types;
  for (const auto& r : parsed->Resources) types.insert(r.Type);
  for (const auto& r : parsed->CreateResources) types.insert(r.Type);
  for (const auto& r : parsed->DiscoverResources) types.insert(r.Type);
  return types;
}

std::string KnownAfterApply(const hcl::OutputTable& outputs) {
  // For every output listed here the value is not yet known, so a sensitive one is shown only by
  // its flag.
  std::string text = "\n📋 Outputs (known after apply):\n";
  for (const auto& [name, output] : outputs) {
    text += fmt::format("  {} = (known after apply)\n", name);
    if (!output.Description.empty()) text += fmt::format("    Description: {}\n", output.Description);
    if (output.Sensitive) text += "    Sensitive: true\n";
  }
  return text + "\n";
}

std::string CouldNotPreview(const base::Error& err) {
  return fmt::format("\n⚠️  Could not preview outputs: {}\n", err.message());
}

// Tried in this order, relative to the working directory; the first one that exists wins.
constexpr const char* kConfigCandidates[] = {"main.qd",  "quodra.qd",  "config.qd",
                                             "main.hcl", "quodra.hcl", "config.hcl"};

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  // The size check comes first so that substr never starts before zero; for example, "a.qd" ends
  // with ".qd" but "qd" does not.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The project at `path` loaded for its outputs: the file parses, its output
// blocks decode, its variables load (each a failure of the run).
base::Error loadConfigurationWithOutputs(ProjectRun& run, const std::string& path,
                                         const std::vector<std::string>& varFiles,
                                         const VariableTable& variables, hcl::OutputManager& outputs) {
  // The test is on the text of the path and is case-sensitive, so "MAIN.QD" or a directory is
  // refused before anything loads.
  if (!EndsWith(path, ".qd") && !EndsWith(path, ".hcl")) {
    return base::Error::New("output command only supports HCL configuration files (.qd, .hcl)");
  }
  // A failure to load the values returns before any output block is parsed.
  QUODRA_RETURN_IF_ERROR(run.LoadProjectValues(path, varFiles, variables));
  return DeclareOutputs(run, outputs);
}

// Adds what the project's data sources read and what its modules give;
// either failing is logged and leaves its root out.
void addDataAndModules(ProjectRun& run, hcl::EvalContext& ctx) {
  // Every failure below goes through this warning and then returns from the whole function,
  // leaving `ctx` as far as it was filled.
  auto proceedWithout = [&](const base::Error& err) {
    run.logger().Warn("Failed to load variables, proceeding without", {{"error", err}});
  };
  hcl::DataSourceManager data;
  for (const auto& file : run.ProjectFileList()) {
    auto text = hcl::ReadFileCached(file);
    // A file that fails here ends the function before the data sources are read, so modules are
    // not loaded either.
    if (!text.ok()) return proceedWithout(base::Error::Wrap(text.error(), "failed to read config file"));
    if (auto err = data.ParseDataSources(file, *text)) return proceedWithout(err);
  }
  if (!data.DataSources().empty()) {
    // Data sources are refreshed only when at least one is declared; what they read is then copied
    // into `ctx`.
    if (auto err = data.RefreshDataSources(&ctx)) return proceedWithout(err);
    hcl::EvalContext read = data.GetEvaluationContext();
    hcl::CopyContext(ctx, &read);
  }
  // Modules are resolved from the working directory ("."), with the same context the outputs will
  // see.
  auto modules = hcl::LoadProjectModules(run.ProjectFileList(), ".", ctx, run.ctx());
  if (!modules.ok()) return proceedWithout(modules.error());
  hcl::EvalContext given = (*modules)->GetEvaluationContext();
  hcl::CopyContext(ctx, &given);
}

using StoredRead = base::Result<const std::optional<state::State>*>;

// Opens and reads the state at `statePath` through the run.
StoredRead ReadStored(ProjectRun& run, const std::string& statePath) {
  // The backend uses the default settings with only the path replaced by the located state file.
  if (auto err = run.OpenState(StateSettings::kDefaults, {{"path", statePath}})) {
    return base::Error::Wrap(err, "failed to configure state backend");
  }
  return run.StoredState();
}

// Adds the created resources that `read` names from the state `stored`
// gives (none when it is not valid: no state file was found).
void addStoredResources(log::RunLogger& logger, const std::string& statePath, std::future<StoredRead>& stored,
                        const ResourceReads& read, hcl::EvalContext& ctx) {
  logger.Debug("Loading create block values from state for output evaluation", {{"state_file", statePath}});
  // When no state path was found the future is default-constructed (see showOutputs), and valid()
  // is false.
  if (!stored.valid()) {
    logger.Debug("No state file provided, skipping create block state loading");
    return;
  }
  // get() blocks until the background read finishes and can be called only once, which happens
  // here.
  StoredRead loaded = stored.get();
  if (!loaded.ok()) {
    logger.Warn("Failed to load create block values from state", {{"error", loaded.error()}});
    return;
  }
  // The value points to an optional state; an empty one means the backend found no state file.
  if (!loaded.value()->has_value()) {
    logger.Debug("No existing state file found, skipping create block state loading");
    return;
  }
  addCreateBlocksFromState(ctx, **loaded.value(), &read);
  logger.Debug("Successfully loaded create block values from state");
}

}  // namespace

base::Result<std::string> generateOutputPreview(const ProjectRun& run) {
  // With no evaluation there is nothing to preview, and the empty text adds nothing to the plan.
  if (run.Evaluation() == nullptr) return std::string();
  hcl::OutputManager outputs;
  // A decode failure becomes a warning in the preview text rather than an error, so planning goes
  // on.
  if (auto err = DeclareOutputs(run, outputs)) {
    return CouldNotPreview(base::Error::Wrap(err, "failed to parse configuration for output preview"));
  }
  if (outputs.Outputs().empty()) return std::string();

  // Objects the project declares do not exist before apply: their roots
  // are unknown, and so is every output that reads them.
  hcl::EvalContext ctx = RunContext(run);
  // Only names not already bound are replaced. For example, resource "pg_table" "users" makes
  // `pg_table` unknown, so an output reading pg_table.users.id lands under "known after apply".
  for (const auto& type : DeclaredResourceTypes(run.ProjectPath())) {
    if (ctx.FindVariable(type) == nullptr) ctx.SetVariable(type, cty::Value::DynamicVal());
  }
  // Data sources are not read while planning.
  if (ctx.FindVariable("data") == nullptr) ctx.SetVariable("data", cty::Value::DynamicVal());
  // Unlike a decode failure, an evaluation error does fail the preview.
  QUODRA_RETURN_IF_ERROR(outputs.EvaluateOutputs(&ctx));

  hcl::OutputTable known, later;
  for (const auto& [name, output] : outputs.Outputs()) {
    // An output with no evaluated value at all is listed as known after apply too.
    const bool isKnown = output.EvaluatedValue && output.EvaluatedValue->IsWhollyKnown();
    (isKnown ? known : later).emplace(name, output);
  }
  std::string text;
  if (!known.empty()) {
    hcl::OutputDisplayOptions displayOptions;
    displayOptions.Format = "text";
    displayOptions.ShowSensitive = false;
    hcl::OutputDisplayer displayer{&outputs, &displayOptions, log::ForComponent("outputs")};
    text = "\n📋 Outputs:\n" + displayer.FormatAsText(known) + "\n";
  }
  if (!later.empty()) text += KnownAfterApply(later);
  return text;
}

base::Result<std::string> findConfigFile(const std::string& given) {
  if (!given.empty()) {
    // An explicit path must exist as given; no search is done.
    if (!Exists(given)) return base::Error::Format("specified config file does not exist: {}", given);
    return given;
  }
  std::vector<std::string> names;
  for (const char* candidate : kConfigCandidates) {
    if (Exists(candidate)) return std::string(candidate);
    names.emplace_back(candidate);
  }
  return base::Error::Format("no configuration file found (looked for: {})", base::Join(names, ", "));
}

std::string EndWithLineEnd(std::string text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

base::Result<std::string> showOutputs(ProjectRun& run, const OutputRequest& request) {
  log::RunLogger& logger = run.logger();
  // Only the first requested name is logged.
  const std::string name = request.Display.OutputNames.empty() ? "" : request.Display.OutputNames.front();
  logger.Debug("Starting output command", {{"format", request.Display.Format}, {"output", name}});
  auto config = findConfigFile(request.ConfigFile);
  if (!config.ok()) return base::Error::Wrap(config.error(), "failed to find configuration file");
  logger.Debug("Using config file", {{"path", *config}});

  VariableTable variables;
  // Variables are processed only when var files or vars were passed. The table ProcessVariables
  // returns is only checked for failure; the values passed on come from CommandLineValues.
  if (!request.VarFiles.empty() || !request.Vars.empty()) {
    logger.Debug("Processing variables",
                 {{"var_files", static_cast<std::int64_t>(request.VarFiles.size())},
                  {"vars", static_cast<std::int64_t>(request.Vars.size())}});
    run.HoldVariableFiles(request.VarFiles);
    auto table = ProcessVariables(request.VarFiles, request.Vars, logger);
    if (!table.ok()) return base::Error::Wrap(table.error(), "failed to process variables");
    variables = CommandLineValues(request.Vars);
  }

  std::string statePath;
  // Failing to locate a state file is not an error: `statePath` stays empty and no read is
  // started.
  if (auto located = LocateState(request.StateFile, *config); located.ok()) {
    statePath = std::move(located).value();
    logger.Debug("Using state file", {{"path", statePath}});
  } else {
    logger.Debug("No state file found, proceeding without state", {{"error", located.error()}});
  }
  // The state is read while the project loads: the two are separate parts
  // of the run (its state, its project) and neither reads the other. The
  // future is waited for on every way out.
  std::future<StoredRead> stored;
  if (!statePath.empty()) {
    // `run` is captured by reference and the path by copy. A future from std::async blocks in its
    // destructor until the task ends, so the early returns below still wait for the read before
    // `run` can be released.
    stored = std::async(std::launch::async, [&run, statePath] { return ReadStored(run, statePath); });
  }

  logger.Debug("Loading configuration with outputs");
  hcl::OutputManager outputs;
  if (auto err = loadConfigurationWithOutputs(run, *config, request.VarFiles, variables, outputs)) {
    return base::Error::Wrap(err, "failed to load configuration");
  }

  logger.Debug("Evaluating outputs");
  hcl::EvalContext ctx = RunContext(run);
  // Data and modules are added first and stored resources last, so a stored type replaces any
  // earlier binding of the same name.
  addDataAndModules(run, ctx);
  addStoredResources(logger, statePath, stored, ResourcesRead(outputs), ctx);
  if (auto err = outputs.EvaluateOutputs(&ctx)) return base::Error::Wrap(err, "failed to evaluate outputs");

  hcl::OutputDisplayOptions display = request.Display;
  hcl::OutputDisplayer displayer{&outputs, &display, log::ForComponent("outputs")};
  auto text = displayer.DisplayOutputs();
  if (!text.ok()) return base::Error::Wrap(text.error(), "failed to display outputs");
  return EndWithLineEnd(std::move(text).value());
}

base::Error displayOutputsAfterApply(const ProjectRun& run, const std::optional<state::State>& applied,
                                     log::RunLogger& logger, std::ostream& out) {
  // With no evaluation there is nothing to show, and that counts as success.
  if (run.Evaluation() == nullptr) return {};
  hcl::OutputManager outputs;
  if (auto err = DeclareOutputs(run, outputs)) {
    return base::Error::Wrap(err, "failed to parse configuration for outputs");
  }
  if (outputs.Outputs().empty()) return {};  // nothing to evaluate or show

  hcl::EvalContext ctx = RunContext(run);
  const ResourceReads read = ResourcesRead(outputs);
  // Without an applied state, outputs that read created objects fail one by one and are only
  // warned about.
  if (applied) addCreateBlocksFromState(ctx, *applied, &read);
  (void)outputs.EvaluateOutputs(&ctx);  // each failure is reported below, on its own
  hcl::OutputTable evaluated;
  for (const auto& [name, output] : outputs.Outputs()) {
    // Only outputs that evaluated are printed; each failure is logged with its output name.
    if (output.EvaluationError.empty()) {
      evaluated.emplace(name, output);
    } else {
      logger.Warn("Failed to evaluate outputs with state data", {{"output", name}, {"error", output.EvaluationError}});
    }
  }
  if (evaluated.empty()) return {};
  hcl::OutputDisplayOptions options;
  options.Format = "text";
  hcl::OutputDisplayer displayer{&outputs, &options, log::ForComponent("outputs")};
  // Flushed so the listing appears before anything the caller writes next.
  out << EndWithLineEnd("\nOutputs:\n\n" + displayer.FormatAsText(evaluated)) << std::flush;
  return {};
}

ResourceReads ResourcesRead(const hcl::OutputManager& outputs) {
  ResourceReads read;
  for (const auto& [name, output] : outputs.Outputs()) {
    for (const std::string& reference : output.Dependencies) {
      const auto path = hcl::ReferencePath(reference);
      if (path.empty()) continue;
      // Each reference is cut to its first two parts. For example, "pg_table.users.id" gives
      // "pg_table.users" and a lone "var" gives "var".
      read.insert(path.size() == 1 ? std::string(path[0]) : fmt::format("{}.{}", path[0], path[1]));
    }
  }
  return read;
}

void addCreateBlocksFromState(hcl::EvalContext& ctx, const state::State& stored, const ResourceReads* read) {
  // type -> name -> object; a later resource of the same address wins.
  std::map<std::string, std::map<std::string, cty::Value>> filed;
  for (const auto& resource : stored.Resources) {
    // Only create-pattern resources with at least one instance count, and the last instance's
    // attributes are used.
    if (resource.Pattern != "create" || resource.Instances.empty()) continue;
    // A null `read` keeps every resource; otherwise one is kept when its type or its Address() was
    // referenced.
    if (read != nullptr && !read->contains(resource.Type) && !read->contains(resource.Address())) continue;
    std::map<std::string, cty::Value> attributes;
    if (const auto& last = resource.Instances.back().Attributes) {
      for (const auto& [key, value] : *last) attributes[key] = convertInterfaceToTypedValue(value);
    }
    // These are set after the stored attributes, so they replace any stored attributes of the same
    // names.
    attributes["type"] = cty::Value::StringVal(resource.Type);
    attributes["name"] = cty::Value::StringVal(resource.Name);
    attributes["id"] = cty::Value::StringVal(resource.Address());
    // A later resource with the same type and name replaces the earlier one.
    filed[resource.Type][resource.Name] =
        cty::Value::ObjectVal(cty::Value::Entries(attributes.begin(), attributes.end()));
  }
  for (auto& [type, byName] : filed) {
    // Each type becomes one variable, replacing any binding of that name already in `ctx`.
    ctx.SetVariable(type, cty::Value::ObjectVal(cty::Value::Entries(byName.begin(), byName.end())));
  }
}

cty::Value convertInterfaceToTypedValue(const base::Value& stored) {
  switch (stored.kind()) {
    case base::Value::Kind::String:
      return cty::Value::StringVal(stored.as_string());
    case base::Value::Kind::Bool:
      return cty::Value::BoolVal(stored.as_bool());
    case base::Value::Kind::Int:
      return cty::Value::NumberVal(cty::Number::FromInt64(stored.as_int()));
    case base::Value::Kind::Uint:
      return cty::Value::NumberVal(cty::Number::FromUint64(stored.as_uint()));
    case base::Value::Kind::Double:
      return cty::Value::NumberVal(cty::Number::FromDouble(stored.as_double()));
    case base::Value::Kind::Null:
      // A stored null becomes a null string, since the stored value carries no type.
      return cty::Value::Null(cty::Type::String());
    case base::Value::Kind::List: {
      cty::Value::Elements elements;
      for (const auto& element : stored.as_list()) {
        elements.push_back(convertInterfaceToTypedValue(element));
      }
      // ListVal is tried only for a non-empty list. An empty list, or elements it does not accept
      // (e.g. a string and a number), falls through to a tuple.
      if (!elements.empty()) {
        auto list = cty::Value::ListVal(elements);
        if (list.ok()) return *list;
      }
      return cty::Value::TupleVal(std::move(elements));
    }
    case base::Value::Kind::Map: {
      cty::Value::Entries entries;
      for (const auto& [key, value] : stored.as_map()) {
        entries.emplace_back(key, convertInterfaceToTypedValue(value));
      }
      // A map becomes an object whose attribute names are the map's keys.
      return cty::Value::ObjectVal(std::move(entries));
    }
    default:
      // Any other kind is kept as its formatted text.
      return cty::Value::StringVal(base::FormatValue(stored));
  }
}

}  // namespace quodra::cli::shared
