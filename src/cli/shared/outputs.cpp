#include "cli/shared/outputs.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "base/format.h"
#include "cli/shared/project_run.h"
#include "cli/shared/variables.h"
#include "config/hcl_config_file.h"
#include "hcl/output_display.h"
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
  ctx.variables.emplace();
  ctx.functions.emplace();
  hcl::CopyContext(ctx, &run.Evaluation()->Context);
  return ctx;
}

// The resource types the project at `path` declares (resource, create and
// discover blocks): the roots an output reads a not yet created object by.
std::set<std::string> DeclaredResourceTypes(const std::string& path) {
  std::set<std::string> types;
  auto parsed = config::ParseHCLConfigFile(path);
  if (!parsed.ok()) return types;
  for (const auto& r : parsed->Resources) types.insert(r.Type);
  for (const auto& r : parsed->CreateResources) types.insert(r.Type);
  for (const auto& r : parsed->DiscoverResources) types.insert(r.Type);
  return types;
}

std::string KnownAfterApply(const hcl::OutputTable& outputs) {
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

}  // namespace

base::Result<std::string> generateOutputPreview(const ProjectRun& run) {
  if (run.Evaluation() == nullptr) return std::string();
  hcl::OutputManager outputs;
  if (auto err = DeclareOutputs(run, outputs)) {
    return CouldNotPreview(base::Error::Wrap(err, "failed to parse configuration for output preview"));
  }
  if (outputs.Outputs().empty()) return std::string();

  // Objects the project declares do not exist before apply: their roots
  // are unknown, and so is every output that reads them.
  hcl::EvalContext ctx = RunContext(run);
  for (const auto& type : DeclaredResourceTypes(run.ProjectPath())) {
    if (ctx.FindVariable(type) == nullptr) ctx.SetVariable(type, cty::Value::DynamicVal());
  }
  // Data sources are not read while planning.
  if (ctx.FindVariable("data") == nullptr) ctx.SetVariable("data", cty::Value::DynamicVal());
  QUODRA_RETURN_IF_ERROR(outputs.EvaluateOutputs(&ctx));

  hcl::OutputTable known, later;
  for (const auto& [name, output] : outputs.Outputs()) {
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

base::Error displayOutputsAfterApply(const ProjectRun& run, const std::optional<state::State>& applied,
                                     log::RunLogger& logger, std::ostream& out) {
  if (run.Evaluation() == nullptr) return {};
  hcl::OutputManager outputs;
  if (auto err = DeclareOutputs(run, outputs)) {
    return base::Error::Wrap(err, "failed to parse configuration for outputs");
  }
  if (outputs.Outputs().empty()) return {};  // nothing to evaluate or show

  hcl::EvalContext ctx = RunContext(run);
  if (applied) addCreateBlocksFromStateForApply(ctx, *applied);
  (void)outputs.EvaluateOutputs(&ctx);  // each failure is reported below, on its own
  hcl::OutputTable evaluated;
  for (const auto& [name, output] : outputs.Outputs()) {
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
  out << "\nOutputs:\n\n" << displayer.FormatAsText(evaluated) << std::flush;
  return {};
}

void addCreateBlocksFromStateForApply(hcl::EvalContext& ctx, const state::State& stored) {
  // type -> name -> object; a later resource of the same address wins.
  std::map<std::string, std::map<std::string, cty::Value>> filed;
  for (const auto& resource : stored.Resources) {
    if (resource.Pattern != "create" || resource.Instances.empty()) continue;
    std::map<std::string, cty::Value> attributes;
    if (const auto& last = resource.Instances.back().Attributes) {
      for (const auto& [key, value] : *last) attributes[key] = convertToConfigValueForApply(value);
    }
    attributes["type"] = cty::Value::StringVal(resource.Type);
    attributes["name"] = cty::Value::StringVal(resource.Name);
    attributes["id"] = cty::Value::StringVal(resource.Address());
    filed[resource.Type][resource.Name] =
        cty::Value::ObjectVal(cty::Value::Entries(attributes.begin(), attributes.end()));
  }
  for (auto& [type, byName] : filed) {
    ctx.SetVariable(type, cty::Value::ObjectVal(cty::Value::Entries(byName.begin(), byName.end())));
  }
}

cty::Value convertToConfigValueForApply(const base::Value& stored) {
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
      return cty::Value::Null(cty::Type::String());
    case base::Value::Kind::List: {
      cty::Value::Elements elements;
      for (const auto& element : stored.as_list()) {
        elements.push_back(convertToConfigValueForApply(element));
      }
      if (!elements.empty()) {
        auto list = cty::Value::ListVal(elements);
        if (list.ok()) return *list;
      }
      return cty::Value::TupleVal(std::move(elements));
    }
    case base::Value::Kind::Map: {
      cty::Value::Entries entries;
      for (const auto& [key, value] : stored.as_map()) {
        entries.emplace_back(key, convertToConfigValueForApply(value));
      }
      return cty::Value::ObjectVal(std::move(entries));
    }
    default:
      return cty::Value::StringVal(base::FormatValue(stored));
  }
}

}  // namespace quodra::cli::shared
