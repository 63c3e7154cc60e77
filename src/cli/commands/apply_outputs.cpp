/*
 * Evaluates and prints a configuration's outputs once an apply has finished.
 * displayOutputsAfterApply parses the configuration into the parser's output manager. It then
 * evaluates those outputs in a context from buildOutputEvaluationContextForApply, which places the
 * --var entries under `var` and, through addCreateBlocksFromStateForApply, each created resource
 * of the stored state under a root named after its type. convertToConfigValueForApply turns stored
 * attribute values into configuration values, recursing into lists and maps. The output manager is
 * shared by parsing, evaluation and display, so parsing must come first.
 */
#include "cli/commands/apply_outputs.h"

#include <map>
#include <ostream>

#include "base/context.h"
#include "base/format.h"
#include "hcl/output_display.h"
#include "hcl/parser.h"
#include "log/logger.h"
#include "platform/cty/number.h"
#include "cli/shared/variables.h"

namespace quodra::cli::commands {

namespace {

namespace cty = platform::cty;

// The "key=value" entries of `vars`; the display skips entries without
// "=" rather than failing over them.
shared::VariableTable VarTable(const std::vector<std::string>& vars) {
  shared::VariableTable table;
  (void)shared::SplitVarEntries(vars, shared::EntryWithoutEquals::kSkip, table);
  return table;
}

}  // namespace

base::Error displayOutputsAfterApply(const std::string& configPath,
                                     const std::vector<std::string>& varFiles,
                                     const std::vector<std::string>& vars,
                                     const std::optional<state::State>& stored,
                                     log::RunLogger& logger, std::ostream& out) {
  hcl::Parser parser = hcl::NewParser();
  // Variables are loaded only when some were given, and a failed load is only logged, so parsing
  // still runs without them.
  if (!varFiles.empty() || !vars.empty()) {
    if (auto err = parser.LoadVariables(configPath, varFiles, VarTable(vars))) {
      logger.Warn("Failed to load variables for output evaluation", {{"error", err}});
    }
  }
  // Outputs are read by the parser's output manager; the rest of the body
  // (provider, resources, ...) is accepted as it stands.
  hcl::DecodeTarget target;
  target.KeepRemain = true;
  // A reference into the parser: the declarations land here during parsing and are read back after
  // it, so it stays valid only as long as `parser` does.
  auto& outputs = parser.outputManager();
  if (auto err = parser.ParseConfigWithVariables(configPath, target, varFiles, {})) {
    // The parser also evaluates the outputs, without the created resources,
    // so an output reading one fails there once its declaration is read.
    // Such outputs are evaluated below, with the resources.
    if (!base::Is(err, hcl::kOutputEvaluationFailed) || outputs.Outputs().empty()) {
      return base::Error::Wrap(err, "failed to parse configuration for outputs");
    }
  }
  if (outputs.Outputs().empty()) return {};  // nothing to evaluate or show
  hcl::EvalContext ctx = buildOutputEvaluationContextForApply(stored, vars);
  // A failed evaluation is only logged; the displayer still renders whatever the manager holds.
  if (auto err = outputs.EvaluateOutputs(&ctx)) {
    logger.Warn("Failed to evaluate outputs with state data", {{"error", err}});
  }
  hcl::OutputDisplayOptions options;
  options.Format = "text";
  hcl::OutputDisplayer displayer{&outputs, &options, log::ForComponent("outputs")};
  auto rendered = displayer.DisplayOutputsAfterApply();
  if (!rendered.ok()) return base::Error::Wrap(rendered.error(), "failed to display outputs");
  // An empty rendering prints nothing, not even a line break.
  if (!rendered->empty()) out << *rendered << std::flush;
  return {};
}

hcl::EvalContext buildOutputEvaluationContextForApply(const std::optional<state::State>& stored,
                                                      const std::vector<std::string>& vars) {
  hcl::EvalContext ctx;
  // Both tables are created even when nothing is added to them, so the context holds empty tables
  // rather than none.
  ctx.variables.emplace();
  ctx.functions.emplace();
  cty::Value::Entries values;
  for (const auto& [name, value] : VarTable(vars)) {
    values.emplace_back(name, cty::Value::StringVal(value));
  }
  // With no usable --var entry the `var` root is not set at all.
  if (!values.empty()) ctx.SetVariable("var", cty::Value::ObjectVal(std::move(values)));
  if (stored) addCreateBlocksFromStateForApply(ctx, *stored);
  return ctx;
}

void addCreateBlocksFromStateForApply(hcl::EvalContext& ctx, const state::State& stored) {
  // type -> name -> object; a later resource of the same address wins.
  std::map<std::string, std::map<std::string, cty::Value>> filed;
  for (const auto& resource : stored.Resources) {
    // Resources of any other pattern, and created ones with no instance, add nothing to the
    // context.
    if (resource.Pattern != "create" || resource.Instances.empty()) continue;
    std::map<std::string, cty::Value> attributes;
    // Only the last instance is read; a resource whose attributes are absent still gets `type`,
    // `name` and `id`.
    if (const auto& last = resource.Instances.back().Attributes) {
      for (const auto& [key, value] : *last) attributes[key] = convertToConfigValueForApply(value);
    }
    // These are written after the stored attributes, so they replace stored keys of the same name:
    // a stored "name" of "x" gives way to resource.Name.
    attributes["type"] = cty::Value::StringVal(resource.Type);
    attributes["name"] = cty::Value::StringVal(resource.Name);
    attributes["id"] = cty::Value::StringVal(resource.Address());
    // Entries are passed in std::map key order, sorted by name, whatever their order in the state.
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
      // A null always becomes a null text, whatever type the attribute has elsewhere.
      return cty::Value::Null(cty::Type::String());
    case base::Value::Kind::List: {
      cty::Value::Elements elements;
      for (const auto& element : stored.as_list()) {
        elements.push_back(convertToConfigValueForApply(element));
      }
      // ListVal fails when the converted elements differ in type, e.g. a text and a number; the
      // tuple then holds them. An empty list goes straight to a tuple.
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
      // Every kind not listed above is kept as its formatted text.
      return cty::Value::StringVal(base::FormatValue(stored));
  }
}

}  // namespace quodra::cli::commands
