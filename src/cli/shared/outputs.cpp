#include "cli/shared/outputs.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "base/format.h"
#include "cli/shared/variables.h"
#include "config/hcl_config_file.h"
#include "hcl/output_display.h"
#include "hcl/parser.h"
#include "log/logger.h"
#include "platform/cty/number.h"

namespace quodra::cli::shared {

namespace {

namespace cty = platform::cty;

// The parser of the project with its variables, locals, data sources and
// modules loaded and its outputs declared. Loading evaluates the outputs
// too, without the context the caller adds, so an output reading a
// resource fails there once every declaration is read: that failure is
// left to the caller's own evaluation.
class OutputsParser {
 public:
  OutputsParser() : parser_(hcl::NewParser()) {}

  // Loads the variables of `varFiles` and the --var entries of `vars` with
  // an "=" (when any is given; a failure is returned through
  // `variablesFailed`), then the whole project. Error: the parse's.
  base::Error Load(const std::string& path, const std::vector<std::string>& varFiles,
                   const std::vector<std::string>& vars, base::Error& variablesFailed) {
    VariableTable table;
    (void)SplitVarEntries(vars, EntryWithoutEquals::kSkip, table);
    if (!varFiles.empty() || !vars.empty()) {
      if (auto err = parser_.LoadVariables(path, varFiles, table); err && !Pending(err)) {
        variablesFailed = err;
      }
    }
    // The values loaded above carry over; a refused entry (say an
    // undeclared name) is not set again, so the outputs are still shown.
    hcl::DecodeTarget target;
    target.KeepRemain = true;  // the body's other blocks are not read here
    if (auto err = parser_.ParseConfigWithVariables(path, target, varFiles, {}); err && !Pending(err)) {
      return err;
    }
    return {};
  }

  hcl::OutputManager& outputs() { return parser_.outputManager(); }

  // The one context the outputs are evaluated in: variables, locals, data
  // sources and module outputs.
  hcl::EvalContext Context() const { return parser_.getFullEvaluationContext(); }

 private:
  bool Pending(const base::Error& err) {
    return base::Is(err, hcl::kOutputEvaluationFailed) && !outputs().Outputs().empty();
  }

  hcl::Parser parser_;
};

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

base::Result<std::string> generateOutputPreview(const std::string& configPath,
                                                const std::vector<std::string>& varFiles,
                                                const std::vector<std::string>& vars) {
  if (configPath.empty()) return std::string();
  OutputsParser parser;
  base::Error variablesFailed;
  base::Error parsed = parser.Load(configPath, varFiles, vars, variablesFailed);
  if (variablesFailed) {
    return CouldNotPreview(base::Error::Wrap(variablesFailed, "failed to load variables for output preview"));
  }
  if (parsed) {
    return CouldNotPreview(base::Error::Wrap(parsed, "failed to parse configuration for output preview"));
  }
  hcl::OutputManager& outputs = parser.outputs();
  if (outputs.Outputs().empty()) return std::string();

  // Objects the project declares do not exist before apply: their roots
  // are unknown, and so is every output that reads them.
  hcl::EvalContext ctx = parser.Context();
  for (const auto& type : DeclaredResourceTypes(configPath)) {
    if (ctx.FindVariable(type) == nullptr) ctx.SetVariable(type, cty::Value::DynamicVal());
  }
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

base::Error displayOutputsAfterApply(const std::string& configPath,
                                     const std::vector<std::string>& varFiles,
                                     const std::vector<std::string>& vars,
                                     const std::optional<state::State>& applied,
                                     log::RunLogger& logger, std::ostream& out) {
  OutputsParser parser;
  base::Error variablesFailed;
  base::Error parsed = parser.Load(configPath, varFiles, vars, variablesFailed);
  if (variablesFailed) {
    logger.Warn("Failed to load variables for output evaluation", {{"error", variablesFailed}});
  }
  if (parsed) return base::Error::Wrap(parsed, "failed to parse configuration for outputs");
  hcl::OutputManager& outputs = parser.outputs();
  if (outputs.Outputs().empty()) return {};  // nothing to evaluate or show

  hcl::EvalContext ctx = parser.Context();
  if (applied) addCreateBlocksFromStateForApply(ctx, *applied);
  if (auto err = outputs.EvaluateOutputs(&ctx)) {
    logger.Warn("Failed to evaluate outputs with state data", {{"error", err}});
  }
  hcl::OutputDisplayOptions options;
  options.Format = "text";
  hcl::OutputDisplayer displayer{&outputs, &options, log::ForComponent("outputs")};
  auto rendered = displayer.DisplayOutputsAfterApply();
  if (!rendered.ok()) return base::Error::Wrap(rendered.error(), "failed to display outputs");
  if (!rendered->empty()) out << *rendered << std::flush;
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
